// A scripted system for tests of the desktop's start-up logic: the instance mutex, the session,
// processes to wait for, and the answers of the calls Wine cannot show. Handles are counted so a
// test can see that none is left open.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/desktop_system/desktop_system.h"
#include "platform/win_error.h"

namespace qvsky::platform {

class FakeDesktopSystem final : public IDesktopSystem {
public:
    // The instance mutex: names with an open handle exist; a create fails with `mutexError`.
    uint32_t mutexError = 0;
    // Open handles per name: each create adds one and each CloseObject of that handle takes one
    // away, so `existed` is true while the count is above 0. A closed name stays in the map at 0.
    std::map<std::string, int> openMutexes;

    // The session.
    uint32_t sessionError = 0;
    uint32_t sessionId = 1;
    uint32_t serverNameError = 0;

    // Processes by id: what their open and their wait answer. A missing id is gone (87).
    struct Process {
        uint32_t openError = 0;
        // By default a wait answers that the process exited with code 0.
        ProcessWait wait{ProcessWaitOutcome::Exited, 0};
    };
    std::map<uint32_t, Process> processes;
    // The timeout of each WaitForProcess call in order, recorded even when the handle is unknown.
    std::vector<uint32_t> waitTimeouts;

    // The other calls' answers and what they were asked.
    std::map<intptr_t, uint32_t> socketPeers;
    bool allowForegroundResult = true;
    std::vector<uint32_t> foregroundGrants;
    int32_t restartStatus = 0;
    struct Registration {
        std::string commandLine;
        uint32_t flags;
    };
    std::vector<Registration> registrations;
    bool administrator = false;
    uint32_t elevatedStartError = 0;
    struct Start {
        std::string program;
        std::string parameters;
    };
    std::vector<Start> elevatedStarts;

    // Counts handles from mutex creates, process opens and elevated starts that have not yet been
    // closed.
    int OpenHandles() const { return static_cast<int>(handles_.size()); }

    NativeHandle CreateInstanceMutex(std::string_view name, bool& existed, uint32_t& error) override {
        error = mutexError;
        if (error != 0) return nullptr;
        // A name seen for the first time gets an entry at 0, so its first creator sees existed
        // false.
        int& count = openMutexes[std::string(name)];
        existed = count > 0;
        ++count;
        return NewHandle(std::string(name));
    }

    uint32_t CurrentSessionId(uint32_t& id) override {
        // On a scripted error, `id` is left as the caller had it.
        if (sessionError == 0) id = sessionId;
        return sessionError;
    }

    uint32_t LocalServerName(std::string_view name, std::string& serverName) override {
        if (serverNameError == 0) serverName = std::string(name);
        return serverNameError;
    }

    NativeHandle OpenProcessForWait(uint32_t processId, uint32_t& error) override {
        const auto found = processes.find(processId);
        error = found == processes.end() ? kErrorInvalidParameter : found->second.openError;
        if (error != 0) return nullptr;
        // Each open gives a new handle that remembers the id, so the same process may be opened
        // more than once.
        return NewHandle("process " + std::to_string(processId), processId);
    }

    ProcessWait WaitForProcess(NativeHandle process, uint32_t timeoutMs) override {
        waitTimeouts.push_back(timeoutMs);
        const auto handle = handles_.find(process);
        if (handle == handles_.end()) return {ProcessWaitOutcome::Failed, kErrorInvalidHandle};
        // The process is looked up again by the id kept in the handle; if the test removed it
        // since, operator[] adds a default entry and the wait answers Exited.
        return processes[handle->second.processId].wait;
    }

    std::optional<uint32_t> LocalSocketPeerProcessId(intptr_t descriptor) override {
        const auto found = socketPeers.find(descriptor);
        if (found == socketPeers.end()) return std::nullopt;
        return found->second;
    }

    bool AllowForeground(uint32_t processId) override {
        foregroundGrants.push_back(processId);
        return allowForegroundResult;
    }

    int32_t RegisterRestart(std::string_view commandLine, uint32_t flags) override {
        registrations.push_back({std::string(commandLine), flags});
        return restartStatus;
    }

    bool IsAdministrator() override { return administrator; }

    NativeHandle StartElevated(const std::string& program, const std::string& parameters, uint32_t& error) override {
        elevatedStarts.push_back({program, parameters});
        error = elevatedStartError;
        // The start is recorded whether or not it is scripted to fail.
        return error == 0 ? NewHandle("elevated " + program) : nullptr;
    }

    void CloseObject(NativeHandle handle) override {
        const auto found = handles_.find(handle);
        // An unknown or already closed handle is ignored, so closing twice takes a mutex's count
        // down only once.
        if (found == handles_.end()) return;
        // A handle's text is a mutex name for mutexes, or starts with "process " or "elevated "
        // otherwise; those touch a count only if a mutex bears the same text.
        const auto mutex = openMutexes.find(found->second.what);
        if (mutex != openMutexes.end()) --mutex->second;
        handles_.erase(found);
    }

private:
    struct Handle {
        std::string what;
        uint32_t processId = 0;
    };

    NativeHandle NewHandle(std::string what, uint32_t processId = 0) {
        // Handles are 4, 8, 12 and on, so none is null and none is handed out twice by one fake.
        NativeHandle handle = reinterpret_cast<NativeHandle>(static_cast<intptr_t>(++lastHandle_ * 4));
        handles_[handle] = {std::move(what), processId};
        return handle;
    }

    intptr_t lastHandle_ = 0;
    std::map<NativeHandle, Handle> handles_;
};

}  // namespace qvsky::platform
