// The history of blocked connections: one "|"-separated line per resolved block, appended in batches
// to a file in the program's directory and read back, newest first, for the desktop's block lists
// and the support diagnostics. Above 5 MiB the file becomes its backup and starts again with the
// newest lines of this run.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/records.h"
#include "platform/clock/clock.h"
#include "service/common/service_log.h"

namespace qvsky::service {

inline constexpr std::string_view kBlockHistoryFileName = "qvskyapi_blocks.log";
inline constexpr std::string_view kBlockHistoryBackupFileName = "qvskyapi_blocks.old.log";
inline constexpr uint64_t kBlockHistoryRotationBytes = 0x500000;
inline constexpr size_t kBlockHistoryLineLimit = 1000;
inline constexpr uint32_t kMaxBlockHistoryRecords = 1024;
inline constexpr size_t kBlockHistoryBatchLines = 10;
inline constexpr std::chrono::milliseconds kBlockHistoryBatchDelay{101};

// The kind words of the seventh field.
inline constexpr std::string_view kDomainKindWord = "domain";
inline constexpr std::string_view kIpKindWord = "ip";

// One line of the file (with or without its line end) as a record, or nothing when it is not one.
std::optional<agent_contract::BlockedConnectionRecord> ParseBlockHistoryLine(std::string_view line);

class BlockHistory {
public:
    BlockHistory(std::string_view directory, LogCallback log, platform::IClock& clock = platform::SystemClock());
    // Writes the lines still waiting for their batch: at the stop nothing else would.
    ~BlockHistory();
    BlockHistory(const BlockHistory&) = delete;
    BlockHistory& operator=(const BlockHistory&) = delete;

    // Fields 2 to 7 are sanitised (SanitizeHistoryField); the time text is written as given. Never
    // throws.
    void AddRecord(std::string_view address, std::string_view hostname, std::string_view reason,
                   std::string_view direction, std::string_view timeText, std::string_view countryCode,
                   std::string_view kindWord);

    // Newest first, at most min(maxCount, 1024); the pending lines are written first.
    std::vector<agent_contract::BlockedConnectionRecord> GetRecentRecords(uint32_t maxCount);

    // Writes the pending lines; unless forced, fewer than 10 lines wait up to 101 ms for more.
    void FlushPending(bool force);

    const std::string& FilePath() const { return path_; }
    const std::string& BackupFilePath() const { return backupPath_; }

private:
    void FlushPendingLocked(bool force);
    // Moves the full file to the backup and starts it again with the recent lines; when the move
    // fails the pending lines are appended instead, so that no older line is lost.
    bool RotateAndRewrite();
    void Log(const std::string& text);

    std::string path_;
    std::string backupPath_;
    LogCallback log_;
    platform::IClock& clock_;
    std::deque<std::string> recentLines_;    // newest at the front
    std::vector<std::string> pendingLines_;  // oldest first
    std::chrono::milliseconds lastWrite_;
    std::mutex mutex_;
};

}  // namespace qvsky::service
