// Pipes as message-mode named pipes with overlapped I/O: every operation has its own event and
// private buffer and waits on it together with the stop signal; a time-out or a stop cancels the
// operation and waits up to 2000 ms for the cancellation, after which the buffer is left to it, kept
// allocated and reachable.
#include "platform/pipe/pipe.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// Interactive users get read, write-data and write-attributes (for the client's read-mode change),
// but not append-data, which on a pipe is the right to create instances: GENERIC_WRITE would hold
// it. Protected, so nothing is inherited.
constexpr wchar_t kPipeSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012018b;;;IU)";

std::wstring PipePath(std::string_view name) { return L"\\\\.\\pipe\\" + ToWide(name); }

// Built once; a descriptor that cannot be built leaves the instances the default security.
SECURITY_ATTRIBUTES* PipeSecurity() {
    static SECURITY_ATTRIBUTES attributes{};
    static SECURITY_ATTRIBUTES* const built = [] {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
            return static_cast<SECURITY_ATTRIBUTES*>(nullptr);
        }
        attributes.nLength = sizeof(attributes);
        attributes.lpSecurityDescriptor = descriptor;
        attributes.bInheritHandle = FALSE;
        return &attributes;
    }();
    return built;
}

// The cancelled operation gets this long to give up its buffer; after that the context is left to it.
constexpr DWORD kCancelPatienceMs = 2000;

// One overlapped operation: its OVERLAPPED, event and a private buffer the system writes into or
// reads from. A context whose cancellation did not complete in time is kept for the rest of the
// process, since the kernel may still write into it.
struct IoContext {
    explicit IoContext(size_t size) : buffer(size) { overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~IoContext() {
        if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
    }
    IoContext(const IoContext&) = delete;
    IoContext& operator=(const IoContext&) = delete;

    OVERLAPPED overlapped{};
    std::vector<uint8_t> buffer;
};

// Keeps a context the system may still write into allocated, and reachable (a leak checker sees
// it held, not lost), until the process ends.
void KeepForTheSystem(std::unique_ptr<IoContext> context) {
    static std::mutex mutex;
    static auto* const kept = new std::vector<std::unique_ptr<IoContext>>();
    const std::lock_guard lock(mutex);
    kept->push_back(std::move(context));
}

// Finishes the operation that `started` began on context. Error 0 on success. Releases the context
// unless a cancellation did not complete in time.
PipeIoResult FinishOverlapped(HANDLE pipe, std::unique_ptr<IoContext>& context, BOOL started, DWORD timeoutMs,
                              const PipeStopSignal* stop) {
    OVERLAPPED& overlapped = context->overlapped;
    DWORD bytes = 0;
    if (!started) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            GetOverlappedResult(pipe, &overlapped, &bytes, FALSE);
            return {error, error == ERROR_MORE_DATA ? bytes : 0};
        }
        const HANDLE waits[2] = {overlapped.hEvent, stop != nullptr ? static_cast<HANDLE>(stop->Native()) : nullptr};
        const DWORD woken = WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, timeoutMs);
        if (woken != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &overlapped);
            if (WaitForSingleObject(overlapped.hEvent, kCancelPatienceMs) != WAIT_OBJECT_0) {
                KeepForTheSystem(std::move(context));
                return {woken == WAIT_OBJECT_0 + 1 ? kErrorOperationAborted : kErrorTimeout, 0};
            }
            // The operation may have finished before the cancel reached it: then it counts.
            if (GetOverlappedResult(pipe, &overlapped, &bytes, FALSE)) return {0, bytes};
            return {woken == WAIT_OBJECT_0 + 1 ? kErrorOperationAborted : kErrorTimeout, 0};
        }
    }
    if (!GetOverlappedResult(pipe, &overlapped, &bytes, FALSE)) {
        const DWORD error = GetLastError();
        return {error, error == ERROR_MORE_DATA ? bytes : 0};
    }
    return {0, bytes};
}

