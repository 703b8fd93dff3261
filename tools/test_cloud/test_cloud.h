// The test cloud: an HTTPS server on loopback (OpenSSL) with its own certificate, serving the cloud
// API's endpoints (one file each, routed by router.h) and test paths with which the transport's
// failures can be produced. One request per connection (the reply says Connection: close), so no
// connection is reused across cases.
//
// Tests reach it as a separate process (the ctest fixture, and the Windows tests under Wine), so
// they drive it over HTTP: "/test/control/publish" (the body is the new blocklist),
// "/test/control/counters" (one "COUNT PATH" line per path requested since the last reset, control
// paths not counted), "/test/control/reset" (every endpoint back to its start-up replies and the
// counters to zero; the published blocklist stays), and each endpoint's own paths below
// "/test/control/NAME/" (its header says which).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/test_cloud/published_blocklist.h"
#include "tools/test_cloud/router.h"

namespace qvsky::tools {

struct TestCloudOptions {
    std::string certificateFile;  // the server's chain, PEM
    std::string keyFile;
    uint16_t port = 443;
    std::string credential = "test-credential";
    // The folder of CRLs (DER) served over plain HTTP as "/NAME.crl" on `crlPort`, where the
    // certificates name their distribution points; empty: none.
    std::string crlDirectory;
    uint16_t crlPort = 18080;
    // Further TLS ports that serve the same paths with another certificate (chain and key files,
    // PEM): one the CRL lists as revoked, one from a CA nobody trusts. Empty files: not served.
    std::string revokedCertificateFile, revokedKeyFile;
    uint16_t revokedPort = 8444;
    std::string untrustedCertificateFile, untrustedKeyFile;
    uint16_t untrustedPort = 8445;
    // The status endpoint's reply body until a test sets another (StatusEndpoint::BuildReply).
    std::string statusReply = R"({"health_accepted":true})";
};

class TestCloud {
public:
    explicit TestCloud(TestCloudOptions options);
    ~TestCloud();
    TestCloud(const TestCloud&) = delete;
    TestCloud& operator=(const TestCloud&) = delete;

    bool Start(std::string& error);
    void Stop();

    PublishedBlocklist& Blocklist() { return blocklist_; }

private:
    void AcceptLoop();
    void Serve(int socket, void* context);
    void ServeCrl(int socket);
    // `context` is the SSL_CTX of a TLS port, null for the plain CRL port.
    bool Listen(uint16_t port, void* context, std::string& error);
    void* MakeContext(const std::string& certificateFile, const std::string& keyFile, std::string& error);
    void AddControlRoutes();
    Reply Handle(const Request& request);
    bool Sleep(uint32_t ms);

    TestCloudOptions options_;
    std::vector<void*> contexts_;                   // SSL_CTX, freed at Stop
    std::vector<std::pair<int, void*>> listeners_;  // socket, its SSL_CTX or null
    int wakePipe_[2] = {-1, -1};
    std::thread acceptThread_;
    std::vector<std::thread> connections_;
    std::atomic<bool> stopping_{false};
    std::mutex stopMutex_;
    std::condition_variable stopCondition_;

    PublishedBlocklist blocklist_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
    Router router_;
    std::mutex countMutex_;
    std::map<std::string, int> requestCounts_;
};

}  // namespace qvsky::tools
