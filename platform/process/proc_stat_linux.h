// Linux backends only: the process table (where it is read, its files read whole with plain reads),
// the fields of a process's stat line, and the whole-text decimal numbers read from the table.
#pragma once

#include <sys/types.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qvsky::platform {

// The folder the process table is read from: "/proc", or the root a test set. Reading it allocates
// nothing and takes no lock (the job's keeper, a fork of a process that may have threads, reads it).
const char* ProcTableRoot();

// The path of `below` in the process table ("stat", "42/stat", or "" for the table itself).
std::string ProcTablePath(std::string_view below);

// Test-only: reads the process table below `root` from now on ("/proc" again when empty). Set only
// while no other thread reads the table.
void SetProcTableRoot(std::string root);

// The whole of the table's file `below`; nothing when it cannot be read, such as a file of a process
// that ends while it is read (the kernel then fails the read, which a standard stream's buffer would
// throw out of a plain read of the text).
std::optional<std::string> ReadProcTableFile(std::string_view below);

// The whole of the process's file /proc/PID/NAME, read as above.
std::optional<std::string> ReadProcessFile(pid_t pid, const char* name);

// The fields after the command name, which is in parentheses and may itself hold blanks and
// parentheses: the last ")" ends it. Field 3 of the line (the state) is the first one returned,
// then the parent (4), the process group (5); the start time in clock ticks (22) is the 20th.
std::vector<std::string_view> StatFieldsAfterName(std::string_view stat);

// What the job's stand-in knows a process by.
struct ProcStatLine {
    pid_t parent = 0;
    pid_t group = 0;
    uint64_t start = 0;  // clock ticks since boot
    bool ended = false;  // a zombie, waiting to be reaped
};

// The same fields, parsed without allocating anything; false when the line is cut short.
bool ParseStatLine(std::string_view stat, ProcStatLine& line);

// The process's stat line, read and parsed without allocating anything (the job's keeper reads it);
// false when the process is gone or its line cannot be read.
bool ReadProcessStatLine(pid_t pid, ProcStatLine& line);

// The whole text is one decimal number that fits `value`.
template <typename Number>
bool ParseDecimal(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace qvsky::platform
