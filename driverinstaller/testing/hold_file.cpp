// QVSkyHoldFile PATH: writes the file and keeps it open, shared for reading only (so it cannot be
// deleted), until its standard input ends; for the run of the installer that meets a driver file
// in use.
#include <cstdio>
#include <iostream>

#include "platform/file_write/file_write.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    qvsky::platform::OutputFile file;
    if (file.Create(argv[1]) != 0 || !file.Write("a driver binary in use\n")) return 1;
    std::puts("held");
    std::fflush(stdout);
    while (std::cin.get() != EOF) {
    }
    return file.Close() ? 0 : 1;
}
