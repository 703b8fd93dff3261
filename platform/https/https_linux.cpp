// HTTPS with libcurl and OpenSSL. The easy handle runs on a private multi handle so that the WinHTTP
// steps can be taken one by one: the body is buffered at most 64 KiB ahead (the write callback pauses
// the transfer), the receive time-out is the longest wait without progress, and Close from another
// thread sets a flag and wakes the multi poll (a libcurl handle must not be touched from two threads).
// With the revocation check on, the server certificate's CRL is fetched from its distribution point
// during the handshake, as Windows does.
#include "platform/https/https.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/https/crl_fetch_linux.h"
#include "platform/text/text.h"

namespace qvsky::platform {
namespace {

// OnBody pauses the transfer once this many unread bytes are held. The check comes before
// appending, so the buffer can pass it by one delivered chunk.
constexpr size_t kBufferAhead = 65536;

// curl_global_init must run once before other libcurl use; call_once does that for whichever comes
// first, a session or a CRL fetch.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Maps a libcurl result to the WinHTTP numbers the header promises. Any code not listed, such as
// CURLE_SEND_ERROR, becomes a connection error.
uint32_t ErrorOf(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return 0;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kErrorWinhttpNameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return kErrorWinhttpCannotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return kErrorWinhttpTimeout;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CACERT_BADFILE:
            return kErrorWinhttpSecureFailure;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_BAD_CONTENT_ENCODING:
            return kErrorWinhttpInvalidServerResponse;
        default:
            return kErrorWinhttpConnectionError;
    }
}

// Write callback of the CRL fetch. Returning 0 in place of the byte count makes libcurl abort, and
// that happens once the body would pass 16 MiB.
size_t AppendTo(char* data, size_t size, size_t count, void* target) {
    auto* text = static_cast<std::string*>(target);
    if (text->size() + size * count > (16u << 20)) return 0;  // no CRL is that large
    text->append(data, size * count);
    return size * count;
}

}  // namespace

std::string CrlUrlOf(X509* certificate) {
    std::string url;
    auto* points = static_cast<STACK_OF(DIST_POINT)*>(
        X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr));
    if (!points) return url;
    // The url.empty() tests stop both loops at the first match.
    for (int i = 0; url.empty() && i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points, i);
        if (!point->distpoint || point->distpoint->type != 0) continue;
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; url.empty() && j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type != GEN_URI) continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            const std::string text(reinterpret_cast<const char*>(uri->data), static_cast<size_t>(uri->length));
            if (text.rfind("http://", 0) == 0) url = text;
        }
    }
    // X509_get_ext_d2i allocated the stack; it is freed whether or not a URL was found.
    CRL_DIST_POINTS_free(points);
    return url;
}

X509_CRL* FetchCrl(const std::string& url) {
    GlobalInit();
    CURL* easy = curl_easy_init();
    if (!easy) return nullptr;
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters in a program with
    // threads. FAILONERROR turns an HTTP error status into a failed transfer.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &AppendTo);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    // An empty body fails before any parsing.
    if (result != CURLE_OK || body.empty()) return nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    // DER is tried first; when that fails, the same bytes are read again as PEM.
    if (X509_CRL* crl = d2i_X509_CRL(nullptr, &bytes, static_cast<long>(body.size()))) return crl;
    BIO* bio = BIO_new_mem_buf(body.data(), static_cast<int>(body.size()));
    X509_CRL* crl = bio ? PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return crl;
}

namespace {

// After the chain was verified: the server's certificate must be named in no CRL of its issuer, and
// that CRL must be had, signed by the issuer and current. Anything that cannot be told refuses it.
int VerifyNotRevoked(int preverified, X509_STORE_CTX* context) {
    // `preverified` is OpenSSL's own verdict on this certificate, and a certificate it refused
    // stays refused.
    if (!preverified) return 0;
    // Only depth 0, the server's own certificate, is checked against a CRL; the certificates above
    // it keep OpenSSL's verdict.
    if (X509_STORE_CTX_get_error_depth(context) != 0) return 1;
    X509* certificate = X509_STORE_CTX_get_current_cert(context);
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    // The issuer is the next certificate in the verified chain; a chain of one has none, and the
    // certificate is then refused.
    X509* issuer = chain && sk_X509_num(chain) > 1 ? sk_X509_value(chain, 1) : nullptr;
    const std::string url = certificate ? CrlUrlOf(certificate) : std::string();
    if (!issuer || url.empty()) return 0;
    X509_CRL* crl = FetchCrl(url);
    if (!crl) return 0;
    bool good = false;
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    X509_REVOKED* revoked = nullptr;
    // The CRL counts only when its signature verifies with the issuer's key, it names the issuer,
    // its lastUpdate has passed, and its nextUpdate, when given, has not. The certificate is then
    // good only when X509_CRL_get0_by_cert returns 0, finding no entry for it.
    if (key && X509_CRL_verify(crl, key) == 1 &&
        X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) == 0 &&
        X509_cmp_current_time(X509_CRL_get0_lastUpdate(crl)) < 0 &&
        (!X509_CRL_get0_nextUpdate(crl) || X509_cmp_current_time(X509_CRL_get0_nextUpdate(crl)) > 0))
        good = X509_CRL_get0_by_cert(crl, &revoked, certificate) == 0;
    // Once a fetch succeeded, the CRL is freed on every path.
    X509_CRL_free(crl);
    return good ? 1 : 0;
}

