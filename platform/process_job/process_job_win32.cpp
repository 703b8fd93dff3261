// Job objects of the system.
#include "platform/process_job/process_job.h"

#include <windows.h>

namespace qvsky::platform {

uint32_t CreateProcessJob(NativeHandle& job) {
    // Cleared first, so any failure leaves the caller with no handle; the job is only handed out
    // once its limits are set.
    job = nullptr;
    const HANDLE created = CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) return GetLastError();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // With kill-on-close, closing the last handle to the job ends every process in it;
    // breakaway-ok lets a process started with CREATE_BREAKAWAY_FROM_JOB leave it.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        // Read before CloseHandle, which may overwrite the thread's last error.
        const DWORD error = GetLastError();
        CloseHandle(created);
        return error;
    }
    job = created;
    return 0;
}

bool AssignProcessToJob(NativeHandle job, NativeHandle process, uint32_t& error) {
    const bool assigned = AssignProcessToJobObject(job, process);
    error = assigned ? 0 : GetLastError();
    return assigned;
}

uint32_t QueryJobActiveProcesses(NativeHandle job, uint32_t& active) {
    // Zero stays in `active` when the query fails.
    active = 0;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr)) {
        return GetLastError();
    }
    active = accounting.ActiveProcesses;
    return 0;
}

bool TerminateJob(NativeHandle job, uint32_t exitCode, uint32_t& error) {
    const bool terminated = TerminateJobObject(job, exitCode);
    error = terminated ? 0 : GetLastError();
    return terminated;
}

}  // namespace qvsky::platform
