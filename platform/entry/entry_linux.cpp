// The Linux program entry: hands the command line to ProgramEntry the way wWinMain does on
// Windows, and turns its Windows error number into an exit status.
#include <string_view>
#include <vector>

#include "platform/entry/entry.h"
#include "platform/entry/entry_translation_linux.h"
#include "platform/text/text.h"

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    const uint32_t error =
        qvsky::ProgramEntry(qvsky::platform::Utf8ToUtf16(qvsky::platform::CommandLineFromArguments(arguments)));
    return qvsky::platform::ExitStatusFromErrorNumber(error);
}
