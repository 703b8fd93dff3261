// The service program itself on Linux, end to end: QVSkyAPI in a module folder of its own under a
// stand-in service manager of the test's own, beside the driver host as the driver's service, with
// the cloud host pointing at the test cloud, which publishes a small blocklist. Started, it syncs the
// list into the driver and reads "Protected"; a DNS query for a listed name is refused and reaches
// the block history and the event pipe with its country; ten failed logons written into the event
// log quarantine their address in the driver; the protection switch empties and reloads the driver,
// a pause reads "Paused" and a session change wakes a pass. Stopped, it ends with exit code 0 in
// time, leaves no process behind, stops the driver service and leaves its configuration file to
// root alone. Every wait is for a condition; the work loop's passes come through its wake.
// Beside that run: a driver service restarted while the cloud fails gets the cached list within the
// pass that reconnects it; the ban of a killed run is lifted once the next run has the device; a
// cache that cannot be opened (a folder in its place, a disk filled to the brim) leaves the service
// answering, "Degraded", with the reason in its log and the driver's lists untouched; a stored cache
// that a full disk keeps closed stays, and loads the driver at the first start with room.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/process/process.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/small_file_system_linux.h"
#include "platform/testing/test_support.h"
#include "service/cloud/cache_digest.h"
#include "service/cloud/persistent_policy_cache.h"
#include "service/cloud/status_api.h"
#include "service/cloud/testing/policy_data_builder.h"
#include "service/cloud/testing/sync_cycle_rig.h"
#include "service/enforcement/driver_interface.h"
#include "service/enforcement/driver_service.h"
#include "tests/end_to_end/testing/service_program_fixture.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;
namespace host = driver_host;
using Clock = std::chrono::steady_clock;
using testing::Await;
using testing::Field;
using testing::kListedName;
using testing::kServiceName;
using testing::RunCommand;

// The logon monitor reads the event log every 10 s.
constexpr auto kQuarantinePatience = 30s;
// The wait hint of the stop control's STOP_PENDING report.
constexpr auto kStopBound = 10s;
constexpr char kAttacker[] = "198.51.100.23";
constexpr char kNeighbour[] = "198.51.100.24";
constexpr char kDataPath[] = "/v4/client/data";
constexpr uint32_t kSessionLogon = 5;

class ServiceProgramTest : public testing::ServiceProgramFixture {
protected:
    void TearDown() override {
        driver_.reset();
        ServiceProgramFixture::TearDown();
    }

    // The driver's hash counts, from a handle of the test's own on the driver host's device.
    std::pair<uint32_t, uint32_t> DriverCounts() {
        _HASH_COUNTS counts{};
        if (!driver_->GetHashCounts(counts)) return {0xFFFFFFFF, 0xFFFFFFFF};
        return {counts.IpItems, counts.DomainItems};
    }

    uint32_t LiveRules() {
        _IP_RULE_COUNTS counts{};
        return driver_->GetIpRuleCounts(counts) ? counts.LiveRules : 0xFFFFFFFF;
    }

    // The entries of the service's cache file; it can be opened only while the service does not run.
    std::pair<uint32_t, uint32_t> CacheCounts() {
        WindowsPersistentPolicyCache backend(apiFolder_, nullptr);
        const auto cache = backend.CreateCache();
        if (cache->OpenExisting(backend.CachePath()) != PolicyCacheOpenResult::Opened || !cache->Validate()) {
            return {0, 0};
        }
        return {cache->IpCount(), cache->DomainCount()};
    }

    bool InboundPermitted(const char* remote) {
        const auto verdict = host::SendInjection(
            *injection_, host::MakeAttempt(host::ConnectionDirection::Inbound, "10.0.0.5", 3389, remote, 51000));
        EXPECT_TRUE(verdict.has_value());
        return verdict && verdict->permitted;
    }

