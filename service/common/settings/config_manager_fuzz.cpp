// Arbitrary bytes as the configuration file: a load either succeeds or fails cleanly, a failed
// load changes nothing, and a save afterwards never loses the file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/file/file.h"
#include "platform/process/process.h"
#include "service/common/settings/config_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = [] {
        const auto path = std::filesystem::temp_directory_path() /
                          ("qvsky-config-fuzz-" + std::to_string(qvsky::platform::CurrentProcessId()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    const std::string path = folder + "/config.json";
    qvsky::platform::DeleteFileAt(path);
    if (!qvsky::platform::AppendToFile(path, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;

    qvsky::service::ConfigManager manager(nullptr, nullptr);
    manager.debugMode = true;
    const bool loaded = manager.LoadConfig(path);
    if (!loaded && !manager.debugMode) __builtin_trap();  // a failed load must change nothing
    const bool saved = manager.SaveDesktopDisplayPreferences(path, {"sv", false});
    if (loaded && !saved) __builtin_trap();                    // what loads can be saved
    if (saved && !manager.LoadConfig(path)) __builtin_trap();  // what was saved loads again
    (void)manager.GetRdpBruteForceSettings();
    return 0;
}