// Given to libcurl as the SSL context callback. It runs with OpenSSL's SSL_CTX before the
// handshake and makes VerifyNotRevoked the per-certificate verify callback.
CURLcode InstallRevocationCheck(CURL*, void* sslContext, void*) {
    SSL_CTX_set_verify(static_cast<SSL_CTX*>(sslContext), SSL_VERIFY_PEER, &VerifyNotRevoked);
    return CURLE_OK;
}

}  // namespace

// The session's settings. Each request copies them when it is opened, so later changes to the
// session do not reach requests already open.
struct HttpsSession::State {
    std::string userAgent;
    int32_t resolveMs = 0;
    int32_t connectMs = 0;
    int32_t sendMs = 0;
    int32_t receiveMs = 0;
    bool tls12Only = false;
    bool decompression = false;
    bool opened = false;
    std::string host;
    uint16_t port = 0;
};

namespace {

class CurlRequest final : public HttpsRequest {
public:
    // Each request has its own multi and easy handle; a failed init leaves a null pointer, which
    // Valid reports.
    CurlRequest(const HttpsSession::State& session, std::string verb, std::string path)
        : session_(session), verb_(std::move(verb)), path_(std::move(path)) {
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
    }
    // The easy handle leaves the multi before either is cleaned up, and the header list is freed
    // only after the easy handle that points to it.
    ~CurlRequest() override {
        if (added_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);
        if (headers_) curl_slist_free_all(headers_);
    }

    bool Valid() const { return multi_ && easy_; }

    // Only records the choice; Send installs the callback.
    bool EnableRevocationCheck() override {
        if (Closed()) return false;
        revocation_ = true;
        return Ok();
    }

    // Splits the block on CR LF, and a last line without CR LF still counts. Each line needs a
    // colon after at least one character, or the call fails with kErrorInvalidParameter while the
    // lines before it stay added. A blank line inside the block fails too. For example, "A:
    // 1\r\nB: 2\r\n" adds two headers, and a later "a: 3" replaces "A: 1" because names are
    // compared without case.
    bool AddHeaders(std::u16string_view block) override {
        if (Closed()) return false;
        const std::string text = Utf16ToUtf8(block);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            // Steps over the CR LF; on a last line without one, end is the text size and start
            // passes it, ending the loop.
            start = end + 2;
            const size_t colon = line.find(':');
            if (line.empty() || colon == std::string::npos || colon == 0) return Fail(kErrorInvalidParameter);
            const std::string name = line.substr(0, colon);
            // Replace: drop an earlier header of the same name.
            curl_slist* kept = nullptr;
            // Rebuilds the list without any entry of the same name. curl_slist_append copies each
            // string, so the old list can then be freed.
            for (curl_slist* item = headers_; item; item = item->next) {
                const std::string existing = item->data;
                // Requiring ':' right after the name keeps "Content-Type" from matching a shorter
                // name such as "Content".
                if (existing.size() > name.size() && existing[name.size()] == ':' &&
                    strncasecmp(existing.c_str(), name.c_str(), name.size()) == 0)
                    continue;
                kept = curl_slist_append(kept, item->data);
            }
            curl_slist_free_all(headers_);
            headers_ = curl_slist_append(kept, line.c_str());
        }
        return Ok();
    }