    // Appends ten failed logons of `address` at the next second, so that none is older than the
    // monitor's start.
    static void AppendFailedLogons(const char* address) {
        const int64_t nextSecond =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            1;
        ASSERT_EQ(std::system((std::string(QVSKY_EVENT_LOG_PROGRAM) + " append Security 4625 --count 10 --time " +
                               std::to_string(nextSecond) + " LogonType=UInt32:10 IpAddress=String:" + address +
                               " IpPort=String:0 >/dev/null")
                                  .c_str()),
                  0);
    }

    // The service log's line holding `part`; empty when there is none.
    std::string LogLine(const std::string& part) {
        const std::string log = p::ReadWholeFile(apiFolder_ + "/" + std::string(kLogFileName)).value_or("");
        const size_t at = log.find(part);
        if (at == std::string::npos) return {};
        const size_t newline = log.rfind('\n', at);
        const size_t begin = newline == std::string::npos ? 0 : newline + 1;
        return log.substr(begin, log.find_first_of("\r\n", at) - begin);
    }

    std::unique_ptr<DriverInterface> driver_;
};

TEST_F(ServiceProgramTest, StartsBlocksQuarantinesSwitchesAndStopsCleanly) {
    ASSERT_EQ(Send(kServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceRunning));
    const uint32_t processId = Status(kServiceName).processId;
    EXPECT_NE(processId, 0u);
    ASSERT_TRUE(SubscribeToEvents());

    // The first pass syncs the list into the driver: the status form and the data request reach the
    // cloud, and the driver holds the list (and so what the cache holds, checked after the stop).
    // "Protected" comes once the driver holds the cache, which the start loads before that pass.
    ASSERT_TRUE(AwaitStatusText("Protected")) << Ask("status").text;
    // Failed logons from now on count; the monitor reads them at its next poll, meanwhile the rest
    // goes on. Their second is the next one, so that none is older than the monitor's start.
    ASSERT_NO_FATAL_FAILURE(AppendFailedLogons(kAttacker));
    EXPECT_TRUE(Await([] { return testing::TestCloudRequestCount(status_api::kStatusPath) >= 1; }));
    std::string form;
    ASSERT_TRUE(testing::TestCloudCommand("status/last-form", {}, &form));
    EXPECT_EQ(Field(form, status_api::kIdentityField).size(), 64u) << form;
    EXPECT_TRUE(Await([] { return testing::TestCloudRequestCount(kDataPath) >= 1; }));

    ASSERT_TRUE(AwaitState(kDriverServiceName, p::kServiceRunning));
    const uint32_t driverProcessId = Status(kDriverServiceName).processId;
    EXPECT_NE(driverProcessId, 0u);
    driver_ = std::make_unique<DriverInterface>(nullptr);
    ASSERT_TRUE(driver_->Open());
    const std::pair<uint32_t, uint32_t> listed{1, 1};
    EXPECT_TRUE(Await([&] { return DriverCounts() == listed; })) << DriverCounts().first;

    // A DNS query for the listed name is refused; the block reaches the history and the desktop
    // with the country the cloud names.
    ASSERT_TRUE(ConnectInjection());
    EXPECT_TRUE(NamePermitted("fine.example"));
    EXPECT_FALSE(NamePermitted(kListedName));
    std::string blocks;
    EXPECT_TRUE(Await([&] {
        blocks = Ask("recent-blocks 10").text;
        return blocks.find(std::string("hostname=") + kListedName) != std::string::npos;
    })) << blocks;
    EXPECT_NE(blocks.find("country=DE"), std::string::npos) << blocks;
    const std::string blockEvent = events_->AwaitLine("kind=ConnectionBlocked");
    EXPECT_NE(blockEvent.find(std::string("hostname=") + kListedName), std::string::npos) << blockEvent;
    EXPECT_NE(blockEvent.find("country=DE"), std::string::npos) << blockEvent;

    // The ten failed logons quarantine their address: a rule in the driver, listed by the service,
    // and the address's inbound connects refused.
    ASSERT_TRUE(Await([&] { return LiveRules() == 1; }, kQuarantinePatience)) << LiveRules();
    const std::string quarantines = Ask("quarantines 10").text;
    EXPECT_NE(quarantines.find(std::string("address=") + kAttacker), std::string::npos) << quarantines;
    EXPECT_NE(quarantines.find("enforced=true"), std::string::npos) << quarantines;
    EXPECT_FALSE(InboundPermitted(kAttacker));
    EXPECT_TRUE(InboundPermitted(kNeighbour));

    // A session change wakes the work loop at once: a pass asks the cloud for data again.
    const int dataRequests = testing::TestCloudRequestCount(kDataPath);
    ASSERT_EQ(p::SendSessionChange(kServiceName, kSessionLogon, 1), 0u);
    EXPECT_TRUE(Await([&] { return testing::TestCloudRequestCount(kDataPath) > dataRequests; }));

    // Protection off empties the driver of the list and the ban; on, the next pass reloads the list
    // from the cache.
    EXPECT_TRUE(Ask("protection off").ok);
    EXPECT_TRUE(AwaitStatusText("Not Protected"));
    EXPECT_EQ(DriverCounts(), std::make_pair(0u, 0u));
    EXPECT_EQ(LiveRules(), 0u);
    EXPECT_TRUE(Ask("protection on").ok);
    EXPECT_TRUE(Await([&] { return DriverCounts() == listed; })) << DriverCounts().first;
    EXPECT_TRUE(AwaitStatusText("Protected"));
    EXPECT_TRUE(Ask("pause +600").ok);
    EXPECT_TRUE(AwaitStatusText("Paused"));

    // Requests over the control pipe, as the desktop sends them.
    for (const char* words : {"configuration", "recent-blocks 10"}) {
        SCOPED_TRACE(words);
        EXPECT_TRUE(Ask(words).ok);
    }
    const testing::Output diagnostics = Ask("diagnostics");
    EXPECT_TRUE(diagnostics.ok);
    EXPECT_NE(diagnostics.text.find("\nclientCredential=configured\n"), std::string::npos) << diagnostics.text;
    EXPECT_EQ(diagnostics.text.find(testing::kTestCredential), std::string::npos);

    // Controls the service does not take leave it running.
    EXPECT_NE(Send(kServiceName, p::kServiceControlPause), 0u);
    EXPECT_EQ(Status(kServiceName).currentState, p::kServiceRunning);

    injection_.reset();
    driver_.reset();
    const auto stopSent = Clock::now();
    ASSERT_EQ(Send(kServiceName, p::kServiceControlStop), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceStopped));
    EXPECT_LT(Clock::now() - stopSent, kStopBound);
    EXPECT_EQ(Status(kServiceName).win32ExitCode, 0u);
    EXPECT_EQ(Status(kDriverServiceName).currentState, p::kServiceStopped);
    EXPECT_NE(events_->AwaitLine("kind=ServiceStopping"), "");
    // The service's process ends after its last report, the driver host's with its service: nothing
    // of either is left.
    for (const uint32_t id : {processId, driverProcessId}) {
        const std::filesystem::path process = "/proc/" + std::to_string(id);
        EXPECT_TRUE(Await([&] { return !std::filesystem::exists(process); })) << process;
    }
    // The cache file, which the service holds without sharing while it runs, holds what the driver
    // held.
    EXPECT_EQ(CacheCounts(), listed);
    // The configuration file is the service's alone.
    EXPECT_EQ(RunCommand("stat -c %u:%a " + configPath_).text, "0:600\n");
}

