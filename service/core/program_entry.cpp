// The service program's entry: fix the process-wide paths, then run the mode the command line names.
#include "platform/console/console.h"
#include "platform/entry/entry.h"
#include "service/core/command_line.h"
#include "service/common/module_paths.h"
#include "service/core/program_modes.h"

namespace qvsky {

uint32_t ProgramEntry(std::u16string_view commandLine) {
    service::InitLogFilePath();
    const std::u16string text(commandLine);
    service::ServiceProgramModes modes(platform::WriteStandardErrorLine);
    return service::CommandLineDispatcher(text.c_str(), modes, platform::WriteStandardErrorLine);
}

}  // namespace qvsky
