// Reading the newest log entries from a full log file (the rotation limit): the backward walk that
// parses only the lines returned, against parsing every line and cutting afterwards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file/file.h"
#include "service/common/log_file.h"
#include "service/common/log_reader.h"
#include "service/common/module_paths.h"

namespace {

using namespace qvsky::service;

// A log file of about `bytes` in a folder of its own, written once per process.
const std::string& LogWithContent() {
    static const std::string path = [] {
        const bool tiny = std::getenv("QVSKY_BENCH_TINY") != nullptr;
        const auto dir = std::filesystem::temp_directory_path() / "qvsky-log-reader-bench";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        InitLogFilePath((dir / "QVSkyAPI.exe").string());
        const uint64_t bytes = tiny ? 64 * 1024 : kLogRotationBytes;
        std::string text;
        for (int i = 0; text.size() < bytes; ++i) {
            text += FormatLogLine(1'700'000'000 + i, "[DEBUG] WorkLoop: pass " + std::to_string(i) + " done");
        }
        qvsky::platform::AppendToFile(LogFilePath(), text);
        return LogFilePath();
    }();
    return path;
}

void BM_ReadLogEntriesNewest(benchmark::State& state) {
    LogWithContent();
    for (auto _ : state) benchmark::DoNotOptimize(ReadLogEntries(static_cast<uint32_t>(state.range(0))));
}
BENCHMARK(BM_ReadLogEntriesNewest)->Arg(50)->Arg(1024);

void BM_ParseEveryLineThenCut(benchmark::State& state) {
    LogWithContent();
    for (auto _ : state) {
        const std::string content = qvsky::platform::ReadWholeFile(LogFilePath()).value_or("");
        std::vector<qvsky::agent_contract::LogEntry> entries;
        std::string_view rest = content;
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            if (auto entry = ParseLogLine(rest.substr(0, end))) entries.push_back(std::move(*entry));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        std::reverse(entries.begin(), entries.end());
        entries.resize(std::min<size_t>(entries.size(), static_cast<size_t>(state.range(0))));
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_ParseEveryLineThenCut)->Arg(50)->Arg(1024);

}  // namespace
