// QVSkyTestCloud: the test cloud as a program, for the demo and for the Windows build's tests under
// Wine. Serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file/file.h"
#include "tools/test_cloud/status_endpoint.h"
#include "tools/test_cloud/test_cloud.h"

namespace {

// Written only by the signal handler and polled by main's loop; volatile sig_atomic_t is the type
// a handler may portably write.
volatile std::sig_atomic_t stopRequested = 0;

void OnSignal(int) { stopRequested = 1; }

// Returns 2 so each caller can return it straight away as the exit status.
int Usage() {
    std::fprintf(stderr,
                 "usage: QVSkyTestCloud --cert CHAIN.pem --key KEY.pem [--port N] [--credential TEXT] "
                 "[--blocklist FILE] [--crl-dir DIR] [--crl-port N] [--revoked-cert F --revoked-key F] "
                 "[--untrusted-cert F --untrusted-key F] [--pause-policy ALLOWED,MAX,INDEFINITE] "
                 "[--pause-deadline SECONDS]\n");
    return 2;
}

}  // namespace

// Arguments come in name/value pairs: a last name without a value, or any unknown name, prints the
// usage.
int main(int argc, char** argv) {
    qvsky::tools::TestCloudOptions options;
    std::string blocklist, pausePolicy, pauseDeadline;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (name == "--cert")
            options.certificateFile = value;
        else if (name == "--key")
            options.keyFile = value;
        else if (name == "--port")
            options.port = static_cast<uint16_t>(std::stoul(value));
        else if (name == "--credential")
            options.credential = value;
        else if (name == "--blocklist")
            blocklist = value;
        else if (name == "--crl-dir")
            options.crlDirectory = value;
        else if (name == "--revoked-cert")
            options.revokedCertificateFile = value;
        else if (name == "--revoked-key")
            options.revokedKeyFile = value;
        else if (name == "--untrusted-cert")
            options.untrustedCertificateFile = value;
        else if (name == "--untrusted-key")
            options.untrustedKeyFile = value;
        else if (name == "--crl-port")
            options.crlPort = static_cast<uint16_t>(std::stoul(value));
        else if (name == "--pause-policy")
            pausePolicy = value;
        else if (name == "--pause-deadline")
            pauseDeadline = value;
        else
            return Usage();
    }
    // Certificate and key are the only required options; every other option keeps its default from
    // TestCloudOptions.
    if (options.certificateFile.empty() || options.keyFile.empty()) return Usage();
    try {
        // The pause policy is checked here, before anything listens, so a malformed one ends the
        // program with its message and the usage.
        options.statusReply = qvsky::tools::StatusEndpoint::BuildReply(pausePolicy, pauseDeadline);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "QVSkyTestCloud: %s\n", e.what());
        return Usage();
    }
    qvsky::tools::TestCloud cloud(options);
    // Publishing before Start means the very first request already sees this blocklist.
    if (!blocklist.empty()) {
        const auto text = qvsky::platform::ReadWholeFile(blocklist);
        if (!text) {
            std::fprintf(stderr, "QVSkyTestCloud: cannot read %s\n", blocklist.c_str());
            return 1;
        }
        // The items too, so that the notification endpoint names what a block hit, with its country.
        cloud.Blocklist().Publish(qvsky::tools::PublishedBlocklist::Parse(*text),
                                  qvsky::tools::PublishedBlocklist::ParseItems(*text));
    }
    std::string error;
    if (!cloud.Start(error)) {
        std::fprintf(stderr, "QVSkyTestCloud: %s\n", error.c_str());
        return 1;
    }
    // Handlers are installed only after Start succeeds; until then SIGINT or SIGTERM ends the
    // process with the default action.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Names only the main TLS port; the CRL, revoked and untrusted ports are not listed.
    std::fprintf(stderr, "QVSkyTestCloud: serving on localhost:%u\n", options.port);
    while (!stopRequested) pause();
    // Stop ends the accept thread, joins every connection thread and frees the TLS contexts before
    // main returns.
    cloud.Stop();
    return 0;
}
