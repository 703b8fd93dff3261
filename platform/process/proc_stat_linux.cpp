/*
 * Reads the process table under a root that tests may replace, and picks the parent, group, start
 * and zombie state out of a process's stat line. ReadProcTableFile returns a file whole or not at
 * all, using plain reads. StatFieldsAfterName splits a line into views that point into the
 * caller's text. ReadProcessStatLine builds its path in a stack buffer with FormatDecimal, reads
 * with ReadUpTo and parses with ParseStatLine, so it allocates nothing. All paths start from the
 * shared tableRoot, which SetProcTableRoot changes.
 */
#include "platform/process/proc_stat_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qvsky::platform {
namespace {

// A plain pointer, not a static object: a fork of a threaded process reads it without the guard of
// a static's first use.
const char* tableRoot = "/proc";

// Reads `fd` to its end or until `size` bytes were read; the count, or -1 when a read failed.
ssize_t ReadUpTo(int fd, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, buffer + done, size - done);
        // End of file: the bytes read so far are the result.
        if (got == 0) break;
        if (got < 0) {
            // A signal interrupted the read before any data arrived, so it is retried.
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// The decimal text of a non-negative number into `out` (room for 20 digits); its length.
size_t FormatDecimal(uint64_t value, char* out) {
    char digits[20];
    size_t count = 0;
    // The do-while makes 0 print as "0". For 42, digits holds "24" and the loop below reverses it
    // to "42".
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    return count;
}

}  // namespace

const char* ProcTableRoot() { return tableRoot; }

std::string ProcTablePath(std::string_view below) {
    std::string path = tableRoot;
    if (!below.empty()) path.append("/").append(below);
    return path;
}

void SetProcTableRoot(std::string root) {
    // tableRoot points into this string, so the string must outlive the call. The next call
    // replaces it.
    static std::string set;
    set = std::move(root);
    tableRoot = set.empty() ? "/proc" : set.c_str();
}

std::optional<std::string> ReadProcTableFile(std::string_view below) {
    const int fd = ::open(ProcTablePath(below).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ReadUpTo(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
        // A short count means ReadUpTo reached end of file, so another read is not needed.
        if (static_cast<size_t>(got) < sizeof buffer) break;
    }
    ::close(fd);
    // A failed read discards any text already gathered rather than returning part of the file.
    if (got < 0) return std::nullopt;
    return text;
}

std::optional<std::string> ReadProcessFile(pid_t pid, const char* name) {
    return ReadProcTableFile(std::to_string(pid) + "/" + name);
}

std::vector<std::string_view> StatFieldsAfterName(std::string_view stat) {
    std::vector<std::string_view> fields;
    // The last ")" is used because the command name may itself hold parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return fields;
    std::string_view rest = stat.substr(close + 1);
    while (!rest.empty()) {
        const size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const size_t end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        // When no blank follows, the field runs to the end of the line.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return fields;
}

bool ParseStatLine(std::string_view stat, ProcStatLine& line) {
    line = {};
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return false;
    // Counting starts at the name's number, so the first token after ")" is field 3, the state.
    int field = 2;  // the command name's
    uint64_t value = 0;
    bool inField = false;
    for (const char c : stat.substr(close + 1)) {
        if (c == ' ' || c == '\n') {
            // A field's value is stored only at the blank that ends it. If field 22 is not
            // followed by a blank or newline, the function returns false.
            if (inField && field == 4) line.parent = static_cast<pid_t>(value);
            if (inField && field == 5) line.group = static_cast<pid_t>(value);
            if (inField && field == 22) {
                line.start = value;
                return true;
            }
            inField = false;
            continue;
        }
        if (!inField) {
            ++field;
            value = 0;
            inField = true;
            // Z and X are the zombie and dead states.
            if (field == 3) line.ended = c == 'Z' || c == 'X';
        }
        // Other characters, such as the state letter, add nothing to the value.
        if (c >= '0' && c <= '9') value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return false;
}

bool ReadProcessStatLine(pid_t pid, ProcStatLine& line) {
    char path[4096];
    const size_t rootLength = std::strlen(tableRoot);
    // The room needed is the root, "/", up to 20 digits, and "/stat" with its terminator.
    if (pid <= 0 || rootLength + 1 + 20 + sizeof "/stat" > sizeof path) return false;
    std::memcpy(path, tableRoot, rootLength);
    size_t length = rootLength;
    path[length++] = '/';
    length += FormatDecimal(static_cast<uint64_t>(pid), path + length);
    std::memcpy(path + length, "/stat", sizeof "/stat");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    const ssize_t size = ReadUpTo(fd, text, sizeof text);
    ::close(fd);
    // A line longer than the buffer is parsed only as far as it was read.
    return size > 0 && ParseStatLine(std::string_view(text, static_cast<size_t>(size)), line);
}

}  // namespace qvsky::platform
