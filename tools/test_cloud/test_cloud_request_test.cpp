// The running test cloud against requests that no well-behaved client sends: each gets its answer
// and the cloud keeps serving the next one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sends `request` over TLS to the test cloud on the loopback and returns what came back (empty when
// the connection failed). The certificate is not checked: only the server's handling is under test.
std::string Exchange(const std::string& request) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(443);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, socket);
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
            char buffer[4096];
            for (int read; (read = SSL_read(ssl, buffer, sizeof(buffer))) > 0;) reply.append(buffer, read);
        }
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
    close(socket);
    return reply;
}

TEST(TestCloudRequestTest, AMalformedContentLengthIsRefusedAndTheCloudServesOn) {
    if (!std::getenv("QVSKY_TEST_CLOUD")) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
    for (const char* length : {"abc", "12x", "-1", "99999999999999999999999"}) {
        SCOPED_TRACE(length);
        const std::string reply = Exchange(
            std::string("POST /test/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: ") + length + "\r\n\r\nbody");
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
    }
    const std::string reply = Exchange("POST /test/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
}

// A body longer than the largest release is refused at once, not handled cut short.
TEST(TestCloudRequestTest, ABodyBeyondTheLimitIsRefusedAndTheCloudServesOn) {
    if (!std::getenv("QVSKY_TEST_CLOUD")) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
    const std::string reply =
        Exchange("POST /test/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 268435457\r\n\r\nbody");
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    const std::string next = Exchange("POST /test/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next;
}

}  // namespace
