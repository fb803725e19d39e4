// The diagnostics program (placeholder).
int main() { return 0; }
