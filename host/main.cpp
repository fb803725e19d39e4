// The agent's process entry (placeholder).
int main() { return 0; }
