// The update transaction record "transaction.json": what the modes of an update transaction know of
// it between runs. Parsed all or nothing; written canonical (compact, keys in byte order).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvsky::service {

enum class UpdateTransactionPhase : uint32_t {
    Armed = 0,
    Installing = 1,
    Validating = 2,
    Committed = 3,
    RolledBack = 4,
};

struct UpdateTransactionRecord {
    uint32_t schema = 1;
    UpdateTransactionPhase phase = UpdateTransactionPhase::Armed;
    uint32_t owner_pid = 0;
    uint64_t owner_started_at_100ns = 0;
    int64_t started_at = 0;
    int64_t deadline_at = 0;
    std::string expected_version;
    bool protection_was_running = false;
    bool driver_was_running = false;

    bool operator==(const UpdateTransactionRecord&) const = default;
};

enum class TransactionClass : uint32_t { InProgress = 0, Abandoned = 1, Finished = 2 };

inline constexpr size_t kMaxUpdateTransactionBytes = 16384;
inline constexpr int64_t kMaxUpdateTransactionSeconds = 7200;

// "armed", "installing", "validating", "committed", "rolled_back"; empty for any other value.
std::string_view UpdateTransactionPhaseText(UpdateTransactionPhase phase);

// Four dot-separated decimal numbers of at most 65535, no leading zeros, 1 to 31 bytes.
bool IsValidVersionText(std::string_view text);

bool ValidateUpdateTransactionRecord(const UpdateTransactionRecord& record, std::string& error);

bool ParseUpdateTransaction(std::string_view json, UpdateTransactionRecord& record, std::string& error);

bool SerializeUpdateTransaction(const UpdateTransactionRecord& record, std::string& json, std::string& error);

TransactionClass ClassifyUpdateTransaction(const UpdateTransactionRecord& record, int64_t now, bool ownerAlive);

}  // namespace qvsky::service