PipeIoResult ReadPipe(HANDLE pipe, std::span<uint8_t> buffer, uint32_t timeoutMs, const PipeStopSignal* stop) {
    auto context = std::make_unique<IoContext>(buffer.size());
    if (context->overlapped.hEvent == nullptr) return {GetLastError(), 0};
    const BOOL started =
        ReadFile(pipe, context->buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &context->overlapped);
    const PipeIoResult result = FinishOverlapped(pipe, context, started, timeoutMs, stop);
    if (context && result.bytes > 0) {
        std::copy_n(context->buffer.begin(), std::min(result.bytes, buffer.size()), buffer.begin());
    }
    return result;
}

PipeIoResult WritePipe(HANDLE pipe, std::span<const uint8_t> bytes, uint32_t timeoutMs, const PipeStopSignal* stop) {
    auto context = std::make_unique<IoContext>(bytes.size());
    if (context->overlapped.hEvent == nullptr) return {GetLastError(), 0};
    std::copy(bytes.begin(), bytes.end(), context->buffer.begin());
    const BOOL started =
        WriteFile(pipe, context->buffer.data(), static_cast<DWORD>(bytes.size()), nullptr, &context->overlapped);
    return FinishOverlapped(pipe, context, started, timeoutMs, stop);
}

// The reads and writes of one pipe handle, shared by a client's connection and a server's instance.
// Destroying it closes the handle: a plain close, unlike DisconnectNamedPipe, leaves the peer what it
// has not read yet (a last event before the service stops).
template <class Interface>
class PipeHandleConnection : public Interface {
public:
    explicit PipeHandleConnection(HANDLE pipe) : pipe_(pipe) {}
    ~PipeHandleConnection() override { CloseHandle(pipe_); }

    PipeIoResult Read(std::span<uint8_t> buffer, uint32_t timeoutMs, const PipeStopSignal* stop) override {
        return ReadPipe(pipe_, buffer, timeoutMs, stop);
    }
    PipeIoResult Write(std::span<const uint8_t> bytes, uint32_t timeoutMs, const PipeStopSignal* stop) override {
        return WritePipe(pipe_, bytes, timeoutMs, stop);
    }

protected:
    HANDLE pipe_;
};

class ClientConnection final : public PipeHandleConnection<PipeConnection> {
public:
    using PipeHandleConnection::PipeHandleConnection;

    std::optional<uint32_t> PeerProcessId() override {
        ULONG id = 0;
        if (!GetNamedPipeServerProcessId(pipe_, &id)) return std::nullopt;
        return static_cast<uint32_t>(id);
    }
};

class ServerInstance final : public PipeHandleConnection<PipeServerInstance> {
public:
    ServerInstance(HANDLE pipe, bool duplex) : PipeHandleConnection(pipe), duplex_(duplex) {}
    HANDLE Handle() const { return pipe_; }
    std::optional<uint32_t> PeerProcessId() override {
        ULONG id = 0;
        if (!GetNamedPipeClientProcessId(pipe_, &id)) return std::nullopt;
        return static_cast<uint32_t>(id);
    }

    uint32_t WaitForClient(const PipeStopSignal* stop) override {
        auto context = std::make_unique<IoContext>(0);
        if (context->overlapped.hEvent == nullptr) return GetLastError();
        if (ConnectNamedPipe(pipe_, &context->overlapped)) return 0;
        if (GetLastError() == ERROR_PIPE_CONNECTED) return 0;
        return FinishOverlapped(pipe_, context, FALSE, INFINITE, stop).error;
    }

