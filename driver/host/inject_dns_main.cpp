// QVWardenInjectDns: injects DNS queries for names through a running QVWardenHost's injection socket,
// as an application on the computer would send them, and prints the driver's verdict of each.
//   QVWardenInjectDns [--interval MS] [--seconds N] NAME...
// Without --seconds each name is queried once; with it the names are queried in turn, one query
// each interval, until the seconds have passed, and only the totals are printed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/host/injection_socket.h"
#include "driver/testing/traffic_builders.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"

namespace {

using namespace std::chrono_literals;
namespace host = qvsky::driver_host;
using Clock = std::chrono::steady_clock;

int Usage(const char* why) {
    std::fprintf(stderr, "QVWardenInjectDns: %s\nusage: QVWardenInjectDns [--interval MS] [--seconds N] NAME...\n",
                 why);
    return 2;
}

std::optional<unsigned long> Number(const char* text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0') return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::chrono::milliseconds interval = 150ms;
    std::optional<std::chrono::seconds> duration;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--interval" || argument == "--seconds") && i + 1 < argc) {
            const auto value = Number(argv[++i]);
            if (!value) return Usage("--interval and --seconds take a number");
            if (argument == "--interval")
                interval = std::chrono::milliseconds(*value);
            else
                duration = std::chrono::seconds(*value);
        } else {
            names.push_back(argument);
        }
    }
    if (names.empty()) return Usage("no name to query");

    const std::string socketPath = qvsky::platform::RuntimeDirectory() + "/" + host::kInjectionSocketFileName;
    std::unique_ptr<qvsky::kernel::MessageClient> injection;
    for (int attempt = 0; attempt < 500 && !injection; ++attempt) {
        injection = qvsky::kernel::MessageClient::Connect(socketPath);
        if (!injection) std::this_thread::sleep_for(10ms);
    }
    if (!injection) {
        std::fprintf(stderr, "QVWardenInjectDns: no driver host serving at %s\n", socketPath.c_str());
        return 1;
    }
    // An application's resolver asking the network's DNS server.
    const auto endpoints =
        host::MakeAttempt(host::ConnectionDirection::Outbound, "10.0.0.5", 53001, "192.0.2.53", 53, 17);

    const auto started = Clock::now();
    uint64_t blocked = 0;
    uint64_t permitted = 0;
    for (size_t sent = 0;; ++sent) {
        const std::string& name = names[sent % names.size()];
        if (duration ? Clock::now() - started >= *duration : sent == names.size()) break;
        // A steady rate: each query has its own slot, however long the one before took.
        std::this_thread::sleep_until(started + interval * sent);
        const auto verdict = host::SendDatagram(*injection, endpoints, qvwarden_test::DnsQuery({name}));
        if (!verdict) {
            std::fprintf(stderr, "QVWardenInjectDns: the driver host stopped answering\n");
            return 1;
        }
        ++(verdict->permitted ? permitted : blocked);
        if (!duration)
            std::printf("DNS query for %s: %s\n", name.c_str(), verdict->permitted ? "permitted" : "blocked");
    }
    if (duration)
        std::printf("%llu DNS queries: %llu blocked, %llu permitted\n",
                    static_cast<unsigned long long>(blocked + permitted), static_cast<unsigned long long>(blocked),
                    static_cast<unsigned long long>(permitted));
    return 0;
}
