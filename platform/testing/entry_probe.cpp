// A program built on the platform's program entry, started by the entry's contract test:
// `platform_test_entry FILE WORDS...` appends the command line it was handed, as UTF-8, to FILE and
// exits with kProbeExitCode.
#include <string>

#include "platform/entry/entry.h"
#include "platform/file/file.h"
#include "platform/text/text.h"
#include "platform/win_error.h"

namespace {

constexpr uint32_t kProbeExitCode = 42;

}  // namespace

uint32_t qvsky::ProgramEntry(std::u16string_view commandLine) {
    const std::string line = platform::Utf16ToUtf8(commandLine);
    const size_t end = line.find(' ');
    if (end == std::string::npos) return platform::kErrorInvalidParameter;
    return platform::AppendToFile(line.substr(0, end), line) ? kProbeExitCode : platform::kErrorGenFailure;
}
