// A scripted machine of sessions and processes for tests of the launcher's logic: the sessions and
// their users, the caller's identity, a process table, and what a started or ended process does.
// Handles are the process ids; every open handle is counted so a test can see none is left.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/user_sessions/user_sessions.h"
#include "platform/win_error.h"

namespace qvsky::platform {

class FakeUserSessions final : public IUserSessions {
public:
    struct Process {
        std::string executableName;
        uint32_t sessionId = 0;
        std::string imagePath;  // empty: cannot be read
        bool running = true;
        // Ended: starts again at once under a new id (as a guarded program does), this many times
        // (-1: always).
        int restarts = 0;
    };

    struct Start {
        uint32_t sessionId;
        std::string program;
        intptr_t programFile;  // the held file it was started from (-1: none was open)
        std::vector<std::string> arguments;
        std::string currentDirectory;
    };

    // Identity.
    bool localSystem = true;
    bool elevatedAdministrator = false;
    int debugPrivilegeEnables = 0;

    // Sessions.
    uint32_t enumerateError = 0;
    int enumerateCalls = 0;
    std::vector<SessionInfo> sessions;
    std::map<uint32_t, std::optional<std::string>> userNames;  // missing: the query fails
    // Per session: the error of the start (the token or process step), or the exit code of a
    // started program that ends at once; otherwise it keeps running.
    std::map<uint32_t, uint32_t> startErrors;
    std::map<uint32_t, uint32_t> exitCodes;
    std::vector<Start> starts;

    // Processes.
    uint32_t listError = 0;
    std::map<uint32_t, Process> processes;
    uint32_t nextProcessId = 1000;
    std::vector<uint32_t> terminated;
    int openHandles = 0;

    uint32_t AddProcess(Process process) {
        processes[nextProcessId] = std::move(process);
        return nextProcessId++;
    }

    size_t RunningCount() const {
        size_t count = 0;
        for (const auto& [id, process] : processes) count += process.running ? 1 : 0;
        return count;
    }

    bool IsLocalSystem() override { return localSystem; }
    bool IsElevatedAdministrator() override { return elevatedAdministrator; }
    void EnableDebugPrivilege() override { ++debugPrivilegeEnables; }

    uint32_t EnumerateSessions(std::vector<SessionInfo>& list) override {
        ++enumerateCalls;
        list = enumerateError == 0 ? sessions : std::vector<SessionInfo>{};
        return enumerateError;
    }

    std::optional<std::string> SessionUserName(uint32_t sessionId) override {
        const auto found = userNames.find(sessionId);
        return found == userNames.end() ? std::nullopt : found->second;
    }

    uint32_t StartInSession(uint32_t sessionId, const ProgramFile& file, const std::vector<std::string>& arguments,
                            const std::string& currentDirectory, NativeHandle& process) override {
        process = nullptr;
        const std::string& program = file.Path();
        starts.push_back({sessionId, program, file.NativeFile(), arguments, currentDirectory});
        if (!file.IsOpen()) return kErrorInvalidHandle;
        if (const auto error = startErrors.find(sessionId); error != startErrors.end()) return error->second;
        const std::string name = program.substr(program.find_last_of("\\/") + 1);
        const uint32_t id = AddProcess({name, sessionId, program});
        exitStatus_[id] = exitCodes.contains(sessionId) ? std::optional<uint32_t>(exitCodes[sessionId]) : std::nullopt;
        if (exitStatus_[id]) processes[id].running = false;
        ++openHandles;
        process = Handle(id);
        return 0;
    }

    uint32_t ListProcesses(std::vector<ProcessEntry>& list) override {
        list.clear();
        if (listError != 0) return listError;
        for (const auto& [id, process] : processes) {
            if (process.running) list.push_back({id, 0, process.executableName, std::nullopt});
        }
        return 0;
    }

    std::optional<uint32_t> ProcessSessionId(uint32_t processId) override {
        const auto found = processes.find(processId);
        if (found == processes.end() || !found->second.running) return std::nullopt;
        return found->second.sessionId;
    }

    std::optional<std::string> ProcessImagePath(uint32_t processId) override {
        const auto found = processes.find(processId);
        if (found == processes.end() || !found->second.running || found->second.imagePath.empty()) return std::nullopt;
        return found->second.imagePath;
    }

    NativeHandle OpenProcessForTermination(uint32_t processId, uint32_t& error) override {
        const auto found = processes.find(processId);
        if (found == processes.end() || !found->second.running) {
            error = kErrorInvalidParameter;
            return nullptr;
        }
        error = 0;
        ++openHandles;
        return Handle(processId);
    }

    uint32_t TerminateProcess(NativeHandle handle, uint32_t) override {
        const uint32_t id = Id(handle);
        Process& process = processes.at(id);
        if (!process.running) return kErrorAccessDenied;
        process.running = false;
        terminated.push_back(id);
        if (process.restarts != 0) {
            Process again = process;
            again.running = true;
            if (again.restarts > 0) --again.restarts;
            AddProcess(std::move(again));
        }
        return 0;
    }

    ProcessWait WaitForProcess(NativeHandle handle, uint32_t) override {
        return {processes.at(Id(handle)).running ? ProcessWaitOutcome::TimedOut : ProcessWaitOutcome::Exited, 0};
    }

    std::optional<uint32_t> ProcessExitCode(NativeHandle handle) override {
        const auto found = exitStatus_.find(Id(handle));
        return found == exitStatus_.end() ? std::nullopt : found->second;
    }

    void CloseProcess(NativeHandle) override { --openHandles; }

private:
    static NativeHandle Handle(uint32_t id) { return reinterpret_cast<NativeHandle>(static_cast<uintptr_t>(id)); }
    static uint32_t Id(NativeHandle handle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)); }

    std::map<uint32_t, std::optional<uint32_t>> exitStatus_;
};

}  // namespace qvsky::platform
