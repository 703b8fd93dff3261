// A program that does nothing, signed at test time by each test signer.
int main() { return 0; }
