// Processes: start a child and wait for its exit code; list the machine's processes (id, parent,
// creation time, executable name, session), read a process's full image path, open a running
// process to wait for it or end it.
//
// Windows: CreateProcessW, ShellExecuteExW; CreateToolhelp32Snapshot with Process32FirstW/NextW, GetProcessTimes,
// ProcessIdToSessionId, OpenProcess, QueryFullProcessImageNameW (32,768 characters),
// TerminateProcess, WaitForSingleObject, GetExitCodeProcess.
// Linux: posix_spawn; the process table under /proc: a process's executable name and image path
// come from its executable link (never from its 15-character command name), its session is its
// real user id (root's processes are in session 0, as the services' are on Windows); an opened
// process is a pidfd. A process that is already gone answers 87 (ERROR_INVALID_PARAMETER), as
// OpenProcess does.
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
    // A time comparable between the processes of one listing (100 ns units); nothing when the
    // process could not be opened to read it.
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

// Starts `program` with `parameters` (one command-line text) with administrator rights, shown
// normally, the way the Windows shell does on its "runas" verb (which asks the user). The process
// handle (null when the shell gives none) with `error` 0, or null with the error; close it with
// CloseNativeHandle. Linux has no elevation: always 50 (ERROR_NOT_SUPPORTED).
NativeHandle StartProcessElevated(const std::string& program, const std::string& parameters, uint32_t& error);

// Ends the process with `exitCode` (Linux: SIGKILL, so the code is the signal's). 0 or the error.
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
