// The test cloud's server: one thread accepts, one thread per connection serves one request.
#include "tools/test_cloud/test_cloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "tools/test_cloud/data_endpoint.h"
#include "tools/test_cloud/notification_endpoint.h"
#include "tools/test_cloud/statistics_endpoint.h"
#include "tools/test_cloud/status_endpoint.h"
#include "tools/test_cloud/transport_paths.h"
#include "tools/test_cloud/update_endpoint.h"

namespace qvsky::tools {
namespace {

// A request whose headers do not end within 64 KiB gets no reply: Serve stops reading at this size
// and, finding no blank line, closes the connection.
constexpr size_t kMaxHeader = 65536;
// The largest setup program a release manifest may announce, which a publish carries whole.
constexpr size_t kMaxBody = 256 << 20;

// Reason phrase for the status line. A status not listed here, such as 405 from the status
// endpoint, goes out as "HTTP/1.1 405 Status".
const char* Reason(uint32_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 404:
            return "Not Found";
        case 413:
            return "Content Too Large";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// SSL_write takes an int length, so data goes in chunks of at most 1 MiB; a 256 MiB body takes at
// least 256 calls. The first failed write ends the loop, and the caller then skips the body.
bool WriteAll(SSL* ssl, const char* data, size_t size) {
    while (size > 0) {
        const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 20));
        const int written = SSL_write(ssl, data, chunk);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

// The endpoints hold references to blocklist_, which is declared before endpoints_ and so is built
// before them and destroyed after them. Publish therefore reaches the data, statistics and
// notification endpoints through one shared object.
TestCloud::TestCloud(TestCloudOptions options) : options_(std::move(options)) {
    endpoints_.push_back(std::make_unique<DataEndpoint>(blocklist_, options_.credential));
    endpoints_.push_back(std::make_unique<StatusEndpoint>(options_.credential, options_.statusReply));
    endpoints_.push_back(std::make_unique<StatisticsEndpoint>(blocklist_));
    endpoints_.push_back(std::make_unique<TransportPaths>());
    endpoints_.push_back(std::make_unique<UpdateEndpoint>());
    endpoints_.push_back(std::make_unique<NotificationEndpoint>(blocklist_, options_.credential));
    for (const auto& endpoint : endpoints_) endpoint->AddRoutes(router_);
    AddControlRoutes();
}

// Stop joins every thread, so none is still joinable when the std::thread members are destroyed,
// which would terminate the program.
TestCloud::~TestCloud() { Stop(); }

// The context joins contexts_ before the files are loaded, so one whose certificate or key fails
// to load is still freed by Stop. TLS 1.2 is the lowest version it accepts.
void* TestCloud::MakeContext(const std::string& certificateFile, const std::string& keyFile, std::string& error) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        error = "SSL_CTX_new failed";
        return nullptr;
    }
    contexts_.push_back(context);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "cannot load " + certificateFile + " / " + keyFile;
        return nullptr;
    }
    return context;
}

// The main port must come up first, and any failure ends Start; listeners already opened stay in
// listeners_ until Stop, which the destructor calls, closes them.
bool TestCloud::Start(std::string& error) {
    // A client that hangs up while a reply is written must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    void* main = MakeContext(options_.certificateFile, options_.keyFile, error);
    if (!main || !Listen(options_.port, main, error)) return false;
    // A revoked or untrusted port is served only when its certificate file is set; its key file is
    // not checked here but fails later in MakeContext if it is missing.
    for (const auto& [certificate, key, port] :
         {std::tuple{options_.revokedCertificateFile, options_.revokedKeyFile, options_.revokedPort},
          std::tuple{options_.untrustedCertificateFile, options_.untrustedKeyFile, options_.untrustedPort}}) {
        if (certificate.empty()) continue;
        void* context = MakeContext(certificate, key, error);
        if (!context || !Listen(port, context, error)) return false;
    }
    // The CRL port gets a null context, which AcceptLoop reads as plain HTTP for ServeCrl.
    if (!options_.crlDirectory.empty() && !Listen(options_.crlPort, nullptr, error)) return false;
    // The wake pipe must exist before the accept thread starts, because that thread polls its read
    // end at index 0.
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// IPv4 loopback is required; IPv6 loopback is tried as well but may fail. Each bound socket
// becomes its own listeners_ entry with the same context, so one port can appear twice.
bool TestCloud::Listen(uint16_t port, void* context, std::string& error) {
    const auto listenOn = [&](int family) {
        const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int on = 1;
        // SO_REUSEADDR lets a restarted cloud bind a port whose earlier connections are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        int bound = -1;
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        } else {
            // IPV6_V6ONLY keeps this socket to IPv6 only, so it takes no IPv4-mapped traffic meant
            // for the IPv4 socket on the same port.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        }
        if (bound != 0 || listen(fd, 64) != 0) {
            close(fd);
            return false;
        }
        listeners_.emplace_back(fd, context);
        return true;
    };
    if (!listenOn(AF_INET)) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port);
        return false;
    }
    listenOn(AF_INET6);  // where the machine has ::1
    return true;
}