// The driver service restarted by the manager while the cloud answers every request with 500: the
// pass that reconnects the driver loads the cached list into it, though no reply comes to do so.
TEST_F(ServiceProgramTest, ADriverServiceRestartedWhileTheCloudFailsHoldsTheListAgainWithinOnePass) {
    ASSERT_EQ(Send(kServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceRunning));
    ASSERT_TRUE(AwaitStatusText("Protected")) << Ask("status").text;
    ASSERT_TRUE(ConnectInjection());
    ASSERT_TRUE(Await([&] { return !NamePermitted(kListedName); })) << "the first pass syncs the list";
    for (const char* fault : {"status/fault/status/500", "data/fault/status/500"}) {
        ASSERT_TRUE(testing::TestCloudCommand(fault));
    }

    injection_.reset();
    ASSERT_EQ(Send(kDriverServiceName, p::kServiceControlStop), 0u);
    ASSERT_TRUE(AwaitState(kDriverServiceName, p::kServiceStopped));
    ASSERT_TRUE(AwaitStatusText("Degraded")) << "the service saw its driver go";
    ASSERT_EQ(Send(kDriverServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kDriverServiceName, p::kServiceRunning));
    ASSERT_TRUE(ConnectInjection());
    EXPECT_TRUE(NamePermitted(kListedName)) << "a new driver holds nothing";

    // One pass, woken by a session change; the next would come a minute later, past the patience.
    const int dataRequests = testing::TestCloudRequestCount(kDataPath);
    ASSERT_EQ(p::SendSessionChange(kServiceName, kSessionLogon, 1), 0u);
    EXPECT_TRUE(Await([&] { return !NamePermitted(kListedName); }));
    EXPECT_GT(testing::TestCloudRequestCount(kDataPath), dataRequests) << "the pass asked the cloud and failed";
    EXPECT_TRUE(AwaitStatusText("Protected"));
}

