// QVSkyPowerCut JOURNAL FOLDER: rebuilds FOLDER as the disk holds it after the power cut that the
// file journal JOURNAL marked (test builds only). Exits 0 when done, 1 when the journal is unusable.
#include <cstdio>

#include "platform/testing/file_journal.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: QVSkyPowerCut JOURNAL FOLDER\n", stderr);
        return 2;
    }
    return qvsky::platform::test::RebuildAfterPowerCut(argv[1], argv[2]) ? 0 : 1;
}
