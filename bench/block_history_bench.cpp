// The newest block-history records from a full history file (the rotation limit): the backward walk
// that parses only the lines returned, against reading and parsing every line and cutting afterwards.
// Both must give the same records.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file/file.h"
#include "service/enforcement/block_history.h"

namespace {

using namespace qvsky::service;
using qvsky::agent_contract::BlockedConnectionRecord;

// Reads the whole file (a missing file reads as empty), parses every non-empty line in file order,
// then reverses and cuts, so the result is newest first; lines the parser rejects are dropped.
std::vector<BlockedConnectionRecord> ParseEveryLineThenCut(const std::string& path, uint32_t maxCount) {
    const std::string content = qvsky::platform::ReadWholeFile(path).value_or("");
    std::vector<BlockedConnectionRecord> records;
    std::string_view rest = content;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (!line.empty()) {
            if (auto record = ParseBlockHistoryLine(line)) records.push_back(std::move(*record));
        }
        // With no newline left, the piece just taken was the last line, so the rest becomes empty
        // and the loop ends.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // Lines are appended oldest first, so reversing puts the newest first: records a, b, c with
    // maxCount 2 give c, b.
    std::reverse(records.begin(), records.end());
    records.resize(std::min<size_t>(records.size(), std::min(maxCount, kMaxBlockHistoryRecords)));
    return records;
}

// A history of about the rotation limit in a folder of its own, written once per process.
BlockHistory& FullHistory() {
    // Built on the first call only and never deleted, so both benchmarks read the same file.
    static BlockHistory* history = [] {
        const bool tiny = std::getenv("QVSKY_BENCH_TINY") != nullptr;
        const auto dir = std::filesystem::temp_directory_path() / "qvsky-block-history-bench";
        // Clearing the folder first leaves only the text written below in the history.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto* made = new BlockHistory(dir.string(), {});
        const uint64_t bytes = tiny ? 64 * 1024 : kBlockHistoryRotationBytes;
        std::string text;
        // Lines are added until the text reaches the byte target; line i has timestamp
        // 1,700,000,000 + i, last octet i % 250, and type "domain" when i is a multiple of 3.
        for (int64_t i = 0; text.size() < bytes; ++i) {
            text += std::to_string(1'700'000'000 + i) + "|203.0.113." + std::to_string(i % 250) + "|host" +
                    std::to_string(i) + ".example|Listed by the cloud|outbound|SE|" + (i % 3 ? "ip" : "domain") +
                    "\r\n";
        }
        qvsky::platform::AppendToFile(made->FilePath(), text);
        // Both ways must return the same 1024 records before anything is timed.
        if (made->GetRecentRecords(1024) != ParseEveryLineThenCut(made->FilePath(), 1024)) std::abort();
        return made;
    }();
    return *history;
}

void BM_GetRecentRecords(benchmark::State& state) {
    BlockHistory& history = FullHistory();
    for (auto _ : state) benchmark::DoNotOptimize(history.GetRecentRecords(static_cast<uint32_t>(state.range(0))));
}
BENCHMARK(BM_GetRecentRecords)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_ReadEverythingThenCut(benchmark::State& state) {
    const std::string& path = FullHistory().FilePath();
    for (auto _ : state) benchmark::DoNotOptimize(ParseEveryLineThenCut(path, static_cast<uint32_t>(state.range(0))));
}
BENCHMARK(BM_ReadEverythingThenCut)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