    // Send only configures the transfer and adds it to the multi handle; nothing moves on the
    // network until Drive calls curl_multi_perform.
    bool Send(std::string_view body) override {
        if (Closed()) return false;
        // Kept as a member because CURLOPT_POSTFIELDS does not copy the data, which must live
        // until the transfer ends.
        body_.assign(body.data(), body.size());
        const std::string url = "https://" + session_.host + ":" + std::to_string(session_.port) + path_;
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        // Only https is allowed, and with no FOLLOWLOCATION option a 3xx reply comes back as the
        // answer.
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
        if (session_.tls12Only) {
            // Lowest and highest version both TLS 1.2 (the maximum sits in the upper 16 bits).
            const long tls12 = CURL_SSLVERSION_TLSv1_2;
            curl_easy_setopt(easy_, CURLOPT_SSLVERSION, tls12 | (tls12 << 16));
        }
        if (session_.decompression) curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
        if (revocation_) curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &InstallRevocationCheck);
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, session_.userAgent.c_str());
        // libcurl's connect time-out covers name resolution as well, so the WinHTTP resolve and
        // connect limits are summed, and only when both are positive. For example, 5000 and 10000
        // give 15000, while 0 or -1 in either leaves no limit.
        const int32_t connectMs =
            session_.connectMs > 0 && session_.resolveMs > 0 ? session_.connectMs + session_.resolveMs : 0;
        if (connectMs > 0) curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, long(connectMs));
        // No "Expect: 100-continue" round trip before a post body.
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        // POST sends body_, GET is libcurl's default, and any other verb replaces the method name.
        if (verb_ == "POST") {
            curl_easy_setopt(easy_, CURLOPT_POST, 1L);
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_.size()));
        } else if (verb_ != "GET") {
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, verb_.c_str());
        }
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlRequest::OnHeader);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlRequest::OnBody);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        // On failure added_ stays false, so ReceiveResponse later refuses with
        // kErrorInvalidOperation.
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Fail(kErrorWinhttpConnectionError);
        added_ = true;
        // The receive time-out counts from here until the first header line arrives.
        lastProgress_ = std::chrono::steady_clock::now();
        return Ok();
    }

    bool ReceiveResponse() override {
        if (!added_) return Fail(kErrorInvalidOperation);  // nothing was sent
        // Drives the transfer until OnHeader has seen the end of a final header block, one with a
        // status of 200 or more.
        return Drive([this] { return headersDone_; });
    }

    bool QueryStatusCode(uint32_t& status) override {
        status = 0;
        if (Closed()) return false;
        if (!headersDone_) return Fail(kErrorWinhttpHeaderNotFound);
        status = static_cast<uint32_t>(statusCode_);
        return Ok();
    }

    bool QueryContentLength(uint32_t& length) override {
        length = 0;
        if (Closed()) return false;
        curl_off_t value = -1;
        // libcurl gives -1 when no Content-Length came; that, and any value over 32 bits, reports
        // the header as not found.
        if (!headersDone_ || curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &value) != CURLE_OK ||
            value < 0 || value > curl_off_t(UINT32_MAX))
            return Fail(kErrorWinhttpHeaderNotFound);
        length = static_cast<uint32_t>(value);
        return Ok();
    }

    bool QueryDataAvailable(uint32_t& available) override {
        available = 0;
        if (!headersDone_) return Fail(kErrorInvalidOperation);
        if (!WaitForBody()) return false;
        // Reports only what is buffered now. 0 comes back only when the transfer ended with no
        // more body.
        available = static_cast<uint32_t>(Buffered());
        return Ok();
    }

    bool ReadData(char* buffer, uint32_t size, uint32_t& read) override {
        read = 0;
        if (!headersDone_) return Fail(kErrorInvalidOperation);
        if (!WaitForBody()) return false;
        // For example, with 100 bytes buffered and size 40, it copies 40, readOffset_ becomes 40
        // and 60 remain. Once the offset reaches the end the buffer is emptied so it does not
        // grow.
        const size_t count = std::min<size_t>(size, Buffered());
        std::memcpy(buffer, buffered_.data() + readOffset_, count);
        readOffset_ += count;
        if (readOffset_ == buffered_.size()) {
            buffered_.clear();
            readOffset_ = 0;
        }
        read = static_cast<uint32_t>(count);
        return Ok();
    }

    // May run on any thread: it touches only the atomic flag and curl_multi_wakeup. The wakeup
    // ends a blocked curl_multi_poll, and Drive then sees the flag. The exchange makes a second
    // Close return at once.
    void Close() override {
        if (closed_.exchange(true)) return;
        curl_multi_wakeup(multi_);
    }

    uint32_t LastError() const override { return lastError_; }

