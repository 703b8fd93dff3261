// The wide-character entry of a Windows console program (linked with -municode).
#include "platform/entry/console_entry.h"

#include <windows.h>

#include "platform/text/wide_win32.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(qvsky::platform::FromWide(argv[i]));
    return static_cast<int>(qvsky::ConsoleProgramMain(arguments));
}
