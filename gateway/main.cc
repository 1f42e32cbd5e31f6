// Replaced by the service entry point.
int main() { return 1; }
