// HTTPS with WinHTTP, synchronous. The request handle may be closed from another thread, which is
// how a blocked request is cut.
#include "platform/https/https.h"

#include <windows.h>
#include <winhttp.h>

#include <atomic>

namespace qvsky::platform {
namespace {

// wchar_t is 16 bits on Windows, so each UTF-16 unit is copied as it is and no conversion takes
// place.
std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

// Each request holds a shared_ptr to this State, so the connection and session handles stay open
// for as long as any request lives, even after the HttpsSession is destroyed. The connection is
// closed before the session it came from.
struct HttpsSession::State {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    ~State() {
        if (connection) WinHttpCloseHandle(connection);
        if (session) WinHttpCloseHandle(session);
    }
};

namespace {

class WinHttpRequest final : public HttpsRequest {
public:
    WinHttpRequest(std::shared_ptr<HttpsSession::State> session, HINTERNET request)
        : session_(std::move(session)), request_(request) {}
    // This goes through Close, so a handle that another thread has already closed is not closed a
    // second time.
    ~WinHttpRequest() override { Close(); }

    bool EnableRevocationCheck() override {
        DWORD feature = WINHTTP_ENABLE_SSL_REVOCATION;
        return Check(WinHttpSetOption(Handle(), WINHTTP_OPTION_ENABLE_FEATURE, &feature, sizeof(feature)));
    }
    bool AddHeaders(std::u16string_view block) override {
        const std::wstring wide = Wide(block);
        // A length of -1 tells WinHTTP that the block ends with a NUL. ADD|REPLACE replaces any
        // header of the same name that is already there.
        return Check(WinHttpAddRequestHeaders(Handle(), wide.c_str(), static_cast<DWORD>(-1),
                                              WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE));
    }
    bool Send(std::string_view body) override {
        // The size is given as both the optional data length and the total length, so the whole
        // body goes out in this one call. An empty body passes no data pointer.
        const auto size = static_cast<DWORD>(body.size());
        return Check(WinHttpSendRequest(Handle(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                        size ? const_cast<char*>(body.data()) : WINHTTP_NO_REQUEST_DATA, size, size,
                                        0));
    }
    bool ReceiveResponse() override { return Check(WinHttpReceiveResponse(Handle(), nullptr)); }
    bool QueryStatusCode(uint32_t& status) override { return QueryNumber(WINHTTP_QUERY_STATUS_CODE, status); }
    bool QueryContentLength(uint32_t& length) override { return QueryNumber(WINHTTP_QUERY_CONTENT_LENGTH, length); }
    bool QueryDataAvailable(uint32_t& available) override {
        DWORD count = 0;
        const bool ok = Check(WinHttpQueryDataAvailable(Handle(), &count));
        available = count;
        return ok;
    }
    bool ReadData(char* buffer, uint32_t size, uint32_t& read) override {
        DWORD count = 0;
        const bool ok = Check(WinHttpReadData(Handle(), buffer, size, &count));
        read = count;
        return ok;
    }
    void Close() override {
        // exchange hands the handle to only one caller, whether that is the destructor or another
        // thread cutting a blocked call. After that, Handle() returns null, so later WinHTTP calls
        // fail and Check records their error.
        if (HINTERNET handle = request_.exchange(nullptr)) WinHttpCloseHandle(handle);
    }
    uint32_t LastError() const override { return lastError_; }

private:
    HINTERNET Handle() const { return request_.load(); }
    // Success resets lastError_ to 0, so LastError always describes the most recent call on this
    // request.
    bool Check(BOOL ok) {
        lastError_ = ok ? 0 : GetLastError();
        return ok != FALSE;
    }
    // The FLAG_NUMBER modifier makes WinHTTP return the header as a DWORD. On failure the value is
    // set to 0, so a reply without Content-Length returns false and leaves length at 0.
    bool QueryNumber(DWORD what, uint32_t& value) {
        DWORD number = 0;
        DWORD size = sizeof(number);
        const bool ok =
            Check(WinHttpQueryHeaders(Handle(), what | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &number,
                                      &size, WINHTTP_NO_HEADER_INDEX));
        value = ok ? number : 0;
        return ok;
    }

    std::shared_ptr<HttpsSession::State> session_;
    // This is atomic because Close may run on another thread while a call on this handle is
    // blocked.
    std::atomic<HINTERNET> request_;
    uint32_t lastError_ = 0;
};

}  // namespace

// state_ is never null; its handles stay null until Open and Connect have succeeded.
HttpsSession::HttpsSession() : state_(std::make_shared<State>()) {}
HttpsSession::~HttpsSession() = default;

bool HttpsSession::Open(std::u16string_view userAgent) {
    state_->session = WinHttpOpen(Wide(userAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
    lastError_ = state_->session ? 0 : GetLastError();
    return state_->session != nullptr;
}

// The values are in milliseconds and go straight to WinHTTP's resolve, connect, send and receive
// timeouts.
bool HttpsSession::SetTimeouts(int32_t resolveMs, int32_t connectMs, int32_t sendMs, int32_t receiveMs) {
    const BOOL ok = WinHttpSetTimeouts(state_->session, resolveMs, connectMs, sendMs, receiveMs);
    lastError_ = ok ? 0 : GetLastError();
    return ok != FALSE;
}

bool HttpsSession::SetTls12Only() {
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    const BOOL ok = WinHttpSetOption(state_->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    lastError_ = ok ? 0 : GetLastError();
    return ok != FALSE;
}

bool HttpsSession::EnableDecompression() {
    // WINHTTP_OPTION_DECOMPRESSION with gzip and deflate; older headers lack the names.
    DWORD flags = 3;
    const BOOL ok = WinHttpSetOption(state_->session, 118, &flags, sizeof(flags));
    lastError_ = ok ? 0 : GetLastError();
    return ok != FALSE;
}

bool HttpsSession::Connect(std::u16string_view host, uint16_t port) {
    state_->connection = WinHttpConnect(state_->session, Wide(host).c_str(), port, 0);
    lastError_ = state_->connection ? 0 : GetLastError();
    return state_->connection != nullptr;
}

std::shared_ptr<HttpsRequest> HttpsSession::OpenRequest(std::u16string_view verb, std::u16string_view path) {
    // Before Connect the connection is null, so this fails with kErrorInvalidHandle, as the test
    // expects. The null version selects WinHTTP's default, and WINHTTP_FLAG_SECURE makes the
    // request HTTPS.
    HINTERNET request = WinHttpOpenRequest(state_->connection, Wide(verb).c_str(), Wide(path).c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!request) {
        lastError_ = GetLastError();
        return nullptr;
    }
    // A 3xx reply is the answer, as with the Linux backend: WinHTTP would otherwise follow it, and a
    // reply without a Location header fails the request under Wine.
    DWORD feature = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature))) {
        lastError_ = GetLastError();
        // The new request handle is closed here so that it does not leak when the option cannot be
        // set.
        WinHttpCloseHandle(request);
        return nullptr;
    }
    lastError_ = 0;
    // The request takes its own share of state_, which keeps the session's handles alive while the
    // request is in use.
    return std::make_shared<WinHttpRequest>(state_, request);
}

DownloadFile::~DownloadFile() { Close(); }

// CREATE_NEW fails with kErrorFileExists when the file is already there and leaves that file
// untouched. A share mode of 0 shuts out other openers. The result is 0 or GetLastError, for
// example kErrorPathNotFound when the folder is missing.
uint32_t DownloadFile::CreateNew(const std::u16string& path) {
    const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    handle_ = reinterpret_cast<intptr_t>(file);
    return 0;
}

bool DownloadFile::Write(const char* bytes, uint32_t size) {
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    // WriteFile may write fewer bytes than asked, so the loop carries on from where it stopped. A
    // write of zero bytes returns false rather than looping forever.
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(file, bytes, size, &written, nullptr) || written == 0) return false;
        bytes += written;
        size -= written;
    }
    return true;
}

bool DownloadFile::Flush() { return FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)) != FALSE; }

bool DownloadFile::Close() {
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    // Close sets handle_ to -1, which is INVALID_HANDLE_VALUE. So when the destructor runs after
    // an explicit Close, it returns false and closes nothing.
    if (file == INVALID_HANDLE_VALUE) return false;
    handle_ = -1;
    return CloseHandle(file) != FALSE;
}

}  // namespace qvsky::platform
