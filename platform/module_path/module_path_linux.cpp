// The running program's path from the kernel's link /proc/self/exe (for a program started from a
// held program's sealed copy, the file it was copied from).
#include "platform/module_path/module_path.h"

#include <unistd.h>

#include "platform/program_file/program_file_linux.h"

namespace qvsky::platform {

std::string ProgramFilePath() {
    // readlink does not say how long the target is: a full buffer may mean a cut path.
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return {};
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            return ProgramOfExecutableLink(std::move(buffer));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The link opens the running image's own file, not what its target's name points at now.
std::string RunningImagePath() { return "/proc/self/exe"; }

}  // namespace qvsky::platform