    // DisconnectNamedPipe throws away what the client has not read yet. FlushFileBuffers would wait
    // for it without limit; instead the client, which closes after reading its answer, gets drainMs
    // to do so. What it still sends meanwhile (a payload that was refused unread) is read and
    // dropped: a read that ends on data instead of the close would disconnect at once.
    void Disconnect(uint32_t drainMs, const PipeStopSignal* stop) override {
        if (duplex_ && drainMs > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainMs);
            std::vector<uint8_t> scratch(4096);
            for (;;) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
                if (left <= 0) break;
                const PipeIoResult result = ReadPipe(pipe_, scratch, static_cast<uint32_t>(left), stop);
                if (!result.Ok() && result.error != ERROR_MORE_DATA) break;
            }
        }
        DisconnectNamedPipe(pipe_);
    }

    std::optional<uint32_t> PeerSessionId() override {
        ULONG session = 0;
        if (!GetNamedPipeClientSessionId(pipe_, &session)) return std::nullopt;
        return static_cast<uint32_t>(session);
    }

    bool PeerIsAdministrator() override {
        if (!ImpersonateNamedPipeClient(pipe_)) return false;
        HANDLE token = nullptr;
        const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
        if (!RevertToSelf()) {
            // Going on as the client would hand it the service's rights.
            TerminateProcess(GetCurrentProcess(), ERROR_ACCESS_DENIED);
        }
        if (!opened) return false;
        SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
        PSID administrators = nullptr;
        BOOL member = FALSE;
        if (AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                     0, 0, &administrators)) {
            if (!CheckTokenMembership(token, administrators, &member)) member = FALSE;
            FreeSid(administrators);
        }
        CloseHandle(token);
        return member != FALSE;
    }

private:
    bool duplex_;
};

// One wait takes at most this many handles, the stop signal among them.
constexpr size_t kMaxWaitHandles = MAXIMUM_WAIT_OBJECTS;

class Reception final : public PipeReception {
public:
    Reception(PipeServerSettings settings, size_t listening) : settings_(std::move(settings)), listening_(listening) {}
    ~Reception() override {
        while (!slots_.empty()) Close(slots_.begin()->first);
    }

    // The first instance is made here, so that a taken name fails the creation.
    bool Listen(uint32_t& error) {
        if (wake_.Native() == nullptr) {
            error = ERROR_NO_SYSTEM_RESOURCES;
            return false;
        }
        std::unique_ptr<PipeServerInstance> first = CreatePipeInstance(settings_, error);
        if (!first) return false;
        settings_.firstInstance = false;
        AddListening(std::unique_ptr<ServerInstance>(static_cast<ServerInstance*>(first.release())));
        return true;
    }

