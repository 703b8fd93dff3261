// Feeds arbitrary lines to the block history's reader. A line that parses, written again with
// AddRecord and read back, must give the same record, except that the writer turns control bytes
// and "|" into spaces (and the reader then trims what that exposes).
#include <cstdint>
#include <filesystem>
#include <string>

#include "contract/block_fields.h"
#include "platform/clock/clock_fake.h"
#include "platform/file/file.h"
#include "service/enforcement/block_history.h"

namespace {

using namespace qvsky;
namespace ac = agent_contract;

const std::string& HistoryFolder() {
    static const std::string folder = [] {
        const auto path = std::filesystem::temp_directory_path() / "qvsky-block-history-line-fuzz";
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return folder;
}

std::string DirectionWord(ac::BlockDirection direction) {
    if (direction == ac::BlockDirection::Inbound) return std::string(ac::kInboundWord);
    if (direction == ac::BlockDirection::Outbound) return std::string(ac::kOutboundWord);
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    // The reader splits the file at LF, so a line never holds one.
    if (line.find('\n') != std::string::npos) return 0;
    const auto record = service::ParseBlockHistoryLine(line);
    if (!record) return 0;

    static platform::FakeClock clock;
    service::BlockHistory history(HistoryFolder(), {}, clock);
    platform::DeleteFileAt(history.FilePath());
    history.AddRecord(record->address, record->hostname, record->reason, DirectionWord(record->direction),
                      std::to_string(record->unixTimestamp), record->countryCode,
                      record->blockType == "Domain" ? service::kDomainKindWord : service::kIpKindWord);
    const auto readBack = history.GetRecentRecords(2);
    if (readBack.size() != 1) __builtin_trap();

    ac::BlockedConnectionRecord expected = *record;
    expected.address = ac::HistoryFieldText(record->address);
    expected.hostname = ac::HistoryFieldText(record->hostname);
    expected.reason = ac::HistoryFieldText(record->reason);
    if (!(readBack[0] == expected)) __builtin_trap();
    return 0;
}
