// Loading a configuration file of many sibling members: empty objects against empty arrays of the
// same file size. The depth limit must not make objects cost more than arrays per member.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file/file.h"
#include "service/common/settings/config_manager.h"

namespace {

using qvsky::service::ConfigManager;

// A file of `members` members named m0, m1, ... whose values are all `value` ("{}" or "[]"), written
// once per value in a folder of its own.
std::string FileOf(const char* value, const char* name) {
    const bool tiny = std::getenv("QVSKY_BENCH_TINY") != nullptr;
    const int members = tiny ? 500 : 80'000;
    const auto dir = std::filesystem::temp_directory_path() / "qvsky-config-load-bench";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / name).string();
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
        if (i > 0) text += ",\n";
        text += "\"m" + std::to_string(i) + "\":" + value;
    }
    text += "}";
    qvsky::platform::DeleteFileAt(path);
    qvsky::platform::AppendToFile(path, text);
    return path;
}

void LoadEach(benchmark::State& state, const std::string& path) {
    ConfigManager manager(nullptr, nullptr);
    for (auto _ : state) {
        if (!manager.LoadConfig(path)) state.SkipWithError("the file did not load");
    }
}

void BM_LoadSiblingObjects(benchmark::State& state) {
    static const std::string path = FileOf("{}", "objects.json");
    LoadEach(state, path);
}
BENCHMARK(BM_LoadSiblingObjects)->Unit(benchmark::kMillisecond);

void BM_LoadSiblingArrays(benchmark::State& state) {
    static const std::string path = FileOf("[]", "arrays.json");
    LoadEach(state, path);
}
BENCHMARK(BM_LoadSiblingArrays)->Unit(benchmark::kMillisecond);

}  // namespace