private:
    // libcurl calls this once per header line, including the blank CR LF that ends each header
    // block, interim ones too.
    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto* request = static_cast<CurlRequest*>(self);
        const size_t bytes = size * count;
        request->lastProgress_ = std::chrono::steady_clock::now();
        if (bytes == 2 && data[0] == '\r' && data[1] == '\n') {
            long code = 0;
            curl_easy_getinfo(request->easy_, CURLINFO_RESPONSE_CODE, &code);
            // An interim 1xx reply is followed by the real one.
            if (code >= 200) {
                request->statusCode_ = code;
                request->headersDone_ = true;
            }
        }
        return bytes;
    }

    // Runs inside curl_multi_perform on the reading thread. With kBufferAhead or more bytes
    // unread, it returns the pause value, and libcurl keeps this chunk to deliver again after
    // CURLPAUSE_CONT. Otherwise bytes already read are dropped from the front before the new ones
    // are appended.
    static size_t OnBody(char* data, size_t size, size_t count, void* self) {
        auto* request = static_cast<CurlRequest*>(self);
        const size_t bytes = size * count;
        if (request->Buffered() >= kBufferAhead) {
            request->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (request->readOffset_ > 0) {
            request->buffered_.erase(0, request->readOffset_);
            request->readOffset_ = 0;
        }
        request->buffered_.append(data, bytes);
        request->lastProgress_ = std::chrono::steady_clock::now();
        return bytes;
    }

    size_t Buffered() const { return buffered_.size() - readOffset_; }

    // Returns at once when bytes are buffered. Otherwise it resumes a paused transfer, resetting
    // lastProgress_ so the pause does not count as a stall, and drives until body bytes arrive or
    // the transfer ends. A clean end leaves Buffered() at 0, which callers take as the end of the
    // body.
    bool WaitForBody() {
        if (Buffered() > 0) return !Closed();
        if (paused_) {
            paused_ = false;
            lastProgress_ = std::chrono::steady_clock::now();
            curl_easy_pause(easy_, CURLPAUSE_CONT);
        }
        return Drive([this] { return Buffered() > 0; });
    }

    // Runs the transfer until `ready` holds or the transfer ended; false with the error when it
    // failed, was closed, or made no progress for the receive time-out.
    template <typename Ready>
    bool Drive(Ready ready) {
        // Each turn checks Close, readiness and the end before more work. After the end, `ready`
        // is tried again because a last chunk may just have arrived.
        for (;;) {
            if (Closed()) return false;
            if (ready()) return Ok();
            if (done_) {
                if (result_ != CURLE_OK) return Fail(ErrorOf(result_));
                if (ready()) return Ok();
                // A clean end: the headers must have come; the body may simply be over.
                return headersDone_ ? Ok() : Fail(kErrorWinhttpInvalidServerResponse);
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            // Drains every completion message; with one easy handle on this multi, a DONE message
            // can only be this transfer's.
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    done_ = true;
                    result_ = message->data.result;
                }
            }
            // Loops back without polling so the checks at the top handle the new state.
            if (done_ || ready()) continue;
            // lastProgress_ moves on each header line and body chunk, so this measures the longest
            // quiet spell: receiveMs 30000 fails after 30 s without bytes, however long the whole
            // download runs.
            if (session_.receiveMs > 0 &&
                std::chrono::steady_clock::now() - lastProgress_ > std::chrono::milliseconds(session_.receiveMs))
                return Fail(kErrorWinhttpTimeout);
            // Waits at most 100 ms for socket activity or a wakeup from Close, which also bounds
            // how late the receive time-out is noticed.
            curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
        }
    }

    // Records kErrorWinhttpOperationCancelled each time it is asked, so every call after Close
    // fails with it.
    bool Closed() {
        if (!closed_.load()) return false;
        lastError_ = kErrorWinhttpOperationCancelled;
        return true;
    }
    bool Ok() {
        lastError_ = 0;
        return true;
    }
    bool Fail(uint32_t error) {
        lastError_ = error;
        return false;
    }

    // A copy taken when the request was opened.
    const HttpsSession::State session_;
    const std::string verb_;
    const std::string path_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_;
    bool revocation_ = false;
    bool added_ = false;
    bool headersDone_ = false;
    long statusCode_ = 0;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    bool paused_ = false;
    // The unread body is buffered_ from readOffset_ to its end.
    std::string buffered_;
    size_t readOffset_ = 0;
    std::chrono::steady_clock::time_point lastProgress_;
    // The only member that Close's thread touches.
    std::atomic<bool> closed_{false};
    uint32_t lastError_ = 0;
};

}  // namespace

