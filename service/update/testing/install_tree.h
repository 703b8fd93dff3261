// Test-only: a temporary installation with a trusted service program, and its files read back.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/program_names/program_names.h"
#include "platform/sha256/sha256.h"
#include "platform/testing/test_support.h"
#include "service/update/rollback_snapshot.h"

namespace qvsky::service::test {

namespace fs = std::filesystem;

inline constexpr char kServiceProgramBytes[] = "service program 4.0.6.0";

class InstallTree {
public:
    // `inMemory`: in a memory file system where there is one (Linux), for trees of thousands of
    // files whose every flush would otherwise wait for the disk.
    explicit InstallTree(bool inMemory = false)
        : folder_(Base(inMemory) / platform::test::UniqueName("qvsky-install")) {
        fs::create_directories(folder_);
        Put(std::string(platform::kServiceProgramFileName), kServiceProgramBytes);
        // The service program is trusted by the built-in digest, as a test signature is not at hand
        // on every backend.
        checks.trust.productSigner = [](const platform::ProgramFile&) { return false; };
        checks.trust.builtInSha256 = platform::ToLowerHex(*platform::Sha256Of(std::string_view(kServiceProgramBytes)));
    }

    ~InstallTree() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    InstallTree(const InstallTree&) = delete;
    InstallTree& operator=(const InstallTree&) = delete;

    std::string Path() const { return platform::test::Utf8FromPath(folder_); }
    fs::path Native(const std::string& relative = {}) const {
        return relative.empty() ? folder_ : folder_ / platform::test::PathFromUtf8(relative);
    }

    void Put(const std::string& relative, const std::string& bytes) const {
        fs::create_directories(Native(relative).parent_path());
        std::ofstream(Native(relative), std::ios::binary | std::ios::trunc) << bytes;
    }

    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Every file below the installation by its "/"-joined relative path; below "updates" only when asked.
    std::map<std::string, std::string> Files(bool withUpdates = false) const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(Native())) {
            if (!entry.is_regular_file()) continue;
            const std::u8string relative = entry.path().lexically_relative(Native()).generic_u8string();
            const std::string key(relative.begin(), relative.end());
            if (withUpdates || key.rfind("updates/", 0) != 0) files[key] = Read(entry.path());
        }
        return files;
    }

    SnapshotChecks checks;

private:
    static fs::path Base(bool inMemory) {
        std::error_code error;
        if (inMemory && fs::is_directory("/dev/shm", error)) return "/dev/shm";
        return fs::temp_directory_path();
    }

    fs::path folder_;
};

}  // namespace qvsky::service::test