// A quarantine's rule outlives the run that made it when the service is killed; the next run clears
// the driver's address rules once it has the device, so the address connects again.
TEST_F(ServiceProgramTest, TheBanOfAKilledRunIsLiftedOnceTheNextRunHasTheDevice) {
    ASSERT_EQ(Send(kServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceRunning));
    ASSERT_TRUE(AwaitStatusText("Protected")) << Ask("status").text;
    ASSERT_NO_FATAL_FAILURE(AppendFailedLogons(kAttacker));
    driver_ = std::make_unique<DriverInterface>(nullptr);
    ASSERT_TRUE(driver_->Open());
    ASSERT_TRUE(Await([&] { return LiveRules() == 1; }, kQuarantinePatience)) << LiveRules();
    ASSERT_TRUE(ConnectInjection());
    ASSERT_FALSE(InboundPermitted(kAttacker));

    uint32_t error = 0;
    const p::test::OwnedHandle service(p::OpenProcessForTermination(Status(kServiceName).processId, error));
    ASSERT_NE(service.get(), nullptr) << error;
    ASSERT_EQ(p::TerminateProcessHandle(service.get(), 1), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceStopped));
    EXPECT_EQ(Status(kDriverServiceName).currentState, p::kServiceRunning);
    EXPECT_FALSE(InboundPermitted(kAttacker)) << "the driver keeps the killed run's rule";

    ASSERT_EQ(Send(kServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceRunning));
    EXPECT_TRUE(Await([&] { return InboundPermitted(kAttacker); }, kQuarantinePatience));
    EXPECT_EQ(LiveRules(), 0u);
}

// A folder where the cache file belongs: the driver is connected but gets no policy, so the service
// reads "Degraded", and its log says why in a default configuration (no debug mode).
TEST_F(ServiceProgramTest, AFolderInPlaceOfTheCacheLeavesTheServiceDegradedAndTheLogSaysWhy) {
    const std::string cachePath = apiFolder_ + "/cache.bin";
    std::filesystem::create_directory(p::test::PathFromUtf8(cachePath));
    ASSERT_EQ(Send(kServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceRunning));
    // The driver connected at the work loop's start, and the first pass asked the cloud for data.
    ASSERT_TRUE(AwaitState(kDriverServiceName, p::kServiceRunning));
    ASSERT_TRUE(Await([] { return testing::TestCloudRequestCount(kDataPath) >= 1; }));
    const std::string status = Ask("status").text;
    EXPECT_EQ(Field(status, "statusText"), "Degraded") << status;
    EXPECT_EQ(Field(status, "agentRunning"), "true") << status;
    const std::string line = LogLine("Opening the cache file failed with error 5: ");
    EXPECT_NE(line.find("/cache.bin"), std::string::npos) << line;
}

