// Processes: start a child and wait for its exit code; list the machine's processes (id, parent,
// creation time, executable name, session), read a process's full image path, open a running
// process to wait for it or end it.
//
// Windows: CreateProcessW, ShellExecuteExW; CreateToolhelp32Snapshot with Process32FirstW/NextW, GetProcessTimes,
// ProcessIdToSessionId, OpenProcess, QueryFullProcessImageNameW (32,768 characters),
// TerminateProcess, WaitForSingleObject, GetExitCodeProcess.
// Linux: posix_spawn; the process table under /proc: a process's executable name and image path
// come from its executable link (never from its 15-character command name; for a process started
// from a held program's sealed copy, the file it was copied from), its session is its
// real user id (root's processes are in session 0, as the services' are on Windows), its creation
// time is no time at all but its start in clock ticks since boot tagged with the boot's id (below);
// an opened process is a pidfd. A process that is already gone answers 87
// (ERROR_INVALID_PARAMETER), as OpenProcess does. A kill is SIGKILL, which carries no exit code:
// a process ended by a signal reports 128 plus the signal's number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/handles/handles.h"

namespace qvsky::platform {

// Starts `program` with `arguments` (each passed as one argument, quoted as needed). Returns a
// handle for WaitForProcessExit, or null on failure. Close it with CloseNativeHandle.
NativeHandle StartProcess(const std::string& program, const std::vector<std::string>& arguments);

// The exit code once the process has ended within `timeoutMs`; nothing on a time-out or failure.
std::optional<uint32_t> WaitForProcessExit(NativeHandle process, uint32_t timeoutMs);

uint32_t CurrentProcessId();

inline constexpr uint32_t kInfiniteWait = 0xFFFFFFFF;

struct ProcessEntry {
    uint32_t id = 0;
    uint32_t parentId = 0;
    std::string executableName;  // UTF-8 file name; empty when it cannot be read
    // When the process was created: on Windows in 100 ns units since 1601 (as GetProcessTimes
    // counts); on Linux its start in clock ticks since boot with a tag of the boot's id in the high
    // bits, so that a step of the wall clock never changes it and a process of another boot never
    // has it. Either way the same process always has the same value, and within one boot a process
    // created later never has a smaller one. Nothing when the process could not be opened to read it.
    std::optional<uint64_t> creationTime;
};

// 0 with every process of the machine, or the error of the snapshot.
uint32_t ListProcesses(std::vector<ProcessEntry>& processes);

std::optional<uint32_t> ProcessSessionId(uint32_t processId);

// The same with the failure's error: 0 with the session, or the error (87 when the process is gone).
uint32_t ProcessSessionId(uint32_t processId, uint32_t& sessionId);

// The process's full image path (UTF-8); nothing when it cannot be opened or read.
std::optional<std::string> ProcessImagePath(uint32_t processId);

// Opens a running process to wait for it and end it (SYNCHRONIZE | PROCESS_TERMINATE). Null with
// `error` set on failure. Close it with CloseNativeHandle.
NativeHandle OpenProcessForTermination(uint32_t processId, uint32_t& error);

// Opens a running process only to wait for it (SYNCHRONIZE). Null with `error` set on failure: 87
// when the process has ended and is gone. Close it with CloseNativeHandle.
NativeHandle OpenProcessForWait(uint32_t processId, uint32_t& error);

// Opens a running process to wait for it, read its creation time and image path
// (SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION) and, when `terminate` is set, to end it as well.
// Null with `error` set on failure: 87 when the process is gone. Close it with CloseNativeHandle.
NativeHandle OpenProcessForQuery(uint32_t processId, bool terminate, uint32_t& error);

// The id of a started or opened process (GetProcessId); 0 when the handle is not a process.
uint32_t ProcessIdOf(NativeHandle process);

// The creation time of an opened process (as ProcessEntry::creationTime); nothing when it cannot be
// read (on Linux also once the process has ended, when its id may name another process).
std::optional<uint64_t> ProcessCreationTime(NativeHandle process);

// The full image path (UTF-8, up to 32,768 characters) of an opened process; nothing when it cannot
// be read (on Linux also once the process has ended).
std::optional<std::string> OpenedProcessImagePath(NativeHandle process);

// Starts `program` with `parameters` (one command-line text) with administrator rights, shown
// normally, the way the Windows shell does on its "runas" verb (which asks the user). The process
// handle (null when the shell gives none) with `error` 0, or null with the error; close it with
// CloseNativeHandle. Linux has no elevation: always 50 (ERROR_NOT_SUPPORTED).
NativeHandle StartProcessElevated(const std::string& program, const std::string& parameters, uint32_t& error);

// Ends the process with `exitCode` (Linux: SIGKILL, so the process reports 128 + 9). 0 or the error.
uint32_t TerminateProcessHandle(NativeHandle process, uint32_t exitCode);

enum class ProcessWaitOutcome { Exited, TimedOut, Failed };

struct ProcessWait {
    ProcessWaitOutcome outcome = ProcessWaitOutcome::Failed;
    uint32_t error = 0;  // after Failed: the error number, which may be 0
};

// Waits up to `timeoutMs` (kInfiniteWait: no limit) for a started or opened process to end.
ProcessWait WaitForProcess(NativeHandle process, uint32_t timeoutMs);

// The exit code of a process that has ended; nothing while it runs or when it cannot be read
// (on Linux, a process that is not our own child).
std::optional<uint32_t> ProcessExitCode(NativeHandle process);

}  // namespace qvsky::platform