void TestCloud::Stop() {
    {
        std::lock_guard lock(stopMutex_);
        // A first call always proceeds, even before Start. A later call returns early once the
        // accept thread has been joined, so the destructor's Stop after an explicit one does
        // nothing.
        if (stopping_.exchange(true) && !acceptThread_.joinable()) return;
    }
    // Wakes every Serve thread waiting in Sleep, which then returns false so no stalled reply is
    // written.
    stopCondition_.notify_all();
    if (wakePipe_[1] >= 0) (void)!write(wakePipe_[1], "x", 1);
    // The accept thread is joined before connections_ is touched, because it is the only thread
    // that appends to that vector and it does so without a lock.
    if (acceptThread_.joinable()) acceptThread_.join();
    // Finished connection threads stay in connections_ until this point; only here are they
    // joined.
    for (auto& connection : connections_)
        if (connection.joinable()) connection.join();
    connections_.clear();
    // Listeners close only after the accept loop has ended, so poll never sees a closed
    // descriptor.
    for (const auto& [fd, context] : listeners_) close(fd);
    listeners_.clear();
    for (int& fd : wakePipe_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // Contexts are freed last, once every Serve thread holding an SSL made from them has been
    // joined.
    for (void* context : contexts_) SSL_CTX_free(static_cast<SSL_CTX*>(context));
    contexts_.clear();
}

// The poll set is rebuilt on every pass: index 0 is the wake pipe and index i is listeners_[i -
// 1]. A poll error such as an interrupting signal just starts the next pass.
void TestCloud::AcceptLoop() {
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({wakePipe_[0], POLLIN, 0});
        for (const auto& [fd, context] : listeners_) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        // Any event on the wake pipe ends the loop, even while connections are still pending on
        // the listeners.
        if (stopping_.load() || fds[0].revents) return;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const int connection = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            if (void* context = listeners_[i - 1].second)
                connections_.emplace_back([this, connection, context] { Serve(connection, context); });
            else
                connections_.emplace_back([this, connection] { ServeCrl(connection); });
        }
    }
}

// Returns true when the full time passed, false once stopping. With ms 0 the predicate is checked
// first, so it returns at once: true normally, false during Stop.
bool TestCloud::Sleep(uint32_t ms) {
    std::unique_lock lock(stopMutex_);
    return !stopCondition_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void TestCloud::Serve(int socket, void* context) {
    timeval timeout{5, 0};
    // With a 5-second receive timeout, SSL_read on a silent client fails after 5 s, and the thread
    // then ends the connection instead of waiting forever.
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context));
    SSL_set_fd(ssl, socket);
    if (SSL_accept(ssl) == 1) {
        std::string data;
        char buffer[16384];
        size_t headerEnd = std::string::npos;
        // headerEnd is assigned before the size test, so a read that completes the header past the
        // 64 KiB mark still counts as found.
        while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos && data.size() < kMaxHeader) {
            const int read = SSL_read(ssl, buffer, sizeof(buffer));
            if (read <= 0) break;
            data.append(buffer, static_cast<size_t>(read));
        }
        if (headerEnd != std::string::npos) {
            Request request;
            std::stringstream head(data.substr(0, headerEnd));
            std::string line;
            std::getline(head, line);
            std::stringstream first(line);
            // The first line keeps its '\r', but operator>> treats it as whitespace, so the method
            // and path come out clean.
            first >> request.method >> request.path;
            while (std::getline(head, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const size_t colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                // Header names are lowercased for lookup; values lose leading spaces only, and a
                // repeated header keeps its last value.
                request.headers[Lower(line.substr(0, colon))] = value;
            }
            // A length that is not a plain decimal number is the client's fault, answered as such.
            size_t length = 0;
            bool lengthValid = true;
            if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
                const std::string& text = it->second;
                // Parsing into size_t rejects the test's cases: "abc" and "-1" do not parse, "12x"
                // leaves end short of the text's end, and a 23-digit value is out of range. A
                // missing header leaves length 0.
                const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
                lengthValid = error == std::errc() && end == text.data() + text.size();
            }
            // A body beyond the limit is refused, never handled cut short.
            const bool tooLarge = lengthValid && length > kMaxBody;
            request.body = data.substr(headerEnd + 4);
            // The read stops once the body reaches length, or when the client stops sending or the
            // receive timeout ends a read.
            while (lengthValid && !tooLarge && request.body.size() < length) {
                const int read = SSL_read(ssl, buffer, sizeof(buffer));
                if (read <= 0) break;
                request.body.append(buffer, static_cast<size_t>(read));
            }
            // The refusal is preset and replaced by the endpoint's reply only when the length was
            // valid and within the limit.
            Reply reply = tooLarge ? Reply::Text(413, "test cloud: body too large")
                                   : Reply::Text(400, "test cloud: bad Content-Length");
            try {
                if (lengthValid && !tooLarge) reply = Handle(request);
            } catch (const std::exception& e) {
                reply = Reply::Text(500, std::string("test cloud: ") + e.what());
            }
            // Sleep carries out a stall fault. closeWithoutReply then drops the connection
            // silently, sendLength false leaves out Content-Length, and truncateAt sends fewer
            // bytes than the body holds.
            if (Sleep(reply.stallBeforeMs) && !reply.closeWithoutReply) {
                std::string header = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
                header += "Content-Type: " + reply.contentType + "\r\n";
                if (reply.sendLength) header += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
                header += "Connection: close\r\n\r\n";
                if (WriteAll(ssl, header.data(), header.size()))
                    WriteAll(ssl, reply.body.data(), std::min(reply.truncateAt, reply.body.size()));
            }
        }
        // Only a connection whose handshake succeeded gets a TLS shutdown; the SSL and the socket
        // are freed either way.
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(socket);
}

