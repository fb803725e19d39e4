// Placeholder translation unit of the comparison subsystem.
namespace compare {}
