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

#include <chrono>
#include <csignal>
#include <tuple>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace qvsky::tools {
namespace {

using service::testing::PolicyDataBuilder;
using service::testing::PolicySet;

constexpr size_t kMaxHeader = 65536;
constexpr size_t kMaxBody = 64 << 20;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string FormDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::map<std::string, std::string> ParseForm(const std::string& body) {
    std::map<std::string, std::string> fields;
    std::stringstream stream(body);
    std::string pair;
    while (std::getline(stream, pair, '&')) {
        const size_t equals = pair.find('=');
        if (equals == std::string::npos) continue;
        fields[FormDecode(pair.substr(0, equals))] = FormDecode(pair.substr(equals + 1));
    }
    return fields;
}

const char* Reason(uint32_t status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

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

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TestCloud::TestCloud(TestCloudOptions options) : options_(std::move(options)) {}

TestCloud::~TestCloud() { Stop(); }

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

bool TestCloud::Start(std::string& error) {
    // A client that hangs up while a reply is written must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    void* main = MakeContext(options_.certificateFile, options_.keyFile, error);
    if (!main || !Listen(options_.port, main, error)) return false;
    for (const auto& [certificate, key, port] :
         {std::tuple{options_.revokedCertificateFile, options_.revokedKeyFile, options_.revokedPort},
          std::tuple{options_.untrustedCertificateFile, options_.untrustedKeyFile, options_.untrustedPort}}) {
        if (certificate.empty()) continue;
        void* context = MakeContext(certificate, key, error);
        if (!context || !Listen(port, context, error)) return false;
    }
    if (!options_.crlDirectory.empty() && !Listen(options_.crlPort, nullptr, error)) return false;
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

bool TestCloud::Listen(uint16_t port, void* context, std::string& error) {
    const auto listenOn = [&](int family) {
        const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        int bound = -1;
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        } else {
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
        if (stopping_.exchange(true) && !acceptThread_.joinable()) return;
    }
    stopCondition_.notify_all();
    if (wakePipe_[1] >= 0) (void)!write(wakePipe_[1], "x", 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    for (auto& connection : connections_)
        if (connection.joinable()) connection.join();
    connections_.clear();
    for (const auto& [fd, context] : listeners_) close(fd);
    listeners_.clear();
    for (int& fd : wakePipe_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    for (void* context : contexts_) SSL_CTX_free(static_cast<SSL_CTX*>(context));
    contexts_.clear();
}

void TestCloud::AcceptLoop() {
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({wakePipe_[0], POLLIN, 0});
        for (const auto& [fd, context] : listeners_) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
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

bool TestCloud::Sleep(uint32_t ms) {
    std::unique_lock lock(stopMutex_);
    return !stopCondition_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void TestCloud::Serve(int socket, void* context) {
    timeval timeout{5, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context));
    SSL_set_fd(ssl, socket);
    if (SSL_accept(ssl) == 1) {
        std::string data;
        char buffer[16384];
        size_t headerEnd = std::string::npos;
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
            first >> request.method >> request.path;
            while (std::getline(head, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const size_t colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                request.headers[Lower(line.substr(0, colon))] = value;
            }
            size_t length = 0;
            if (auto it = request.headers.find("content-length"); it != request.headers.end())
                length = std::min<size_t>(std::stoull(it->second), kMaxBody);
            request.body = data.substr(headerEnd + 4);
            while (request.body.size() < length) {
                const int read = SSL_read(ssl, buffer, sizeof(buffer));
                if (read <= 0) break;
                request.body.append(buffer, static_cast<size_t>(read));
            }
            Reply reply;
            try {
                reply = Handle(request);
            } catch (const std::exception& e) {
                reply = Reply{500, std::string("test cloud: ") + e.what(), "text/plain"};
            }
            if (Sleep(reply.stallBeforeMs) && !reply.closeWithoutReply) {
                std::string header = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
                header += "Content-Type: " + reply.contentType + "\r\n";
                if (reply.sendLength) header += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
                header += "Connection: close\r\n\r\n";
                if (WriteAll(ssl, header.data(), header.size()))
                    WriteAll(ssl, reply.body.data(), std::min(reply.truncateAt, reply.body.size()));
            }
        }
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
    for (size_t i = 5; data.rfind("GET /", 0) == 0 && i < data.size() && std::isalpha(static_cast<unsigned char>(data[i])); ++i)
        name += data[i];
    std::string crl;
    if (!name.empty() && data.compare(5 + name.size(), 5, ".crl ") == 0) {
        std::ifstream file(options_.crlDirectory + "/" + name + ".crl", std::ios::binary);
        crl.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    const bool found = !crl.empty();
    const std::string body = found ? crl : "not found";
    std::string reply = std::string(found ? "HTTP/1.1 200 OK\r\nContent-Type: application/pkix-crl\r\n"
                                          : "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n") +
                        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < reply.size()) {
        const ssize_t put = send(socket, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<size_t>(put);
    }
    close(socket);
}

TestCloud::Reply TestCloud::Handle(const Request& request) {
    if (request.path == "/v4/client/data") return HandleData(request);
    if (request.path.rfind("/test/", 0) == 0) return HandleTest(request);
    return Reply{404, "not found: " + request.path, "text/plain"};
}

// Test paths: /test/bytes/N (N bytes), /test/status/N (status N with a text body), /test/truncate/N
// (Content-Length N, half sent), /test/stall/MS (200 after MS), /test/hang/MS (closed after MS
// without a reply), /test/nolength/N (N bytes without Content-Length), /test/echo (the request back),
// /test/control/publish (POST: the body is the new blocklist), /test/control/last-form, /test/control/fault/NAME[/STATUS[/MS]].
TestCloud::Reply TestCloud::HandleTest(const Request& request) {
    std::vector<std::string> parts;
    std::stringstream stream(request.path.substr(6));
    for (std::string part; std::getline(stream, part, '/');) parts.push_back(part);
    const auto number = [&](size_t index) -> uint32_t {
        return index < parts.size() ? static_cast<uint32_t>(std::stoul(parts[index])) : 0;
    };
    const std::string what = parts.empty() ? "" : parts[0];
    Reply reply;
    reply.contentType = "text/plain";
    if (what == "bytes" || what == "nolength" || what == "truncate") {
        reply.body.resize(number(1));
        for (size_t i = 0; i < reply.body.size(); ++i) reply.body[i] = static_cast<char>('a' + i % 26);
        reply.sendLength = what != "nolength";
        if (what == "truncate") reply.truncateAt = reply.body.size() / 2;
    } else if (what == "status") {
        reply.status = number(1);
        reply.body = "status " + std::to_string(reply.status) + " body";
    } else if (what == "stall") {
        reply.stallBeforeMs = number(1);
        reply.body = "late";
    } else if (what == "hang") {
        reply.stallBeforeMs = number(1);
        reply.closeWithoutReply = true;
    } else if (what == "echo") {
        reply.body = request.method + " " + request.path + "\n";
        for (const auto& [name, value] : request.headers) reply.body += name + ": " + value + "\n";
        reply.body += "\n" + request.body;
    } else if (what == "control" && parts.size() >= 2 && parts[1] == "last-form") {
        for (const auto& [name, value] : LastDataForm()) reply.body += name + "=" + value + "\n";
    } else if (what == "control" && parts.size() >= 2 && parts[1] == "publish") {
        Publish(ParseBlocklist(request.body));
        reply.body = "published";
    } else if (what == "control" && parts.size() >= 3 && parts[1] == "fault") {
        static const std::map<std::string, DataFault> kFaults{
            {"none", DataFault::None},         {"status", DataFault::Status},
            {"empty", DataFault::EmptyBody},   {"truncated", DataFault::Truncated},
            {"stall", DataFault::Stall},       {"wrong-digest", DataFault::WrongDigest},
            {"bad-frame", DataFault::BadFrame}};
        const auto it = kFaults.find(parts[2]);
        if (it == kFaults.end()) return Reply{400, "unknown fault", "text/plain"};
        SetDataFault(it->second, number(3), number(4));
        reply.body = "fault set";
    } else {
        return Reply{404, "unknown test path", "text/plain"};
    }
    return reply;
}

TestCloud::Reply TestCloud::HandleData(const Request& request) {
    if (request.method != "POST") return Reply{405, "POST only", "text/plain"};
    if (Lower(request.headers.count("content-type") ? request.headers.at("content-type") : "") !=
        "application/x-www-form-urlencoded")
        return Reply{400, "form expected", "text/plain"};
    const auto form = ParseForm(request.body);
    std::lock_guard lock(mutex_);
    lastForm_ = form;
    const auto field = [&](const char* name) {
        const auto it = form.find(name);
        return it == form.end() ? std::string() : it->second;
    };
    if (field("client_credential") != options_.credential) return Reply{401, "unknown credential", "text/plain"};
    const std::string since = field("changed_at");
    if (field("agent").empty() || since.empty() || field("format") != "binary" || !form.count("version") ||
        !form.count("os"))
        return Reply{400, "missing form field", "text/plain"};
    const int64_t sinceValue = std::stoll(since);

    switch (fault_) {
        case DataFault::Status: return Reply{faultStatus_, "data fault " + std::to_string(faultStatus_), "text/plain"};
        case DataFault::EmptyBody: return Reply{faultStatus_, "", "application/octet-stream"};
        case DataFault::BadFrame: return Reply{200, "this is no policy frame", "application/octet-stream"};
        case DataFault::Stall: {
            Reply reply;
            reply.stallBeforeMs = faultStallMs_;
            reply.closeWithoutReply = true;
            return reply;
        }
        default: break;
    }

    const PolicySet current = versions_.empty() ? PolicySet{} : versions_.back().second;
    const PolicySet* base = nullptr;
    // The newest version published before the client's stamp; none (or since 0) gives a reset.
    if (sinceValue > 0)
        for (const auto& [time, set] : versions_)
            if (time < sinceValue) base = &set;
    PolicyDataBuilder builder(base == nullptr, base ? *base : PolicySet{});
    for (const auto& entry : current.ip)
        if (!base || !base->ip.count(entry)) builder.AddIpEntry(entry);
    for (const auto& entry : current.domain)
        if (!base || !base->domain.count(entry)) builder.AddDomainEntry(entry);
    if (base) {
        for (const auto& entry : base->ip)
            if (!current.ip.count(entry)) builder.RemoveIpEntry(entry);
        for (const auto& entry : base->domain)
            if (!current.domain.count(entry)) builder.RemoveDomainEntry(entry);
    }
    if (fault_ == DataFault::WrongDigest) builder.WrongDigest();
    Reply reply;
    reply.body = builder.Build();
    if (fault_ == DataFault::Truncated) reply.truncateAt = reply.body.size() / 2;
    lastServed_ = builder.Expected();
    ++dataReplies_;
    return reply;
}

void TestCloud::Publish(const PolicySet& blocklist) {
    int64_t published = 0;
    {
        std::lock_guard lock(mutex_);
        published = NowSeconds();
        versions_.emplace_back(published, blocklist);
    }
    // A client stamps its last update with its own clock when its cycle starts; once this second has
    // passed, any such stamp is strictly later than this version, so the difference is served from it.
    while (NowSeconds() <= published) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

PolicySet TestCloud::ParseBlocklist(const std::string& text) {
    PolicySet set;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (const auto address = service::testing::HashOfAddress(line))
            set.ip.insert(*address);
        else
            set.domain.insert(service::testing::HashOfDomain(line));
    }
    return set;
}

void TestCloud::SetDataFault(DataFault fault, uint32_t status, uint32_t stallMs) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    faultStatus_ = status;
    faultStallMs_ = stallMs;
}

std::map<std::string, std::string> TestCloud::LastDataForm() const {
    std::lock_guard lock(mutex_);
    return lastForm_;
}

PolicySet TestCloud::LastServedSet() const {
    std::lock_guard lock(mutex_);
    return lastServed_;
}

}  // namespace qvsky::tools