// GlobalInit runs before any request calls curl_easy_init.
HttpsSession::HttpsSession() : state_(std::make_shared<State>()) { GlobalInit(); }
HttpsSession::~HttpsSession() = default;

// Nothing touches the network or libcurl here; it records the agent and marks the session opened,
// so it never fails.
bool HttpsSession::Open(std::u16string_view userAgent) {
    state_->userAgent = Utf16ToUtf8(userAgent);
    state_->opened = true;
    lastError_ = 0;
    return true;
}

bool HttpsSession::SetTimeouts(int32_t resolveMs, int32_t connectMs, int32_t sendMs, int32_t receiveMs) {
    // -1 is accepted, as WinHTTP accepts it, and lower values are refused. Before Open the call
    // fails with kErrorInvalidHandle.
    if (!state_->opened || resolveMs < -1 || connectMs < -1 || sendMs < -1 || receiveMs < -1) {
        lastError_ = state_->opened ? kErrorInvalidParameter : kErrorInvalidHandle;
        return false;
    }
    state_->resolveMs = resolveMs;
    state_->connectMs = connectMs;
    state_->sendMs = sendMs;
    state_->receiveMs = receiveMs;
    lastError_ = 0;
    return true;
}

bool HttpsSession::SetTls12Only() {
    // Before Open nothing is set and the call fails with kErrorInvalidHandle.
    lastError_ = state_->opened ? 0 : kErrorInvalidHandle;
    state_->tls12Only = state_->opened;
    return state_->opened;
}

bool HttpsSession::EnableDecompression() {
    lastError_ = state_->opened ? 0 : kErrorInvalidHandle;
    state_->decompression = state_->opened;
    return state_->opened;
}

bool HttpsSession::Connect(std::u16string_view host, uint16_t port) {
    // WinHTTP takes a bare host name: no scheme, port or path.
    const std::string name = Utf16ToUtf8(host);
    if (!state_->opened || name.empty() || name.find_first_of(":/@ ") != std::string::npos) {
        lastError_ = state_->opened ? kErrorWinhttpInvalidUrl : kErrorInvalidHandle;
        return false;
    }
    state_->host = name;
    state_->port = port;
    lastError_ = 0;
    return true;
}

std::shared_ptr<HttpsRequest> HttpsSession::OpenRequest(std::u16string_view verb, std::u16string_view path) {
    // The host stays empty until a Connect succeeds.
    if (state_->host.empty()) {
        lastError_ = kErrorInvalidHandle;
        return nullptr;
    }
    // The request copies the settings as they are now.
    auto request = std::make_shared<CurlRequest>(*state_, Utf16ToUtf8(verb), Utf16ToUtf8(path));
    if (!request->Valid()) {
        lastError_ = kErrorNotEnoughMemory;
        return nullptr;
    }
    lastError_ = 0;
    return request;
}

DownloadFile::~DownloadFile() { Close(); }

uint32_t DownloadFile::CreateNew(const std::u16string& path) {
    // The owner's alone, and startable by the owner as a program, as a downloaded file is on Windows:
    // the update monitor starts the downloaded setup program.
    const int fd = ::open(Utf16ToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) {
        // Only these errno values get their own numbers; any other becomes kErrorGenFailure.
        switch (errno) {
            case EEXIST:
                return kErrorFileExists;
            case ENOENT:
                return kErrorPathNotFound;
            case EACCES:
            case EPERM:
                return kErrorAccessDenied;
            default:
                return kErrorGenFailure;
        }
    }
    handle_ = fd;
    return 0;
}

bool DownloadFile::Write(const char* bytes, uint32_t size) {
    while (size > 0) {
        const ssize_t written = ::write(static_cast<int>(handle_), bytes, size);
        // A signal-interrupted write is repeated. Any other failure, a zero-byte write, or a write
        // before CreateNew (handle -1) returns false.
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            return false;
        }
        bytes += written;
        size -= static_cast<uint32_t>(written);
    }
    return true;
}

// False when the file is not open or fsync fails.
bool DownloadFile::Flush() { return handle_ >= 0 && ::fsync(static_cast<int>(handle_)) == 0; }

bool DownloadFile::Close() {
    if (handle_ < 0) return false;
    const int fd = static_cast<int>(handle_);
    // Marked closed before close, so a second Close and the destructor's call return false without
    // closing again.
    handle_ = -1;
    return ::close(fd) == 0;
}

}  // namespace qvsky::platform
