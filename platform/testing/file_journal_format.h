// Test builds only: one record of the file journal and its encoding. Every field is a netstring
// ("<length>:<bytes>,"), seven to a record: kind, path, target, offset, attributes, write-through,
// content. Paths are relative to the watched folder, elements joined by "/".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsky::platform::test {

enum class JournalKind : uint32_t {
    Create,
    Write,
    Flush,
    Copy,  // a file copied in: its content comes with the record
    Move,
    Delete,
    CreateFolder,
    RemoveFolder,
    SetAttributes,
    FlushVolume,
    PowerCut,
};

struct JournalRecord {
    JournalKind kind = JournalKind::Create;
    std::string path;
    std::string target;
    uint64_t offset = 0;
    uint32_t attributes = 0;
    bool writeThrough = false;
    std::string content;
};

std::string EncodeJournalRecord(const JournalRecord& record);

// Every record of a journal file's bytes; nothing when they do not decode to whole records.
std::optional<std::vector<JournalRecord>> DecodeJournal(std::string_view bytes);

}  // namespace qvsky::platform::test
