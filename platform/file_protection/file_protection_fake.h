// A file protection for tests: answers a set result and records every path it was asked about (a
// file's in place or securing alike). Wine accepts a DACL without applying it, so the logic's
// handling is tested through this.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/file_protection/file_protection.h"

namespace qvsky::platform {

class FakeFileProtection final : public IFileProtection {
public:
    FileProtectionResult RestrictToService(const std::string& path) override {
        const std::lock_guard lock(mutex_);
        paths_.push_back(path);
        return result_;
    }

    FileProtectionResult SecureForService(const std::string& path) override { return RestrictToService(path); }

    FileProtectionResult RestrictFolderToService(const std::string& path) override {
        const std::lock_guard lock(mutex_);
        folderPaths_.push_back(path);
        return folderResult_;
    }

    void SetFolderResult(FileProtectionResult result) {
        const std::lock_guard lock(mutex_);
        folderResult_ = result;
    }

    std::vector<std::string> FolderPaths() const {
        const std::lock_guard lock(mutex_);
        return folderPaths_;
    }

    void SetResult(FileProtectionResult result) {
        const std::lock_guard lock(mutex_);
        result_ = result;
    }

    std::vector<std::string> Paths() const {
        const std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    mutable std::mutex mutex_;
    FileProtectionResult result_;
    std::vector<std::string> paths_;
    FileProtectionResult folderResult_;
    std::vector<std::string> folderPaths_;
};

}  // namespace qvsky::platform