// Plain HTTP, one GET of "/NAME.crl" (NAME of letters) from the CRL folder; anything else gets 404.
void TestCloud::ServeCrl(int socket) {
    timeval timeout{5, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string data;
    char buffer[4096];
    while (data.find("\r\n\r\n") == std::string::npos && data.size() < kMaxHeader) {
        const ssize_t got = recv(socket, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    std::string name;
    // The name is the run of letters right after "GET /": for "GET /root.crl HTTP/1.1" it is
    // "root", and the check below needs ".crl " at offset 9. For "/a-b.crl" the name stops at '-'
    // and the check fails.
    for (size_t i = 5;
         data.rfind("GET /", 0) == 0 && i < data.size() && std::isalpha(static_cast<unsigned char>(data[i])); ++i)
        name += data[i];
    std::string crl;
    if (!name.empty() && data.compare(5 + name.size(), 5, ".crl ") == 0) {
        std::ifstream file(options_.crlDirectory + "/" + name + ".crl", std::ios::binary);
        crl.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // A missing, unreadable or empty file all leave crl empty and get 404.
    const bool found = !crl.empty();
    const std::string body = found ? crl : "not found";
    std::string reply = std::string(found ? "HTTP/1.1 200 OK\r\nContent-Type: application/pkix-crl\r\n"
                                          : "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n") +
                        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < reply.size()) {
        // MSG_NOSIGNAL keeps a client that hung up from raising SIGPIPE; a failed send just ends
        // the reply.
        const ssize_t put = send(socket, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<size_t>(put);
    }
    close(socket);
}

void TestCloud::AddControlRoutes() {
    const std::string control = kControlPrefix;
    // The body is parsed twice, once for the entries and once for the items, and the two results
    // are published together.
    router_.Add(control + "publish", [this](const Request& request, const auto&) {
        blocklist_.Publish(PublishedBlocklist::Parse(request.body), PublishedBlocklist::ParseItems(request.body));
        return Reply::Text(200, "published");
    });
    router_.Add(control + "counters", [this](const Request&, const auto&) {
        std::lock_guard lock(countMutex_);
        std::string body;
        // One line per path in path order, as requestCounts_ is a std::map.
        for (const auto& [path, count] : requestCounts_) body += std::to_string(count) + " " + path + "\n";
        return Reply::Text(200, body);
    });
    router_.Add(control + "reset", [this](const Request&, const auto&) {
        // Endpoint resets run outside countMutex_; the published blocklist is left as it is.
        for (const auto& endpoint : endpoints_) endpoint->Reset();
        std::lock_guard lock(countMutex_);
        requestCounts_.clear();
        return Reply::Text(200, "reset");
    });
}

// Only non-control paths are counted, and before dispatch, so a request that gets 404 or throws
// still counts. The key is the path exactly as in the request line, so paths that differ only in
// their query count apart.
Reply TestCloud::Handle(const Request& request) {
    if (request.path.rfind(kControlPrefix, 0) != 0) {
        std::lock_guard lock(countMutex_);
        ++requestCounts_[request.path];
    }
    return router_.Dispatch(request);
}

}  // namespace qvsky::tools