// The service's folder on a small file system filled to the brim (its log has room kept for it):
// the cache cannot be created, so the start and a requested sync fail cleanly with 112, where a
// store into a sparse mapping killed the service; it keeps answering, reads "Degraded", and the
// driver keeps the lists it held.
class FullDiskServiceTest : public ServiceProgramTest {
protected:
    // By default room beside the program for its configuration and log, far less than the cache's
    // 200 MiB.
    explicit FullDiskServiceTest(uint64_t room = 8 << 20) : room_(room) {}

    void SetUp() override {
        const std::string folder = moduleFolder_.Utf8("api");
        std::filesystem::create_directories(p::test::PathFromUtf8(folder));
        disk_.emplace(folder, std::filesystem::file_size(p::test::PathFromUtf8(QVSKY_API_PROGRAM)) + room_);
        if (!disk_->Mounted()) GTEST_SKIP() << "a file system of the test's own needs root";
        ServiceProgramTest::SetUp();
    }
    void TearDown() override {
        ServiceProgramTest::TearDown();
        disk_.reset();
    }

    uint64_t room_;
    std::optional<p::test::SmallFileSystem> disk_;
};

TEST_F(FullDiskServiceTest, TheCacheStepFailsCleanlyAndTheServiceKeepsAnswering) {
    ASSERT_TRUE(disk_->Reserve(std::string(kLogFileName), 1 << 20));
    ASSERT_TRUE(disk_->FillToTheBrim());
    // The driver holds the list before the service starts, as after a run whose service crashed.
    ASSERT_EQ(Send(kDriverServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kDriverServiceName, p::kServiceRunning));
    driver_ = std::make_unique<DriverInterface>(nullptr);
    ASSERT_TRUE(driver_->Open());
    ASSERT_TRUE(driver_->AddDomainHashes({QvWardenHashDomain(kListedName, std::strlen(kListedName))}));
    ASSERT_TRUE(ConnectInjection());
    ASSERT_FALSE(NamePermitted(kListedName));

    ASSERT_EQ(Send(kServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceRunning));
    const uint32_t processId = Status(kServiceName).processId;
    ASSERT_TRUE(SubscribeToEvents());
    EXPECT_TRUE(Await([&] { return !LogLine("failed with error 112").empty(); })) << LogLine("cache");
    EXPECT_TRUE(Ask("sync").ok);
    EXPECT_NE(events_->AwaitLine("kind=ProtectionUpdateFailed"), "");

    EXPECT_TRUE(Ask("ping").ok);
    EXPECT_EQ(Field(Ask("status").text, "statusText"), "Degraded");
    EXPECT_EQ(Status(kServiceName).processId, processId) << "the same process answers";
    EXPECT_FALSE(NamePermitted(kListedName)) << "the driver keeps its lists";
    EXPECT_EQ(DriverCounts(), std::make_pair(0u, 1u));
}

// A cache as an earlier version left it: sparse, with the header and one entry in each table written
// and holes everywhere else. Written and read with plain file calls, since a mapping gives the holes
// their space, which a full disk refuses.
struct StoredCache {
    PolicyCacheHeader header;
    _HASH_ENTRY ip;
    _HASH_ENTRY domain;
};
constexpr uint64_t kDomainTableOffset = kPolicyCacheHeaderSize + uint64_t{kPolicyCacheTableCapacity} * 16;

StoredCache ListedCache() {
    StoredCache stored{};
    stored.ip = *testing::HashOfAddress(testing::kListedAddress);
    stored.domain = QvWardenHashDomain(testing::kListedName, std::strlen(testing::kListedName));
    const CacheDigest digest = *ComputeCacheDigest(&stored.ip, 1, &stored.domain, 1);
    stored.header = {kPolicyCacheMagic, kPolicyCacheVersion, 1, 1, 1700000000, 1700000000, {}};
    std::memcpy(stored.header.digest, digest.data(), digest.size());
    return stored;
}

