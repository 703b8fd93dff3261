// The test cloud: an HTTPS server on loopback (OpenSSL) with its own certificate, serving the cloud
// API's data endpoint from a blocklist, and test paths with which the transport's failures can be
// produced. One request per connection (the reply says Connection: close), so no connection is
// reused across cases. Grows with the other endpoints.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/cloud/testing/policy_data_builder.h"

namespace qvsky::tools {

// How the data endpoint misbehaves for the requests that follow.
enum class DataFault {
    None,
    Status,       // the given status with a short text body
    EmptyBody,    // the given status with no body
    Truncated,    // the reply's Content-Length, but half the body, then the connection closes
    Stall,        // no reply until the connection is closed after the stall time
    WrongDigest,  // a frame whose digest does not match the lists
    BadFrame,     // 200 with bytes that are no frame
};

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
};

class TestCloud {
public:
    explicit TestCloud(TestCloudOptions options);
    ~TestCloud();
    TestCloud(const TestCloud&) = delete;
    TestCloud& operator=(const TestCloud&) = delete;

    bool Start(std::string& error);
    void Stop();

    // A new version of the blocklist, stamped with the current second; returns once that second has
    // passed. A request whose `since` is later than a version's stamp gets the difference from it.
    void Publish(const service::testing::PolicySet& blocklist);
    // Lines of addresses and domain names; blank lines and lines starting with '#' are skipped.
    static service::testing::PolicySet ParseBlocklist(const std::string& text);

    void SetDataFault(DataFault fault, uint32_t status = 0, uint32_t stallMs = 0);

    // The form fields of the last data request, and how many were answered with a frame.
    std::map<std::string, std::string> LastDataForm() const;
    int DataReplies() const { return dataReplies_.load(); }
    // The digest of the frame last served (the lists the client holds once it applied it).
    service::testing::PolicySet LastServedSet() const;

    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string body;
    };

private:
    struct Reply {
        uint32_t status = 200;
        std::string body;
        std::string contentType = "application/octet-stream";
        bool sendLength = true;
        size_t truncateAt = std::string::npos;  // bytes of the body sent before closing
        uint32_t stallBeforeMs = 0;             // wait before anything is sent
        bool closeWithoutReply = false;         // after the stall
    };

    void AcceptLoop();
    void Serve(int socket, void* context);
    void ServeCrl(int socket);
    // `context` is the SSL_CTX of a TLS port, null for the plain CRL port.
    bool Listen(uint16_t port, void* context, std::string& error);
    void* MakeContext(const std::string& certificateFile, const std::string& keyFile, std::string& error);
    Reply Handle(const Request& request);
    Reply HandleData(const Request& request);
    Reply HandleTest(const Request& request);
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

    mutable std::mutex mutex_;
    std::vector<std::pair<int64_t, service::testing::PolicySet>> versions_;
    DataFault fault_ = DataFault::None;
    uint32_t faultStatus_ = 0;
    uint32_t faultStallMs_ = 0;
    std::map<std::string, std::string> lastForm_;
    service::testing::PolicySet lastServed_;
    std::atomic<int> dataReplies_{0};
};

}  // namespace qvsky::tools
