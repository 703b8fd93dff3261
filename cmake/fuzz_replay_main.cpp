// Runs a libFuzzer entry point over files and folders of inputs, for builds without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// The replay harness links against this entry point in place of libFuzzer's own driver, so each
// input goes straight to the fuzz target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
int ReplayFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes, with no text translation. Each file is counted as one input,
    // whatever is read.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    int replayed = 0;
    // The empty input is fed once before any file, so it is exercised even when no arguments are
    // given.
    LLVMFuzzerTestOneInput(nullptr, 0);
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            // Folders are walked recursively, and only regular files are replayed.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
                if (entry.is_regular_file()) replayed += ReplayFile(entry.path());
            }
        } else {
            replayed += ReplayFile(arg);
        }
    }
    std::printf("replayed %d inputs\n", replayed);
    return 0;
}
