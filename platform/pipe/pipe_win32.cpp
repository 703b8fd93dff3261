// Pipes as message-mode named pipes with overlapped I/O: every operation has its own event and
// private buffer and waits on it together with the stop signal; a time-out or a stop cancels the
// operation and waits up to 2000 ms for the cancellation, after which the buffer is left to it.
#include "platform/pipe/pipe.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <chrono>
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
// reads from. A context whose cancellation did not complete in time is deliberately leaked, since
// the kernel may still write into it.
struct IoContext {
    explicit IoContext(size_t size) : buffer(size) {
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~IoContext() {
        if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
    }
    IoContext(const IoContext&) = delete;
    IoContext& operator=(const IoContext&) = delete;

    OVERLAPPED overlapped{};
    std::vector<uint8_t> buffer;
};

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
                context.release();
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
    const BOOL started = ReadFile(pipe, context->buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                                  &context->overlapped);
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
    const BOOL started = WriteFile(pipe, context->buffer.data(), static_cast<DWORD>(bytes.size()), nullptr,
                                   &context->overlapped);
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
    // to do so.
    void Disconnect(uint32_t drainMs, const PipeStopSignal* stop) override {
        if (duplex_ && drainMs > 0) {
            uint8_t byte = 0;
            ReadPipe(pipe_, std::span(&byte, 1), drainMs, stop);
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
        if (AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                     0, 0, 0, &administrators)) {
            if (!CheckTokenMembership(token, administrators, &member)) member = FALSE;
            FreeSid(administrators);
        }
        CloseHandle(token);
        return member != FALSE;
    }

private:
    bool duplex_;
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
    const HANDLE pipe = CreateNamedPipeW(PipePath(settings.name).c_str(), openMode,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                         settings.bufferSize, settings.bufferSize, 0, PipeSecurity());
    if (pipe == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return nullptr;
    }
    error = 0;
    return std::make_unique<ServerInstance>(pipe, duplex);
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