    std::vector<Event> Wait(uint32_t timeoutMs, const PipeStopSignal* stop) override {
        Replenish();
        std::vector<Event> events;
        events.swap(ready_);
        if (!events.empty()) return events;
        std::vector<HANDLE> handles;
        if (stop != nullptr) handles.push_back(static_cast<HANDLE>(stop->Native()));
        const DWORD wakeIndex = WAIT_OBJECT_0 + static_cast<DWORD>(handles.size());
        handles.push_back(static_cast<HANDLE>(wake_.Native()));
        // Past the limit of one wait, later connections wait for a later round: each round starts
        // one slot further, so none waits for ever.
        std::vector<uint64_t> pending;
        for (const auto& [id, slot] : slots_) {
            if (slot.io) pending.push_back(id);
        }
        if (!pending.empty()) {
            std::rotate(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(round_++ % pending.size()),
                        pending.end());
        }
        for (const uint64_t id : pending) {
            if (handles.size() == kMaxWaitHandles) break;
            handles.push_back(slots_.at(id).io->overlapped.hEvent);
        }
        const DWORD woken =
            WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeoutMs);
        if (woken == WAIT_TIMEOUT || woken == WAIT_FAILED || (stop != nullptr && woken == WAIT_OBJECT_0)) return events;
        // Reset before the caller looks at what the waker left for it, so that no wake is lost.
        if (woken == wakeIndex) wake_.Reset();
        for (const uint64_t id : pending) {
            Slot& slot = slots_.at(id);
            if (slot.io && WaitForSingleObject(slot.io->overlapped.hEvent, 0) == WAIT_OBJECT_0) Complete(id, events);
        }
        return events;
    }

    void Read(uint64_t connection, size_t maxBytes) override {
        Slot& slot = slots_.at(connection);
        slot.io = std::make_unique<IoContext>(maxBytes);
        if (slot.io->overlapped.hEvent == nullptr) {
            slot.io.reset();
            ready_.push_back({EventKind::Failed, connection, {}, GetLastError()});
            return;
        }
        // Finished at once or later, the event is set either way and Wait collects the result.
        if (!ReadFile(slot.instance->Handle(), slot.io->buffer.data(), static_cast<DWORD>(maxBytes), nullptr,
                      &slot.io->overlapped)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
                slot.io.reset();
                ready_.push_back({EventKind::Failed, connection, {}, error});
                return;
            }
        }
        slot.reading = true;
    }

    PipeServerInstance& Connection(uint64_t connection) override { return *slots_.at(connection).instance; }

    std::unique_ptr<PipeServerInstance> Release(uint64_t connection) override {
        const auto found = slots_.find(connection);
        if (found == slots_.end() || found->second.io) return nullptr;
        std::unique_ptr<PipeServerInstance> instance = std::move(found->second.instance);
        slots_.erase(found);
        return instance;
    }

    void Close(uint64_t connection) override {
        const auto found = slots_.find(connection);
        if (found == slots_.end()) return;
        Slot& slot = found->second;
        if (slot.io) {
            CancelIoEx(slot.instance->Handle(), &slot.io->overlapped);
            // The system may still write into a context whose cancellation did not finish.
            if (WaitForSingleObject(slot.io->overlapped.hEvent, kCancelPatienceMs) != WAIT_OBJECT_0) {
                KeepForTheSystem(std::move(slot.io));
            }
        }
        slots_.erase(found);
    }

    void TakeBack(uint64_t connection, std::unique_ptr<PipeServerInstance> instance) override {
        // Only what Release gave out comes back, so it is one of ours.
        slots_[connection].instance.reset(static_cast<ServerInstance*>(instance.release()));
    }

    void Wake() override { wake_.Set(); }

    // The disconnect throws away what the client has not read, and ends a read under way, which
    // the close then finds finished.
    bool Disconnect(uint64_t connection) override {
        const auto found = slots_.find(connection);
        if (found != slots_.end()) DisconnectNamedPipe(found->second.instance->Handle());
        Close(connection);
        return true;
    }

private:
    struct Slot {
        std::unique_ptr<ServerInstance> instance;
        std::unique_ptr<IoContext> io;  // the connect or read under way
        bool reading = false;           // io is a read, not a connect
    };

    void AddListening(std::unique_ptr<ServerInstance> instance) {
        const uint64_t id = nextId_++;
        Slot& slot = slots_[id];
        slot.instance = std::move(instance);
        slot.io = std::make_unique<IoContext>(0);
        if (slot.io->overlapped.hEvent == nullptr) {
            slots_.erase(id);
            return;
        }
        if (ConnectNamedPipe(slot.instance->Handle(), &slot.io->overlapped)) return;
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) return;
        slot.io.reset();
        if (error == ERROR_PIPE_CONNECTED) {
            ready_.push_back({EventKind::Connected, id, {}, 0});
        } else {
            slots_.erase(id);
        }
    }

    size_t ListeningCount() const {
        size_t count = 0;
        for (const auto& [id, slot] : slots_) count += slot.io && !slot.reading ? 1 : 0;
        return count;
    }

    // Keeps the instances that wait for clients at their number, so the name never lapses.
    void Replenish() {
        for (size_t count = ListeningCount(); count < listening_; ++count) {
            uint32_t error = 0;
            std::unique_ptr<PipeServerInstance> instance = CreatePipeInstance(settings_, error);
            if (!instance) return;
            AddListening(std::unique_ptr<ServerInstance>(static_cast<ServerInstance*>(instance.release())));
        }
    }

    void Complete(uint64_t id, std::vector<Event>& events) {
        Slot& slot = slots_.at(id);
        DWORD bytes = 0;
        const bool done = GetOverlappedResult(slot.instance->Handle(), &slot.io->overlapped, &bytes, FALSE) != FALSE;
        const DWORD error = done ? 0 : GetLastError();
        std::unique_ptr<IoContext> io = std::move(slot.io);
        if (!slot.reading) {
            if (done || error == ERROR_PIPE_CONNECTED) {
                events.push_back({EventKind::Connected, id, {}, 0});
            } else {
                slots_.erase(id);  // a failed connect: Replenish makes a fresh instance
            }
            return;
        }
        slot.reading = false;
        if (done) {
            io->buffer.resize(bytes);
            events.push_back({EventKind::Message, id, std::move(io->buffer), 0});
        } else {
            events.push_back({EventKind::Failed, id, {}, error == ERROR_MORE_DATA ? kErrorMoreData : error});
        }
    }

    PipeServerSettings settings_;
    size_t listening_;
    PipeStopSignal wake_;
    uint64_t nextId_ = 1;
    uint64_t round_ = 0;
    std::map<uint64_t, Slot> slots_;
    std::vector<Event> ready_;  // found while starting an operation, handed out by the next Wait
};

}  // namespace

