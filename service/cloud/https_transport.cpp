// The request life of the three operations: session options, a registered request, headers, send
// and receive, status, then the body into memory or into a new file. Each step's failure names it.
#include "service/cloud/https_transport.h"

#include <memory>
#include <thread>
#include <vector>

#include "platform/file/file.h"
#include "platform/https/https.h"
#include "platform/text/text.h"
#include "service/cloud/https_request_registry.h"
#include "service/common/program_version.h"

namespace qvsky::service {
namespace {

// Upper bound for one ReadData call in both body readers. A 300000-byte body therefore takes at
// least five reads, since four reads reach at most 262144 bytes.
constexpr uint32_t kReadChunk = 65536;

// The registered request of one operation, released on every path.
class ScopedRegisteredRequest {
public:
    explicit ScopedRegisteredRequest(std::shared_ptr<RegisteredRequestState> state) : state_(std::move(state)) {}
    ~ScopedRegisteredRequest() { ReleaseRegisteredRequest(state_); }
    ScopedRegisteredRequest(const ScopedRegisteredRequest&) = delete;
    ScopedRegisteredRequest& operator=(const ScopedRegisteredRequest&) = delete;

private:
    std::shared_ptr<RegisteredRequestState> state_;
};

// Applies the four time-outs and the TLS 1.2 restriction to the open session before Connect. The
// first of these two steps that fails names itself in errorText.
bool ConfigureHttpRequest(platform::HttpsSession& session, const HttpTimeouts& timeouts, std::string& errorText) {
    if (!session.SetTimeouts(timeouts.resolve, timeouts.connect, timeouts.send, timeouts.receive)) {
        errorText = "WinHttpSetTimeouts";
        return false;
    }
    if (!session.SetTls12Only()) {
        errorText = "WinHttpSetOption(TLS1.2)";
        return false;
    }
    // Its result is ignored, so a stack without decompression support does not fail the request.
    session.EnableDecompression();  // optional: some stacks refuse it, and replies are read either way
    return true;
}

// Re-fetches the handle rather than taking it as a parameter. If a cancel has already taken the
// handle out of the state, this step fails under its own name instead of touching a closed handle.
bool EnableSslRevocation(const std::shared_ptr<RegisteredRequestState>& state, std::string& errorText) {
    auto request = GetRequestHandle(state);
    if (!request || !request->EnableRevocationCheck()) {
        errorText = "WinHttpSetOption(SSL revocation)";
        return false;
    }
    return true;
}

// Joins the headers in list order, one "Name: value\r\n" line each, converted to UTF-16. An empty
// list gives an empty block, and OpenAndExchange then skips AddHeaders.
std::u16string BuildHeaderBlock(const HttpHeaderList& headers) {
    std::u16string block;
    for (const auto& [name, value] : headers) block += Utf8ToWide(name) + u": " + Utf8ToWide(value) + u"\r\n";
    return block;
}

bool QueryStatusCode(const std::shared_ptr<RegisteredRequestState>& state, uint32_t& status, std::string& errorText) {
    auto request = GetRequestHandle(state);
    if (!request || !request->QueryStatusCode(status)) {
        errorText = "WinHttpQueryHeaders(status)";
        return false;
    }
    return true;
}

// Appends the body in chunks until the stack reports no more data. It clears body and errorText
// first, so a failure leaves no partial body from an earlier call.
bool ReadResponseBody(const std::shared_ptr<platform::HttpsRequest>& request, uint32_t limit, std::string& body,
                      std::string& errorText) {
    body.clear();
    errorText.clear();
    if (limit == 0) {
        errorText = "response byte limit is zero";
        return false;
    }
    std::vector<char> buffer(kReadChunk);
    for (;;) {
        uint32_t available = 0;
        if (!request || !request->QueryDataAvailable(available)) {
            errorText = "WinHttpQueryDataAvailable";
            return false;
        }
        if (available == 0) return true;
        // Checks what is announced as available against the room left, before reading. With a
        // limit of 1000, a 1000-byte body passes and the next query reports 0. A 1001-byte body
        // fails once its announced bytes exceed the room left. The first test also guards the
        // subtraction from wrapping.
        if (body.size() > limit || available > limit - body.size()) {
            errorText = "response exceeds byte limit";
            return false;
        }
        std::fill(buffer.begin(), buffer.end(), '\0');
        uint32_t read = 0;
        if (!request->ReadData(buffer.data(), std::min(available, kReadChunk), read)) {
            errorText = "WinHttpReadData";
            return false;
        }
        // Here a zero-byte read ends the body as success. The download loop treats a zero-byte
        // read as a failure instead.
        if (read == 0) return true;
        body.append(buffer.data(), read);
    }
}

// Opens the session, connects, opens and registers the request, sends it with its headers and
// body and reads the response status: a registered request whose status was read, or false.
bool OpenAndExchange(platform::HttpsSession& session, const HttpsRequestParameters& request, const std::u16string& verb,
                     const std::string& body, std::shared_ptr<RegisteredRequestState>& registered, uint32_t& status,
                     std::string& errorText) {
    if (!session.Open(Utf8ToWide(ProgramUserAgent()))) {
        errorText = "WinHttpOpen";
        return false;
    }
    if (!ConfigureHttpRequest(session, request.timeouts, errorText)) return false;
    if (!session.Connect(request.host, request.port)) {
        errorText = "WinHttpConnect";
        return false;
    }
    // Every step after this one fetches the handle again through the registry. A concurrent
    // CancelAllHttpRequests therefore makes the next step fail with that step's name.
    auto opened = session.OpenRequest(verb, request.path);
    if (!opened) {
        errorText = "WinHttpOpenRequest";
        return false;
    }
    registered = RegisterHttpRequest(std::move(opened));
    // The refusal reuses the open-request step text, which is what callers see for any request
    // started during the stop.
    if (!registered) {
        // Refused by the stop's cancel: nothing is sent.
        errorText = "WinHttpOpenRequest";
        return false;
    }
    if (!EnableSslRevocation(registered, errorText)) return false;
    const std::u16string block = BuildHeaderBlock(request.headers);
    if (!block.empty()) {
        auto handle = GetRequestHandle(registered);
        if (!handle || !handle->AddHeaders(block)) {
            errorText = "WinHttpAddRequestHeaders";
            return false;
        }
    }
    {
        auto handle = GetRequestHandle(registered);
        if (!handle || !handle->Send(body)) {
            // Send and receive share one text. A closed port, a name that does not resolve and a
            // certificate mismatch all surface here, before any status exists.
            errorText = "WinHttpSend/Receive";
            return false;
        }
    }
    {
        auto handle = GetRequestHandle(registered);
        if (!handle || !handle->ReceiveResponse()) {
            errorText = "WinHttpSend/Receive";
            return false;
        }
    }
    return QueryStatusCode(registered, status, errorText);
}

bool Exchange(const HttpsRequestParameters& request, const std::u16string& verb, const std::string& body,
              uint32_t byteLimit, HttpResponse& response, std::string& errorText) {
    // The response is reset, so on a failure before the status its statusCode stays 0 and its body
    // stays empty.
    response = HttpResponse{};
    errorText.clear();
    platform::HttpsSession session;
    std::shared_ptr<RegisteredRequestState> state;
    bool ok = OpenAndExchange(session, request, verb, body, state, response.statusCode, errorText);
    ScopedRegisteredRequest release(state);
    // The handle is fetched once for the whole body read. A null handle, or a cancel closing it
    // mid-read, fails inside ReadResponseBody as the data-available step.
    if (ok) ok = ReadResponseBody(GetRequestHandle(state), byteLimit, response.body, errorText);
    return ok;
}

}  // namespace

std::u16string Utf8ToWide(const std::string& text) { return platform::Utf8ToUtf16(text); }

bool HttpsGet(const HttpsRequestParameters& request, uint32_t byteLimit, HttpResponse& response,
              std::string& errorText) {
    return Exchange(request, u"GET", {}, byteLimit, response, errorText);
}

bool HttpsPost(const HttpsRequestParameters& request, const std::string& body, uint32_t byteLimit,
               HttpResponse& response, std::string& errorText) {
    return Exchange(request, u"POST", body, byteLimit, response, errorText);
}

bool HttpsDownloadToFile(const HttpsRequestParameters& request, uint64_t expectedSize, const std::u16string& targetPath,
                         uint32_t& statusCode, std::string& errorText) {
    statusCode = 0;
    errorText.clear();
    // Content-Length is read as a 32-bit value, so an expected size of 2^32 or more could never
    // match it. Zero is refused as well. Both checks come before any network work, leaving
    // statusCode at 0.
    if (expectedSize == 0 || expectedSize >= (uint64_t{1} << 32)) {
        errorText = "invalid expected response size";
        return false;
    }
    platform::HttpsSession session;
    std::shared_ptr<RegisteredRequestState> state;
    const bool exchanged = OpenAndExchange(session, request, u"GET", {}, state, statusCode, errorText);
    ScopedRegisteredRequest release(state);
    if (!exchanged) return false;
    // Only status 200 writes a file. Any other status returns true with no file created, and the
    // caller judges the status.
    if (statusCode != 200) return true;

    uint32_t contentLength = 0;
    {
        auto handle = GetRequestHandle(state);
        if (!handle || !handle->QueryContentLength(contentLength)) {
            errorText = "missing or invalid Content-Length";
            return false;
        }
    }
    // Checked before the file is created, so a mismatch such as 1000 against 999 leaves nothing on
    // disk.
    if (contentLength != expectedSize) {
        errorText = "Content-Length does not match manifest";
        return false;
    }
    platform::DownloadFile file;
    // CreateNew fails when the target already exists. The function then returns before the delete
    // at the end, so an existing file is kept untouched.
    if (file.CreateNew(targetPath) != 0) {
        errorText = "failed to create update download file";
        return false;
    }
    bool ok = true;
    uint64_t total = 0;
    for (;;) {
        auto handle = GetRequestHandle(state);
        uint32_t available = 0;
        if (!handle || !handle->QueryDataAvailable(available)) {
            errorText = "WinHttpQueryDataAvailable";
            ok = false;
            break;
        }
        if (available == 0) break;
        std::vector<char> buffer(std::min(available, kReadChunk), '\0');
        handle = GetRequestHandle(state);
        uint32_t read = 0;
        // A zero-byte read while data was announced counts as a failure here, unlike in
        // ReadResponseBody.
        if (!handle || !handle->ReadData(buffer.data(), static_cast<uint32_t>(buffer.size()), read) || read == 0) {
            errorText = "WinHttpReadData";
            ok = false;
            break;
        }
        // Written as a subtraction, so total never passes expectedSize and the comparison cannot
        // wrap.
        if (read > expectedSize - total) {
            errorText = "download exceeds manifest size";
            ok = false;
            break;
        }
        if (!file.Write(buffer.data(), read)) {
            errorText = "failed to write complete update download";
            ok = false;
            break;
        }
        total += read;
    }
    // Flush and Close run even after a loop failure. Each later failure overwrites errorText, so
    // the size check below has the last word. A truncated body that ended early therefore reports
    // the size mismatch.
    if (!file.Flush()) {
        errorText = "failed to flush update download";
        ok = false;
    }
    if (!file.Close()) {
        errorText = "failed to close update download";
        ok = false;
    }
    if (total != expectedSize) {
        errorText = "download size does not match manifest";
        ok = false;
    }
    // Deletes the partial file on any failure after it was created.
    if (!ok) platform::DeleteFileAt(platform::Utf16ToUtf8(targetPath));
    return ok;
}

bool RetryRequest(const std::function<bool(int attempt)>& attempt,
                  const std::function<void(std::chrono::milliseconds)>& wait) {
    if (!attempt) return false;
    // Attempt numbers start at 1. After a failed first attempt the delay is 1000 ms, after the
    // second 2000 ms, and there is no wait after the third.
    for (int number = 1; number <= 3; ++number) {
        // Checked before every attempt, so once the stop's cancel has run not even the first
        // attempt is made.
        if (HttpRequestsStopping()) return false;
        if (attempt(number)) return true;
        if (number == 3 || HttpRequestsStopping()) break;
        const std::chrono::milliseconds delay(number * 1000);
        // An injected wait is called with the whole delay and is not cut short by a stop. The stop
        // check at the top of the next pass still prevents the following attempt.
        if (wait) {
            wait(delay);
            continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + delay;
        // Short slices, so that the stop's cancel ends the wait promptly.
        while (!HttpRequestsStopping()) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
        }
    }
    return false;
}

std::string FormatExceptionError(const std::string& text) { return "Exception: " + text; }

// The status is printed as given, including negative values such as -1.
std::string FormatNetworkError(bool responseReceived, int statusCode) {
    if (!responseReceived) return "Network error: No response";
    return "Network error: HTTP status " + std::to_string(statusCode);
}

}  // namespace qvsky::service
