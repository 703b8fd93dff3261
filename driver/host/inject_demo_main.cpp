// QVWardenInjectDemo: talks to a running QVWardenHost through its sockets alone, as the service and
// the network would: lists one domain with the control code (unless --already-listed: a sync cycle
// listed it), injects a DNS query for a name under it and for an unlisted name, and prints the
// verdicts and the block record that a pending read brings.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/host/driver_host.h"
#include "driver/host/injection_socket.h"
#include "driver/include/qvwarden_device.h"
#include "platform/driver_device/device_socket_client_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"

namespace {

using namespace std::chrono_literals;
namespace host = qvsky::driver_host;

// Builds a standard DNS query: a 12-byte header with recursion desired and one question, then the
// name as length-prefixed labels, then the zero root label, type A and class IN.
std::vector<uint8_t> DnsQuery(const std::string& name) {
    std::vector<uint8_t> query = {0x51, 0x17, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // The `<=` lets the pass after the last dot run to the end of the name; for "a.b" it emits 1
    // 'a', then 1 'b', and stops at start 4.
    while (start <= name.size()) {
        const size_t dot = std::min(name.find('.', start), name.size());
        query.push_back(static_cast<uint8_t>(dot - start));
        query.insert(query.end(), name.begin() + static_cast<ptrdiff_t>(start),
                     name.begin() + static_cast<ptrdiff_t>(dot));
        start = dot + 1;
    }
    query.insert(query.end(), {0, 0, 1, 0, 1});
    return query;
}

}  // namespace

// With --already-listed first, the domain is the second argument, since alreadyListed counts as 1
// in the index; without it, the first argument; by default ads.example.
int main(int argc, char** argv) {
    const bool alreadyListed = argc > 1 && std::string(argv[1]) == "--already-listed";
    const std::string listed = argc > 1 + alreadyListed ? argv[1 + alreadyListed] : "ads.example";
    const std::string runtime = qvsky::platform::RuntimeDirectory();
    std::unique_ptr<qvsky::kernel::MessageClient> injection;
    // Up to 500 tries 10 ms apart, about five seconds, for a host that is still starting.
    for (int attempt = 0; attempt < 500 && !injection; ++attempt) {
        injection = qvsky::kernel::MessageClient::Connect(runtime + "/" + host::kInjectionSocketFileName);
        if (!injection) std::this_thread::sleep_for(10ms);
    }
    // Tried once: the host serves the device socket before the injection socket, so it is up by
    // now.
    const auto device = qvsky::kernel::DeviceClient::Connect(host::DefaultSocketPath());
    if (!injection || !device) {
        std::fprintf(stderr, "QVWardenInjectDemo: no driver host serving in %s\n", runtime.c_str());
        return 1;
    }
    if (!alreadyListed) {
        const _HASH_ENTRY pair = QvWardenHashDomain(listed.data(), listed.size());
        // The batch is a 32-bit count followed by the pairs, here just one.
        std::vector<uint8_t> batch(sizeof(uint32_t) + sizeof(pair));
        const uint32_t count = 1;
        std::memcpy(batch.data(), &count, sizeof(count));
        std::memcpy(batch.data() + sizeof(count), &pair, sizeof(pair));
        const auto added = device->Control(IOCTL_ADD_DOMAIN_HASHES, batch.data(), batch.size(), 0);
        // 0xFFFFFFFF stands for no reply at all.
        std::printf("listed domain %s: status 0x%08X\n", listed.c_str(), added ? added->status : 0xFFFFFFFFu);
    }
    // Pending before the queries, so the block of the first one has a read to complete.
    const auto read = device->Start(IOCTL_READ_BLOCK_NOTIFICATIONS, nullptr, 0, 32);

    // Both queries go as UDP (17) from the same resolver endpoint to port 53.
    const auto endpoints =
        host::MakeAttempt(host::ConnectionDirection::Outbound, "10.0.0.5", 53001, "192.0.2.53", 53, 17);
    for (const std::string& name : {"www." + listed, std::string("unlisted.example")}) {
        const auto verdict = host::SendDatagram(*injection, endpoints, DnsQuery(name));
        std::printf("DNS query for %s: %s\n", name.c_str(),
                    !verdict             ? "no answer"
                    : verdict->permitted ? "permitted"
                                         : "blocked");
    }
    // Only a reply exactly one record long counts; the exit code is 0 only when that record came
    // within five seconds.
    if (read->Wait(5s) && read->Result() && read->Result()->output.size() == sizeof(_BLOCK_NOTIFICATION)) {
        _BLOCK_NOTIFICATION record;
        std::memcpy(&record, read->Result()->output.data(), sizeof(record));
        std::printf("block record: kind %u (domain), direction %u (outbound), h1 %016" PRIx64 ", h2 %016" PRIx64
                    " (the hashes of %s)\n",
                    record.Kind, record.Direction, record.h1, record.h2, listed.c_str());
        return 0;
    }
    std::printf("no block record\n");
    return 1;
}