bool WriteSparseCache(const std::string& path, const StoredCache& stored) {
    {
        std::ofstream file(p::test::PathFromUtf8(path), std::ios::binary);
        file.write(reinterpret_cast<const char*>(&stored.header), sizeof stored.header);
        file.write(reinterpret_cast<const char*>(&stored.ip), sizeof stored.ip);
        file.seekp(static_cast<std::streamoff>(kDomainTableOffset));
        file.write(reinterpret_cast<const char*>(&stored.domain), sizeof stored.domain);
        if (!file.flush()) return false;
    }
    std::filesystem::resize_file(p::test::PathFromUtf8(path), kPolicyCacheFileSize);
    return true;
}

// The stored header and first entries; zeros where the file is missing or short.
StoredCache ReadCache(const std::string& path) {
    StoredCache stored{};
    std::ifstream file(p::test::PathFromUtf8(path), std::ios::binary);
    file.read(reinterpret_cast<char*>(&stored.header), sizeof stored.header);
    file.read(reinterpret_cast<char*>(&stored.ip), sizeof stored.ip);
    file.seekg(static_cast<std::streamoff>(kDomainTableOffset));
    file.read(reinterpret_cast<char*>(&stored.domain), sizeof stored.domain);
    return stored;
}

// The disk has room for the cache once its filler is gone.
class FullDiskStoredCacheTest : public FullDiskServiceTest {
protected:
    FullDiskStoredCacheTest() : FullDiskServiceTest((8 << 20) + kPolicyCacheFileSize) {}
};

// A stored cache holding the listed name and address, sparse, on a disk filled to the brim: the
// start cannot give its holes their space, so the service runs "Degraded" with 112 in its log, and
// the file stays as it was, where it used to be deleted with the policy it held. Once the disk has
// room, the next start opens it and loads the driver from it, with the cloud refusing every data
// request, so that nothing but the stored cache can have done it.
TEST_F(FullDiskStoredCacheTest, AStoredCacheOnAFullDiskIsKeptAndLoadsTheDriverOnceThereIsRoom) {
    const std::string cachePath = apiFolder_ + "/cache.bin";
    const StoredCache stored = ListedCache();
    ASSERT_TRUE(WriteSparseCache(cachePath, stored));
    ASSERT_TRUE(disk_->Reserve(std::string(kLogFileName), 1 << 20));
    ASSERT_TRUE(disk_->FillToTheBrim());

    ASSERT_EQ(Send(kServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceRunning));
    ASSERT_TRUE(Await([] { return testing::TestCloudRequestCount(kDataPath) >= 1; }));
    EXPECT_FALSE(LogLine("Opening the cache file failed with error 112").empty()) << LogLine("cache");
    EXPECT_EQ(Field(Ask("status").text, "statusText"), "Degraded");
    const std::filesystem::path process = "/proc/" + std::to_string(Status(kServiceName).processId);
    ASSERT_EQ(Send(kServiceName, p::kServiceControlStop), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceStopped));
    // The process ends after its last report; the next start waits for that.
    ASSERT_TRUE(Await([&] { return !std::filesystem::exists(process); }));
    const StoredCache kept = ReadCache(cachePath);
    EXPECT_EQ(std::memcmp(&kept, &stored, sizeof stored), 0) << "the stored cache is kept as it was";
    EXPECT_EQ(p::QueryFileSize(cachePath), kPolicyCacheFileSize);

    std::filesystem::remove(p::test::PathFromUtf8(apiFolder_ + "/filler"));
    ASSERT_TRUE(testing::TestCloudCommand("data/fault/status/500"));
    ASSERT_EQ(Send(kServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceRunning));
    ASSERT_TRUE(AwaitState(kDriverServiceName, p::kServiceRunning));
    driver_ = std::make_unique<DriverInterface>(nullptr);
    ASSERT_TRUE(driver_->Open());
    EXPECT_TRUE(Await([&] { return DriverCounts() == std::make_pair(1u, 1u); })) << DriverCounts().first;
    EXPECT_TRUE(AwaitStatusText("Protected")) << Ask("status").text;
}

}  // namespace
}  // namespace qvsky::service
