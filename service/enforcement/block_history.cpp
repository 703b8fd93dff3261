/*
 * Keeps a text history of blocked connections, one '|'-separated line of seven fields per record.
 * AddRecord puts each line both in a capped newest-first list of recent lines and in a capped
 * queue of pending lines. The queue is flushed once it reaches a batch size or the batch delay has
 * passed, and the destructor and every read force a flush. When the file has grown past the
 * rotation size, a flush moves it to the backup name and rewrites it from the recent lines alone.
 * GetRecentRecords reads the file backward in 64 KiB slices and parses lines newest first; every
 * flush runs under mutex_, while that file read does not.
 */
#include "service/enforcement/block_history.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <stdexcept>

#include "contract/ascii_whitespace.h"
#include "contract/block_fields.h"
#include "contract/normalizers.h"
#include "platform/file/file.h"
#include "platform/file_read/file_read.h"
#include "platform/file_write/file_write.h"
#include "service/common/module_paths.h"

namespace qvsky::service {
namespace {

namespace ac = agent_contract;

// Time, address, hostname, reason, direction, country code and kind, in that order.
constexpr size_t kFieldCount = 7;
// Written as Windows text mode writes a line end, on every platform; the reader takes LF alone too.
constexpr std::string_view kLineEnd = "\r\n";
// The history is read back from its end in slices of this size.
constexpr uint64_t kHistoryReadSlice = 64 * 1024;

// Fills `text` from the file's read position; false when the file ends or fails first.
bool ReadExactly(platform::InputFile& file, std::string& text) {
    size_t filled = 0;
    while (filled < text.size()) {
        size_t read = 0;
        // A read returning zero bytes counts as the end of the file, so a file shorter than
        // expected ends the loop instead of spinning in it.
        if (!file.Read(reinterpret_cast<uint8_t*>(text.data()) + filled, text.size() - filled, read) || read == 0) {
            return false;
        }
        filled += read;
    }
    return true;
}

std::string ToLowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Accepts only a whole decimal number above zero after trimming: " 42 " gives 42, while "42s", "0"
// and "-5" give nothing.
std::optional<int64_t> ParsePositiveSeconds(std::string_view field) {
    const std::string text = TrimAsciiWhitespace(field);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ac::BlockedConnectionRecord> ParseBlockHistoryLine(std::string_view line) {
    // A blank or whitespace-only line is not a record.
    if (TrimAsciiWhitespace(line).empty()) return std::nullopt;

    std::array<std::string_view, kFieldCount> fields;
    std::string_view rest = line;
    // Splits on the first six bars, and a line with fewer than six is rejected; e.g.
    // "10|a|h|r|d|c|k" gives the seven fields "10", "a", "h", "r", "d", "c" and "k".
    for (size_t i = 0; i + 1 < kFieldCount; ++i) {
        const size_t bar = rest.find('|');
        if (bar == std::string_view::npos) return std::nullopt;
        fields[i] = rest.substr(0, bar);
        rest.remove_prefix(bar + 1);
    }
    fields[kFieldCount - 1] = rest;  // the last field keeps any further "|"

    // The kind is trimmed and lowercased before it is compared with the two kind words; any other
    // kind rejects the line.
    const std::string kind = ToLowerAscii(TrimAsciiWhitespace(fields[6]));
    if (kind != kDomainKindWord && kind != kIpKindWord) return std::nullopt;
    const std::optional<int64_t> time = ParsePositiveSeconds(fields[0]);
    if (!time) return std::nullopt;
    // A country code the normalizer refuses rejects the whole line, while the direction is parsed
    // with no failure case.
    std::optional<std::string> country = ac::NormalizeCountryCode(fields[5]);
    if (!country) return std::nullopt;

    ac::BlockedConnectionRecord record;
    record.unixTimestamp = *time;
    record.direction = ac::ParseBlockDirection(fields[4]);
    record.address = std::string(fields[1]);
    record.hostname = std::string(fields[2]);
    record.reason = std::string(fields[3]);
    record.countryCode = std::move(*country);
    // The stored block type is "Domain" or "IP" whatever the file's spelling, and each line counts
    // as one block.
    record.blockType = kind == kDomainKindWord ? "Domain" : "IP";
    record.count = 1;
    return ac::NormalizeBlockedConnectionRecord(std::move(record));
}

// lastWrite_ starts at construction, so the first unforced flush's delay is measured from then.
BlockHistory::BlockHistory(std::string_view directory, LogCallback log, platform::IClock& clock)
    : path_(JoinPath(directory, kBlockHistoryFileName)),
      backupPath_(JoinPath(directory, kBlockHistoryBackupFileName)),
      log_(std::move(log)),
      clock_(clock),
      lastWrite_(clock.Monotonic()) {}

BlockHistory::~BlockHistory() {
    try {
        // Forces out whatever is still pending; exceptions are caught here because a destructor
        // must not throw.
        FlushPending(true);
    } catch (const std::exception& e) {
        Log(std::string("BlockHistory: writing the pending lines at the stop failed: ") + e.what());
    }
}

void BlockHistory::AddRecord(std::string_view address, std::string_view hostname, std::string_view reason,
                             std::string_view direction, std::string_view timeText, std::string_view countryCode,
                             std::string_view kindWord) {
    try {
        // The time text goes in as given, while every other field passes through the history
        // sanitizer; the line is built before the lock is taken.
        std::string line(timeText);
        for (const std::string_view field : {address, hostname, reason, direction, countryCode, kindWord}) {
            line.append("|").append(ac::SanitizeHistoryField(field));
        }
        const std::lock_guard lock(mutex_);
        // recentLines_ is newest first and drops its oldest line past the limit; pendingLines_ is
        // oldest first and, while writes keep failing, also drops its oldest line once past the
        // limit.
        recentLines_.push_front(line);
        if (recentLines_.size() > kBlockHistoryLineLimit) recentLines_.pop_back();
        pendingLines_.push_back(std::move(line));
        if (pendingLines_.size() > kBlockHistoryLineLimit) pendingLines_.erase(pendingLines_.begin());
        // Writes only once the batch is full or the delay has passed.
        FlushPendingLocked(false);
    } catch (const std::exception& e) {
        Log(std::string("BlockHistory: adding a record failed: ") + e.what());
    }
}

void BlockHistory::FlushPending(bool force) {
    const std::lock_guard lock(mutex_);
    FlushPendingLocked(force);
}

void BlockHistory::FlushPendingLocked(bool force) {
    // With nothing pending, lastWrite_ stays unchanged.
    if (pendingLines_.empty()) return;
    const std::chrono::milliseconds now = clock_.Monotonic();
    // An unforced flush waits until the queue holds kBlockHistoryBatchLines lines or
    // kBlockHistoryBatchDelay has passed since the last write attempt.
    if (!force && pendingLines_.size() < kBlockHistoryBatchLines && now - lastWrite_ < kBlockHistoryBatchDelay) return;

    const std::optional<uint64_t> size = platform::QueryFileSize(path_);
    bool written = false;
    // An unknown size takes the append path.
    if (size && *size > kBlockHistoryRotationBytes) {
        written = RotateAndRewrite();
    } else {
        std::string text;
        for (const std::string& line : pendingLines_) text.append(line).append(kLineEnd);
        written = platform::AppendToFile(path_, text);
        if (!written) Log("BlockHistory: cannot append to " + path_);
    }
    // On failure the lines stay queued for the next flush; lastWrite_ is reset either way, so a
    // failed write is retried only after another full delay or batch.
    if (written) {
        pendingLines_.clear();
    } else {
        Log("BlockHistory: writing " + std::to_string(pendingLines_.size()) +
            " lines failed; they wait for the next write");
    }
    lastWrite_ = clock_.Monotonic();
}

// The rewritten file holds only recentLines_, which already include the pending lines, so the
// pending lines are not appended on their own.
bool BlockHistory::RotateAndRewrite() {
    const uint32_t moveError = platform::MoveFileReplacing(path_, backupPath_);
    if (moveError != 0) {
        // The full file stays where it is and grows by this batch, rather than losing its older lines.
        Log("BlockHistory: moving " + path_ + " to " + backupPath_ + " failed: error " + std::to_string(moveError));
        std::string text;
        for (const std::string& line : pendingLines_) text.append(line).append(kLineEnd);
        const bool appended = platform::AppendToFile(path_, text);
        if (!appended) Log("BlockHistory: cannot append to " + path_);
        return appended;
    }
    platform::OutputFile file;
    if (const uint32_t error = file.Create(path_); error != 0) {
        Log("BlockHistory: cannot create " + path_ + ": error " + std::to_string(error));
        return false;
    }
    std::string text;
    // Walks recentLines_ backward so the file stays oldest first, as appends leave it.
    for (auto line = recentLines_.rbegin(); line != recentLines_.rend(); ++line) text.append(*line).append(kLineEnd);
    const bool wrote = file.Write(text);
    // Close runs even when the write failed, and both must succeed for the batch to count as
    // written.
    return file.Close() && wrote;
}

std::vector<ac::BlockedConnectionRecord> BlockHistory::GetRecentRecords(uint32_t maxCount) {
    std::vector<ac::BlockedConnectionRecord> records;
    // A count of zero returns at once, with no flush and no read.
    if (maxCount == 0) return records;
    try {
        {
            const std::lock_guard lock(mutex_);
            // Flushes first, by force, so the read sees every record added so far; the lock is
            // released before the file is read.
            FlushPendingLocked(true);
        }
        platform::InputFile file;
        uint64_t position = 0;
        // A file that cannot be opened or sized gives an empty list.
        if (file.Open(path_) != 0 || !file.Size(position)) return records;

        // The file is read from its end in slices, and its lines are walked from the end, so that only
        // the newest part of a large file is read and only the records returned are parsed: the pipes
        // ask for the list often, and the file grows to megabytes. `rest` is what has been read and
        // not yet walked; its first line may begin in the part not read yet.
        const size_t limit = std::min(maxCount, kMaxBlockHistoryRecords);
        std::string rest;
        while (records.size() < limit) {
            if (position > 0) {
                // Takes at most 64 KiB from just before `position`; e.g. a 150 KiB file is read as
                // slices of 64, 64 and then 22 KiB.
                const size_t slice = static_cast<size_t>(std::min<uint64_t>(position, kHistoryReadSlice));
                position -= slice;
                std::string text(slice, '\0');
                if (!file.Seek(position) || !ReadExactly(file, text)) throw std::runtime_error("cannot read " + path_);
                // The new slice goes in front of the unwalked text and completes any line that
                // began before the earlier slice.
                rest.insert(0, text);
            }
            std::string_view unwalked = rest;
            while (!unwalked.empty() && records.size() < limit) {
                // A trailing LF is left out of the line; a CR before it stays in, and the parser's
                // trimming removes it from the last field.
                const size_t end = unwalked.back() == '\n' ? unwalked.size() - 1 : unwalked.size();
                const size_t newline = end == 0 ? std::string_view::npos : unwalked.rfind('\n', end - 1);
                // With no LF before it and more of the file unread, the line may be partial, so it
                // waits for the next slice.
                if (newline == std::string_view::npos && position > 0) break;  // begins in the part not read
                const size_t from = newline == std::string_view::npos ? 0 : newline + 1;
                // Lines that do not parse are skipped and do not count toward the limit.
                if (auto record = ParseBlockHistoryLine(unwalked.substr(from, end - from))) {
                    records.push_back(std::move(*record));
                }
                unwalked = unwalked.substr(0, from);
            }
            // Keeps only the unwalked front of `rest` for the next slice.
            rest.resize(unwalked.size());
            // At the start of the file the first line has been walked from offset 0, so the loop
            // ends even when fewer records than the limit were found.
            if (position == 0) break;
        }
    } catch (const std::exception& e) {
        Log(std::string("BlockHistory: reading the history failed: ") + e.what());
        // A read failure returns no records rather than a partial list.
        records.clear();
    }
    return records;
}

void BlockHistory::Log(const std::string& text) {
    // Without a log callback, messages are dropped.
    if (log_) log_(text);
}

}  // namespace qvsky::service
