// The fake agent service: serves the control and event pipes as the service does (the service's own
// pipe servers and request dispatcher) from a FakeAgentState, journals every request it answered,
// and lets a test or a script change what it answers. Its raw mode serves the control pipe itself
// and writes scripted answers byte for byte (another request id or type, no answer, a part of a
// frame), which the service's server would never send.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contract/frame.h"
#include "contract/pipe_names.h"
#include "platform/pipe/pipe.h"
#include "service/core/pipes/control_pipe_server.h"
#include "service/core/pipes/event_pipe_server.h"
#include "tools/fake_agent_service/fake_agent_state.h"

namespace qvsky::tools {

namespace ipc = agent_contract::windows_ipc;

struct FakeAgentPipes {
    std::string control = agent_contract::kControlPipeName;
    std::string events = agent_contract::kEventPipeName;
};

// One request the fake answered (or, in raw mode, took in).
struct JournalEntry {
    ipc::AgentMessageType type{};
    uint32_t requestId = 0;
    std::vector<uint8_t> payload;
    std::string decoded;  // the payload as a reader would see it: "maxCount=1024", "deadline=-1"...
};

// A scripted answer to one message type. Served mode: the status and, when set, these payload bytes
// instead of the state's record. Raw mode also knows the kinds below.
struct ScriptedAnswer {
    enum class Kind { Answer, NoAnswer, Stall, Partial, OtherRequestId, OtherType };
    Kind kind = Kind::Answer;
    ipc::FrameStatus status = ipc::FrameStatus::Ok;
    std::optional<std::vector<uint8_t>> payload;
    uint32_t stallMs = 0;     // Stall: hold the connection this long, then close it unanswered
    size_t partialBytes = 0;  // Partial: write only this many bytes of the answer's header
};

class FakeAgentService {
public:
    explicit FakeAgentService(FakeAgentState state, FakeAgentPipes pipes = {});
    ~FakeAgentService();
    FakeAgentService(const FakeAgentService&) = delete;
    FakeAgentService& operator=(const FakeAgentService&) = delete;

    // Opens both pipes; false when a pipe name is taken.
    bool Open();
    // Publishes ServiceStopping, then closes both pipes.
    void StopService();
    void Close();

    void SetRawMode(bool raw);
    void Script(ipc::AgentMessageType type, ScriptedAnswer answer);
    void ClearScripts();

    // A block as the service reports one: at the head of both block lists, then its event.
    bool PublishBlock(agent_contract::BlockedConnectionRecord record);
    bool ReplaceStatus(const agent_contract::AgentStatus& status);
    bool ReplaceConfiguration(const agent_contract::AgentConfiguration& configuration);
    bool Publish(const agent_contract::AgentEvent& event);
    // Ends every subscriber's connection; the event pipe stays open for the next.
    void DropSubscribers();
    size_t SubscriberCount();

    std::vector<JournalEntry> Journal();
    void ClearJournal();
    // True once the journal holds count entries; false after timeoutMs or once the pipes close.
    bool WaitForJournal(size_t count, uint32_t timeoutMs);
    // Called with each journal entry as it is made (the program prints them).
    void OnJournal(std::function<void(const JournalEntry&)> listener);

    FakeAgentState State();

private:
    ipc::ControlResponse Answer(const ipc::FrameHeader& header, std::span<const uint8_t> payload);
    service::ControlRequestHandlers Handlers();
    void Record(const ipc::FrameHeader& header, std::span<const uint8_t> payload);
    std::optional<ScriptedAnswer> ScriptFor(ipc::AgentMessageType type);
    bool ApplyPause(int64_t deadline);
    void PublishSettings();
    void ServeRaw(std::unique_ptr<platform::PipeServerInstance> instance);
    void ServeRawConnection(platform::PipeServerInstance& pipe);
    void StartRaw();
    void StopRaw();

    const FakeAgentPipes pipes_;
    std::mutex mutex_;  // guards the state, the scripts, the journal and its listener
    FakeAgentState state_;
    std::map<ipc::AgentMessageType, ScriptedAnswer> scripts_;
    std::vector<JournalEntry> journal_;
    std::condition_variable journalGrew_;  // also woken when the pipes close
    bool closed_ = true;
    std::function<void(const JournalEntry&)> journalListener_;

    // Serialises Open, Close and the mode switch. Never taken by a control worker: Close waits for
    // the workers, which may be publishing.
    std::mutex lifecycleMutex_;
    bool open_ = false;
    bool raw_ = false;
    std::unique_ptr<service::AgentControlPipeServer> controlServer_;
    std::mutex eventMutex_;  // guards eventServer_; taken after lifecycleMutex_
    std::unique_ptr<service::AgentEventPipeServer> eventServer_;
    platform::PipeStopSignal rawStop_;
    std::thread rawThread_;
};

}  // namespace qvsky::tools
