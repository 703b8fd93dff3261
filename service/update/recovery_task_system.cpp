// The recovery task on the machine's own scheduler, registry and clock. Apart from the task logic so
// that programs and tests that bring their own platform do not link the system's.
#include "platform/os_version/os_version.h"
#include "platform/system_dirs/system_dirs.h"
#include "service/update/recovery_task.h"
#include "service/update/transaction_files.h"
#include "service/update/update_paths.h"

namespace qvsky::service {

std::string GetSystemDirectoryPath() {
    std::string directory;
    if (platform::RunsUnderWow64()) {
        if (platform::WindowsDirectory(directory) != 0) return {};
        return JoinUpdatePath(directory, "Sysnative");
    }
    if (platform::SystemDirectory(directory) != 0) return {};
    return directory;
}

RecoveryTaskPlatform SystemRecoveryTaskPlatform() {
    return {
        .scheduler = platform::SystemTaskScheduler(),
        .registry = platform::SystemRegistry(),
        .clock = platform::SystemClock(),
        .systemDirectory = GetSystemDirectoryPath,
        .flushFile = FlushFileDurably,
        .flushVolume = FlushVolumeOf,
    };
}

bool RegisterRecoveryTask(const std::string& programPath, const std::string& installDirectory, bool armed) {
    return RegisterRecoveryTask(programPath, installDirectory, armed, SystemRecoveryTaskPlatform());
}

bool EnsureDormantRecoveryTask(const std::string& installDirectory) {
    return EnsureDormantRecoveryTask(installDirectory, SystemRecoveryTaskPlatform());
}

bool RemoveRecoveryTask() { return RemoveRecoveryTask(SystemRecoveryTaskPlatform()); }

}  // namespace qvsky::service
