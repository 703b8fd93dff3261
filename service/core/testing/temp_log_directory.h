// A fresh folder that stands in for the program's directory, so the service log lands there.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "service/core/module_paths.h"

namespace qvsky::service::testing_support {

// Makes a uniquely named folder under the system temp directory and points the service log there
// for the object's lifetime.
class TempLogDirectory {
public:
    TempLogDirectory() {
        static std::atomic<int> counter{0};
        // A steady-clock stamp plus a process-wide counter keeps the names distinct even for
        // instances made at the same tick.
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = std::filesystem::temp_directory_path() /
                ("qvsky-log-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
        InitLogFilePath((path_ / "QVSkyAPI.exe").string());
    }
    ~TempLogDirectory() {
        std::error_code ignored;
        // Removal errors are swallowed through the error_code overload, so the destructor never
        // throws.
        std::filesystem::remove_all(path_, ignored);
    }
    TempLogDirectory(const TempLogDirectory&) = delete;
    TempLogDirectory& operator=(const TempLogDirectory&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qvsky::service::testing_support
