// Owns the test programs' precompiled header; ctest never runs it.
int main() { return 0; }
