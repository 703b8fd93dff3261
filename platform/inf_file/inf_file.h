// Reading a Windows INF file: its sections, their lines (an optional key, then comma-separated
// fields, "%name%" replaced from [Strings]), string and integer fields.
//
// Windows: SetupOpenInfFileW (no class, INF_STYLE_WIN4), SetupFindFirstLineW, SetupFindNextLine,
// SetupGetFieldCount, SetupGetStringFieldW, SetupGetIntField, SetupCloseInfFile.
// Linux: the project's reader of the same subset (inf_text_linux.h); an INF is outside input.
//
// Every call returns 0 or the Windows error number (the SetupAPI ones below among them).
#pragma once

#include <cstdint>

#include <memory>
#include <string>

#include "platform/win_error.h"

namespace qvsky::platform {

// Where a line of an open INF is (INFCONTEXT); filled by the Find calls.
struct InfLine {
    const void* inf = nullptr;
    const void* currentInf = nullptr;
    uint32_t section = 0;
    uint32_t line = 0;
};

class InfFile {
public:
    virtual ~InfFile() = default;

    // The first line of the section whose key equals `key` (case-insensitive), or with an empty
    // key the section's first line.
    virtual uint32_t FindFirstLine(const std::string& section, const std::string& key, InfLine& line) = 0;
    virtual uint32_t FindNextLine(InfLine& line) = 0;
    // The number of fields after the key.
    virtual uint32_t FieldCount(const InfLine& line, uint32_t& count) = 0;
    // Field `index` (0 is the key). `capacity` is the caller's buffer in UTF-16 units, its ending
    // NUL included: a longer field fails with ERROR_INSUFFICIENT_BUFFER.
    virtual uint32_t StringField(const InfLine& line, uint32_t index, size_t capacity, std::string& value) = 0;
    // A decimal or "0x" hexadecimal integer.
    virtual uint32_t IntField(const InfLine& line, uint32_t index, int32_t& value) = 0;
};

// Opens the INF at the full path; on a syntax error `errorLine` is its line number.
uint32_t OpenInfFile(const std::string& path, uint32_t& errorLine, std::unique_ptr<InfFile>& file);

}  // namespace qvsky::platform