PipeStopSignal::PipeStopSignal() : native_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

PipeStopSignal::~PipeStopSignal() {
    if (native_ != nullptr) CloseHandle(native_);
}

void PipeStopSignal::Set() { SetEvent(native_); }

void PipeStopSignal::Reset() { ResetEvent(native_); }

bool PipeStopSignal::IsSet() const { return Wait(0); }

bool PipeStopSignal::Wait(uint32_t timeoutMs) const { return WaitForSingleObject(native_, timeoutMs) == WAIT_OBJECT_0; }

std::unique_ptr<PipeServerInstance> CreatePipeInstance(const PipeServerSettings& settings, uint32_t& error) {
    const bool duplex = settings.direction == PipeDirection::Duplex;
    DWORD openMode = (duplex ? PIPE_ACCESS_DUPLEX : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED;
    if (settings.firstInstance) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    const HANDLE pipe = CreateNamedPipeW(
        PipePath(settings.name).c_str(), openMode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
        PIPE_UNLIMITED_INSTANCES, settings.bufferSize, settings.bufferSize, 0, PipeSecurity());
    if (pipe == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return nullptr;
    }
    error = 0;
    return std::make_unique<ServerInstance>(pipe, duplex);
}

std::unique_ptr<PipeReception> CreatePipeReception(const PipeServerSettings& settings, size_t listening,
                                                   uint32_t& error) {
    auto reception = std::make_unique<Reception>(settings, std::max<size_t>(listening, 1));
    if (!reception->Listen(error)) return nullptr;
    error = 0;
    return reception;
}

std::unique_ptr<PipeConnection> ConnectToPipe(std::string_view name, PipeDirection serverDirection, uint32_t waitMs,
                                              uint32_t& error) {
    const std::wstring path = PipePath(name);
    // A reader of an outbound pipe still needs write-attributes to choose the message read mode.
    const DWORD access = serverDirection == PipeDirection::Duplex ? (GENERIC_READ | GENERIC_WRITE)
                                                                  : (GENERIC_READ | FILE_WRITE_ATTRIBUTES);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const HANDLE pipe = CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
                error = GetLastError();
                CloseHandle(pipe);
                return nullptr;
            }
            error = 0;
            return std::make_unique<ClientConnection>(pipe);
        }
        error = GetLastError();
        if (error != ERROR_PIPE_BUSY) return nullptr;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A wait of 0 would mean the pipe's default time-out.
        if (left.count() <= 0) {
            error = kErrorSemTimeout;
            return nullptr;
        }
        if (!WaitNamedPipeW(path.c_str(), static_cast<DWORD>(left.count()))) {
            error = GetLastError();
            if (error != ERROR_PIPE_BUSY) return nullptr;
        }
    }
}

}  // namespace qvsky::platform
