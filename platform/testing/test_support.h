// Test-only helpers for tests on both backends: UTF-8 paths, unique names, a temporary folder
// that removes itself, handles that close themselves, and where helper programs of the build live.
#pragma once

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "platform/handles/handles.h"
#include "platform/module_path/module_path.h"

namespace qvsky::platform::test {

inline std::string Utf8FromPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::filesystem::path PathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Unique per call and per process, so that test processes run side by side (ctest -j) never
// share a file, folder or mutex name.
inline std::string UniqueName(std::string_view prefix) {
    static std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name(prefix);
    name.push_back('-');
    for (uint64_t value = generator(), i = 0; i < 16; ++i, value >>= 4) name.push_back(kDigits[value & 0xF]);
    return name;
}

class TempFolder {
public:
    TempFolder() : TempFolder(std::filesystem::temp_directory_path()) {}
    // Below `parent`: where the system's temporary folder will not do, such as a start from a held
    // program file on Linux, which needs folders no one but root may write.
    explicit TempFolder(const std::filesystem::path& parent) : path_(parent / UniqueName("qvsky-test")) {
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // A UTF-8 path inside the folder.
    std::string Utf8(std::string_view child = {}) const {
        return Utf8FromPath(child.empty() ? path_ : path_ / PathFromUtf8(child));
    }

private:
    std::filesystem::path path_;
};

struct HandleCloser {
    void operator()(NativeHandle handle) const {
        if (IsUsableHandle(handle)) CloseNativeHandle(handle);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The folder of the running test program: as the build made it (root's alone where root builds),
// unlike the system's temporary folder, which everyone may write.
inline std::filesystem::path FolderOfThisProgram() { return PathFromUtf8(ProgramFilePath()).parent_path(); }

// The build puts a test's helper programs beside the test program (a Unix path would not work
// under Wine, so the location is found at run time).
inline std::string ProgramBesideThisOne(std::string_view fileName) {
    return Utf8FromPath(PathFromUtf8(ProgramFilePath()).parent_path() / PathFromUtf8(fileName));
}

}  // namespace qvsky::platform::test
