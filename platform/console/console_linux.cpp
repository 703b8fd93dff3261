// Standard error on Linux: always there (possibly /dev/null); written unbuffered so that a line
// is out before a crash or an exit.
#include "platform/console/console.h"

#include <string>

#include "platform/handles/fd_linux.h"

namespace qvsky::platform {

void WriteStandardErrorLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    WriteAll(STDERR_FILENO, line);  // a closed stream drops the line, as the interface allows
}

}  // namespace qvsky::platform

namespace qvsky::platform {

void WriteStandardOutputText(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

void WriteStandardErrorText(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace qvsky::platform
