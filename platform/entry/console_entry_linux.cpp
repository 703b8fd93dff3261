// The Linux entry of a console program.
#include "platform/entry/console_entry.h"
#include "platform/entry/entry_translation_linux.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return qvsky::platform::ExitStatusFromErrorNumber(qvsky::ConsoleProgramMain(arguments));
}
