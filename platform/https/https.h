// One synchronous HTTPS exchange, in the steps of WinHTTP (session, connection, request), so that the
// cloud transport above can name the step that failed. Windows: WinHTTP. Linux: libcurl with OpenSSL
// driven step by step through the multi interface. Both backends report failures as the same Windows
// error numbers (kErrorWinhttpTimeout, kErrorWinhttpNameNotResolved, kErrorWinhttpCannotConnect,
// kErrorWinhttpConnectionError, kErrorWinhttpOperationCancelled, kErrorWinhttpHeaderNotFound,
// kErrorWinhttpInvalidServerResponse, kErrorWinhttpSecureFailure for a refused certificate).
// Certificate checks are never switched off, and redirects are never followed: a 3xx reply is the
// answer to the request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win_error.h"

namespace qvsky::platform {

class HttpsRequest;

// A session and its one connection. Every call returns false on failure with LastError() set.
class HttpsSession {
public:
    HttpsSession();
    ~HttpsSession();
    HttpsSession(const HttpsSession&) = delete;
    HttpsSession& operator=(const HttpsSession&) = delete;

    // Synchronous session with the system's default proxy (WinHttpOpen).
    bool Open(std::u16string_view userAgent);
    // Milliseconds; 0 or less means no limit.
    bool SetTimeouts(int32_t resolveMs, int32_t connectMs, int32_t sendMs, int32_t receiveMs);
    // TLS 1.2 is then the only protocol offered.
    bool SetTls12Only();
    bool EnableDecompression();
    bool Connect(std::u16string_view host, uint16_t port);
    // A secure request on the connection; null on failure. The request keeps the session alive.
    std::shared_ptr<HttpsRequest> OpenRequest(std::u16string_view verb, std::u16string_view path);

    uint32_t LastError() const { return lastError_; }

    struct State;

private:
    std::shared_ptr<State> state_;
    uint32_t lastError_ = 0;
};

// One request. All calls but Close are made by one thread, in the order WinHTTP takes them: options
// and headers, Send, ReceiveResponse, the queries, then QueryDataAvailable / ReadData until 0.
class HttpsRequest {
public:
    virtual ~HttpsRequest() = default;

    // The server's certificate is refused when it is revoked or its revocation cannot be checked.
    virtual bool EnableRevocationCheck() = 0;
    // Lines "Name: value" each ending in CR LF; a header of the same name is replaced.
    virtual bool AddHeaders(std::u16string_view block) = 0;
    virtual bool Send(std::string_view body) = 0;
    // Waits for the status line and the headers.
    virtual bool ReceiveResponse() = 0;
    virtual bool QueryStatusCode(uint32_t& status) = 0;
    // kErrorWinhttpHeaderNotFound when the reply has no Content-Length.
    virtual bool QueryContentLength(uint32_t& length) = 0;
    // Waits until body bytes are there; 0 at the end of the body.
    virtual bool QueryDataAvailable(uint32_t& available) = 0;
    virtual bool ReadData(char* buffer, uint32_t size, uint32_t& read) = 0;

    // Any thread, any time: ends the request. A call blocked on it fails, and so does every later
    // call. Closing twice does nothing more.
    virtual void Close() = 0;

    virtual uint32_t LastError() const = 0;
};

// A file created new for a download (CREATE_NEW: an existing file is never overwritten), written
// in sequence, flushed and closed by the caller.
class DownloadFile {
public:
    DownloadFile() = default;
    ~DownloadFile();
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // 0 or the error number (kErrorFileExists when the file exists).
    uint32_t CreateNew(const std::u16string& path);
    // Writes all bytes, repeating short writes; false on a failed or zero-byte write.
    bool Write(const char* bytes, uint32_t size);
    bool Flush();
    bool Close();

private:
    intptr_t handle_ = -1;
};

}  // namespace qvsky::platform
