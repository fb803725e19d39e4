// Scriptable stand-in for the diagnostics program (placeholder until the launch tests need it).
int main() { return 0; }
