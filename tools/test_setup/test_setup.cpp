// A stand-in for the product's setup program: a tiny program that the build stamps with a version,
// so that the update download's proof of the file version has a real program file to read.
int main() { return 0; }
