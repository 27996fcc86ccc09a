// Carries the precompiled headers shared by the test programs.
int main() { return 0; }
