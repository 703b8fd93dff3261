// A job: a set of processes, a started program with everything it starts in turn, that is counted
// and ended as one.
//
// Windows: CreateJobObjectW (unnamed) with extended limits JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
// JOB_OBJECT_LIMIT_BREAKAWAY_OK (0x2800); AssignProcessToJobObject;
// QueryInformationJobObject(JobObjectBasicAccountingInformation) for the active processes;
// TerminateJobObject.
// Linux: the caller becomes a subreaper (PR_SET_CHILD_SUBREAPER), so the orphans of a job's
// processes come to it rather than to init. A process put in the job must lead a process group of
// its own (a suspended start makes it one); the job holds every process found by parent links below
// a member (also one that left the group with setsid), a child only when created no earlier than its
// parent, and the group's processes while a member still carries the group (once it has emptied,
// its number may name another's). Members are known by id and start, and remembered, so an orphan
// stays one after its parent has gone. Ending the job kills each member by its id, never a group by
// its number; the counting reaps members that ended as the caller's children (never the assigned
// processes, whose handles reap them) and counts only processes that have not ended. Closing the
// job ends it, as the kill-on-close limit does; and so does the end of the process that holds it,
// killed or not: a keeper forked with the job (another process of the holder's program, in a group
// of its own) ends what is left of the job then (job_keeper_linux.h).
#pragma once

#include <cstdint>

#include "platform/handles/handles.h"

namespace qvsky::platform {

// 0 with a new job (close it with CloseNativeHandle, which ends what is still in it), or the error
// of the creation or of setting its limits.
uint32_t CreateProcessJob(NativeHandle& job);

// Puts a started (suspended) process in the job. False with the error on failure (which Windows may
// leave 0).
bool AssignProcessToJob(NativeHandle job, NativeHandle process, uint32_t& error);

// 0 with the number of the job's processes that have not ended, or the error of the query.
uint32_t QueryJobActiveProcesses(NativeHandle job, uint32_t& active);

// Ends every process of the job with `exitCode` (Linux: SIGKILL). False with the error on failure
// (which Windows may leave 0).
bool TerminateJob(NativeHandle job, uint32_t exitCode, uint32_t& error);

}  // namespace qvsky::platform
