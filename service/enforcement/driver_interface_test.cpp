// The driver client against a scripted device and a fake service manager, in virtual time: batch
// splits, busy retries and their back-off, stops, short answers, rules and the pending read.
#include "service/enforcement/driver_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "platform/clock/clock_fake.h"
#include "platform/driver_device/driver_device_fake.h"
#include "platform/service_control/service_control_fake.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;
using Answer = p::FakeDriverDevices::Answer;
using Call = p::FakeDriverDevices::Call;

// The fake clock, with the sleeps recorded and a hook that runs inside each sleep.
class RecordingClock final : public p::IClock {
public:
    // Both readings pass straight to the wrapped fake clock, so checks such as the 10 000 ms after
    // a timed-out request read the same virtual time that the client and the fake device used.
    int64_t UnixSeconds() override { return clock.UnixSeconds(); }
    std::chrono::milliseconds Monotonic() override { return clock.Monotonic(); }
    // The duration is recorded before the hook runs and before virtual time moves on, so the hook
    // sees the client in the middle of a back-off pause; that is how a stop is slipped in between
    // two attempts.
    void SleepFor(std::chrono::milliseconds duration) override {
        sleeps.push_back(static_cast<uint32_t>(duration.count()));
        if (duringSleep) duringSleep();
        clock.SleepFor(duration);
    }
    // Waits are forwarded without being recorded, so `sleeps` holds only the client's SleepFor
    // pauses, which are the retry back-offs the tests compare.
    bool WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds timeout, const std::function<bool()>& ready) override {
        return clock.WaitFor(condition, lock, timeout, ready);
    }

    p::FakeClock clock;
    std::vector<uint32_t> sleeps;
    std::function<void()> duringSleep;
};

// Reads the first four input bytes as a little-endian count and gives 0 for shorter input; for
// example, bytes A0 86 01 00 give 100 000.
uint32_t BatchCount(const Call& call) {
    return call.input.size() < 4
               ? 0
               : static_cast<uint32_t>(call.input[0] | call.input[1] << 8 | call.input[2] << 16 | call.input[3] << 24);
}

// Copies raw memory so that an expected payload can be compared byte for byte with the input the
// client sent.
std::vector<uint8_t> Bytes(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + size);
}

class DriverInterfaceTest : public testing::Test {
protected:
    // Every TEST_F starts with the client open on the fake device, so any failure a test expects
    // comes from the scripted answers and not from a missing device.
    void SetUp() override { ASSERT_TRUE(client_.Open()); }

    // Answers the first `busyAnswers` add requests with `error`, the rest with success.
    void AnswerAddsWith(uint32_t error, int busyAnswers) {
        // The counter lives in a shared_ptr because the script lambda captures by value and must
        // keep one count across all its calls; fetch_sub returns the old value, so with two busy
        // answers, calls one and two see 2 and 1 and fail, and call three sees 0 and succeeds.
        auto remaining = std::make_shared<std::atomic<int>>(busyAnswers);
        devices_.SetScript([=](const Call& call) {
            // Requests with any other code get the default answer, which every test here treats as
            // success.
            if (call.code != IOCTL_ADD_IP_HASHES) return Answer{};
            // The third field marks the answer as pending; false means the request completes at
            // once with the error and no output bytes.
            return remaining->fetch_sub(1) > 0 ? Answer{error, {}, false} : Answer{};
        });
    }

    // Keeps the recorded order, so index 0 is the first request with that code.
    std::vector<Call> CallsOf(uint32_t code) {
        std::vector<Call> calls;
        for (const Call& call : devices_.Calls()) {
            if (call.code == code) calls.push_back(call);
        }
        return calls;
    }

    // Declaration order matters: devices_ is built on clock_.clock, and client_ comes last because
    // it holds references to devices_, services_, clock_ and lines_, and members are initialized
    // in declaration order.
    RecordingClock clock_;
    p::FakeDriverDevices devices_{clock_.clock};
    p::FakeServiceControl services_;
    std::vector<std::string> lines_;
    DriverInterface client_{[this](const std::string& line) { lines_.push_back(line); }, devices_, services_, clock_};
};

// pairs is the number of entries, arrayForm chooses AddIpHashArray over AddIpHashes, and batches
// lists the entry count expected in each request, in order.
struct BatchCase {
    const char* name;
    size_t pairs;
    bool arrayForm;
    std::vector<uint32_t> batches;
};

class DriverInterfaceBatchTest : public DriverInterfaceTest, public testing::WithParamInterface<BatchCase> {};

TEST_P(DriverInterfaceBatchTest, SplitsIntoBatchesOfAtMostOneHundredThousandPairs) {
    std::vector<_HASH_ENTRY> entries(GetParam().pairs);
    // Each entry gets distinct values, so any entry that is moved, dropped or repeated shows in
    // the byte comparison below.
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = {i + 1, ~i};
    const bool sent = GetParam().arrayForm
                          ? client_.AddIpHashArray(entries.data(), static_cast<uint32_t>(entries.size()))
                          : client_.AddIpHashes(entries);
    EXPECT_TRUE(sent);
    const std::vector<Call> calls = CallsOf(IOCTL_ADD_IP_HASHES);
    // For "Nothing" this expects no request at all, so an empty send still reports success.
    ASSERT_EQ(calls.size(), GetParam().batches.size());
    size_t first = 0;
    for (size_t j = 0; j < calls.size(); ++j) {
        SCOPED_TRACE(j);
        const uint32_t n = GetParam().batches[j];
        EXPECT_EQ(BatchCount(calls[j]), n);
        // A request is a 4-byte count plus 16 bytes per entry; with 100 001 pairs the first
        // request carries 4 + 1 600 000 bytes and the second 20.
        ASSERT_EQ(calls[j].input.size(), 4 + 16 * size_t{n});
        // Add requests ask for no output buffer.
        EXPECT_EQ(calls[j].outputSize, 0u);
        EXPECT_EQ(std::vector<uint8_t>(calls[j].input.begin() + 4, calls[j].input.end()),
                  Bytes(entries.data() + first, 16 * size_t{n}));
        // first is the running offset into entries, so the second batch is compared against
        // entries starting at index 100 000.
        first += n;
    }
}

// The name field becomes the test name suffix, so a failure names its case.
INSTANTIATE_TEST_SUITE_P(Batches, DriverInterfaceBatchTest,
                         testing::ValuesIn(std::vector<BatchCase>{
                             {"Nothing", 0, false, {}},
                             {"OnePair", 1, true, {1}},
                             {"ExactlyOneBatch", 100'000, false, {100'000}},
                             {"OneMoreThanABatch", 100'001, false, {100'000, 1}},
                             {"OneMoreThanABatchAsArray", 100'001, true, {100'000, 1}},
                         }),
                         [](const testing::TestParamInfo<BatchCase>& param) { return std::string(param.param.name); });

// Ten busy answers followed by a success give eleven calls and ten pauses, one before each retry.
TEST_F(DriverInterfaceTest, BusyTenTimesThenAcceptedSendsTheBatch) {
    AnswerAddsWith(p::kErrorBusy, 10);
    EXPECT_TRUE(client_.AddIpHashes(std::vector<_HASH_ENTRY>(3)));
    EXPECT_EQ(CallsOf(IOCTL_ADD_IP_HASHES).size(), 11u);
    // The vector form doubles with a random 0..99 ms on top, capped at 5000 ms.
    ASSERT_EQ(clock_.sleeps.size(), 10u);
    EXPECT_EQ(clock_.sleeps[0], 100u);
    for (size_t i = 1; i < clock_.sleeps.size(); ++i) {
        SCOPED_TRACE(i);
        // Each pause lies between double the one before and double plus 99, capped at 5000; after
        // 100, the second pause is anywhere from 200 to 299.
        EXPECT_GE(clock_.sleeps[i], std::min(2 * clock_.sleeps[i - 1], 5000u));
        EXPECT_LE(clock_.sleeps[i], std::min(2 * clock_.sleeps[i - 1] + 99, 5000u));
    }
}

TEST_F(DriverInterfaceTest, BusyElevenTimesFailsThatBatchOnlyAndTheNextIsStillSent) {
    // Both forms run on the same client; `before` and the cleared `sleeps` keep each pass's counts
    // apart.
    for (const bool arrayForm : {false, true}) {
        SCOPED_TRACE(arrayForm ? "array form" : "vector form");
        const size_t before = CallsOf(IOCTL_ADD_IP_HASHES).size();
        clock_.sleeps.clear();
        // Eleven busy answers use up every attempt of the first batch, and the script's twelfth
        // answer is a success, so the one-entry second batch still goes through while the whole
        // send reports false.
        AnswerAddsWith(p::kErrorBusy, 11);
        const std::vector<_HASH_ENTRY> entries(100'001);
        const bool sent = arrayForm ? client_.AddIpHashArray(entries.data(), 100'001) : client_.AddIpHashes(entries);
        EXPECT_FALSE(sent);
        const std::vector<Call> calls = CallsOf(IOCTL_ADD_IP_HASHES);
        ASSERT_EQ(calls.size() - before, 12u);  // eleven attempts of the first batch, one of the second
        EXPECT_EQ(BatchCount(calls.back()), 1u);
        if (arrayForm) {
            // The array form adds no jitter: 100 doubling up to 3200, then held at 5000, giving
            // ten pauses between eleven attempts.
            EXPECT_EQ(clock_.sleeps, (std::vector<uint32_t>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000, 5000}));
            // The log counts the attempts actually made.
            EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                                "DriverInterface: AddIpHashArray: batch 1 failed after 11 attempts"),
                      lines_.end());
        }
    }
}

// A not-ready answer ends the vector form after its single call, while the array form retries it
// and succeeds on the second call, bringing the total to three.
TEST_F(DriverInterfaceTest, NotReadyIsRetriedByTheArrayFormOnly) {
    AnswerAddsWith(p::kErrorNotReady, 1);
    EXPECT_FALSE(client_.AddIpHashes(std::vector<_HASH_ENTRY>(1)));
    EXPECT_EQ(CallsOf(IOCTL_ADD_IP_HASHES).size(), 1u);

    AnswerAddsWith(p::kErrorNotReady, 1);
    const std::vector<_HASH_ENTRY> entries(1);
    EXPECT_TRUE(client_.AddIpHashArray(entries.data(), 1));
    EXPECT_EQ(CallsOf(IOCTL_ADD_IP_HASHES).size(), 3u);
}

TEST_F(DriverInterfaceTest, AStopDuringARetrySleepEndsTheSendBeforeItsNextAttempt) {
    AnswerAddsWith(p::kErrorBusy, 100);
    // The stop is set from another thread and joined before the sleep returns, so it lands while
    // the client is inside its first back-off.
    clock_.duringSleep = [this] { std::thread([this] { client_.RequestStop(); }).join(); };
    // 200 000 entries make two batches, yet only one request goes out: the second batch is not
    // attempted after the stop either.
    EXPECT_FALSE(client_.AddIpHashes(std::vector<_HASH_ENTRY>(200'000)));
    EXPECT_EQ(CallsOf(IOCTL_ADD_IP_HASHES).size(), 1u);
    EXPECT_EQ(clock_.sleeps.size(), 1u);
    // Every later request refuses to start until the stop is reset.
    _HASH_COUNTS counts;
    EXPECT_FALSE(client_.GetHashCounts(counts));
    client_.ResetStop();
    // Eight bytes is a whole _HASH_COUNTS record (two 4-byte counters), so this read can succeed
    // once the stop is reset.
    devices_.SetScript([](const Call&) { return Answer{0, std::vector<uint8_t>(8), false}; });
    EXPECT_TRUE(client_.GetHashCounts(counts));
}

TEST_F(DriverInterfaceTest, ATimedOutRequestIsCancelledAndFails) {
    // Every request stays pending and is never completed, so the counter read can end only by
    // timing out.
    devices_.SetScript([](const Call&) { return Answer{0, {}, true}; });
    _HASH_COUNTS counts;
    EXPECT_FALSE(client_.GetHashCounts(counts));
    EXPECT_EQ(devices_.InFlight(), 0u);
    // The clock reads exactly 10 000 ms afterwards, which is the time the timed-out wait used.
    EXPECT_EQ(clock_.clock.Monotonic(), 10'000ms);
}

// An answer shorter than the record fails the read: 8 of 8 and 16 of 16 bytes succeed, while 4 and
// 15 fail; the 8-byte answer holds the counts 1 and 2, which sum to 3.
TEST_F(DriverInterfaceTest, CounterReadsNeedTheirWholeRecord) {
    struct Case {
        const char* name;
        std::vector<uint8_t> answer;
        bool hashCounts;
        bool ok;
    } cases[] = {
        {"hash counts, 8 bytes", {1, 0, 0, 0, 2, 0, 0, 0}, true, true},
        {"hash counts, 4 bytes", {1, 0, 0, 0}, true, false},
        {"rule counts, 16 bytes", std::vector<uint8_t>(16, 1), false, true},
        {"rule counts, 15 bytes", std::vector<uint8_t>(15, 1), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing c by reference is fine here because the request completes within the same loop
        // pass.
        devices_.SetScript([&](const Call&) { return Answer{0, c.answer, false}; });
        if (c.hashCounts) {
            _HASH_COUNTS counts;
            EXPECT_EQ(client_.GetHashCounts(counts), c.ok);
            if (c.ok) {
                EXPECT_EQ(counts.IpItems + counts.DomainItems, 3u);
            }
        } else {
            _IP_RULE_COUNTS counts;
            EXPECT_EQ(client_.GetIpRuleCounts(counts), c.ok);
        }
    }
}

// Builds the smallest valid block rule, with version and size filled in, so the tests vary only
// the Id.
_IP_RULE Rule(uint64_t id) {
    _IP_RULE rule{};
    rule.Version = IP_RULE_VERSION;
    rule.Size = sizeof(_IP_RULE);
    rule.Id = id;
    rule.Action = IP_RULE_ACTION_BLOCK;
    return rule;
}

// A list of 257 rules, an Id of 0, and duplicate Ids are all refused before anything is sent, in
// both add and remove; empty lists succeed without sending a request.
TEST_F(DriverInterfaceTest, RuleListsThatTheDriverWouldRefuseAreNotSent) {
    std::vector<_IP_RULE> tooMany;
    for (uint64_t id = 1; id <= 257; ++id) tooMany.push_back(Rule(id));
    EXPECT_FALSE(client_.AddIpRules(tooMany));
    EXPECT_FALSE(client_.AddIpRules({Rule(1), Rule(0)}));
    EXPECT_FALSE(client_.AddIpRules({Rule(7), Rule(3), Rule(7)}));
    EXPECT_FALSE(client_.RemoveIpRules({4, 4}));
    EXPECT_FALSE(client_.RemoveIpRules({0}));
    EXPECT_TRUE(client_.AddIpRules({}));
    EXPECT_TRUE(client_.RemoveIpRules({}));
    EXPECT_TRUE(devices_.Calls().empty());
}

// Each request starts with two little-endian 32-bit words, 1 and then the item count, 2 here;
// rules follow as raw structs and removals as 8-byte ids, both in the caller's order (9 before 2,
// 5 before 1), without sorting.
TEST_F(DriverInterfaceTest, RuleRequestsCarryTheirHeaderAndTheCallersOrder) {
    const std::vector<_IP_RULE> rules{Rule(9), Rule(2)};
    ASSERT_TRUE(client_.AddIpRules(rules));
    ASSERT_TRUE(client_.RemoveIpRules({5, 1}));
    const std::vector<Call> calls = devices_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, IOCTL_ADD_IP_RULES);
    std::vector<uint8_t> expected{1, 0, 0, 0, 2, 0, 0, 0};
    const std::vector<uint8_t> body = Bytes(rules.data(), 2 * sizeof(_IP_RULE));
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(calls[0].input, expected);
    EXPECT_EQ(calls[1].code, IOCTL_REMOVE_IP_RULES);
    EXPECT_EQ(calls[1].input,
              (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(DriverInterfaceTest, AReadOffersWholeRecordsAndRefusesAPartialAnswer) {
    std::vector<_BLOCK_NOTIFICATION> none;
    // An empty buffer returns 0 without sending a request.
    EXPECT_EQ(client_.ReadBlockNotifications(none), 0u);
    EXPECT_TRUE(devices_.Calls().empty());

    struct Case {
        const char* name;
        size_t answerBytes;
        bool pending;  // answered later, through the wait, or at once
        uint32_t error;
        uint32_t records;
        bool failedAtOnce;  // a caller in a loop must pause before the next read
    } cases[] = {
        {"two records at once", 64, false, 0, 2, false}, {"forty bytes at once", 40, false, 0, 0, true},
        {"two records later", 64, true, 0, 2, false},    {"forty bytes later", 40, true, 0, 0, false},
        {"refused at once", 0, false, 31, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer{c.error, std::vector<uint8_t>(c.answerBytes, 7), false};
        devices_.SetScript([&](const Call&) { return c.pending ? Answer{0, {}, true} : answer; });
        // Stands in for the driver answering later: it waits until the read is in flight, then
        // completes it with the case's answer.
        std::thread completer([&] {
            if (!c.pending) return;
            while (devices_.InFlight() == 0) std::this_thread::sleep_for(1ms);
            devices_.CompleteInFlight(answer);
        });
        std::vector<_BLOCK_NOTIFICATION> records(1024);
        // Starts at the opposite of the expected value, so the check proves the client wrote the
        // flag.
        bool failedAtOnce = !c.failedAtOnce;
        EXPECT_EQ(client_.ReadBlockNotifications(records, &failedAtOnce), c.records);
        EXPECT_EQ(failedAtOnce, c.failedAtOnce);
        completer.join();
        EXPECT_EQ(devices_.Calls().back().code, IOCTL_READ_BLOCK_NOTIFICATIONS);
        // 1024 records of 32 bytes each make the 32 768-byte output buffer.
        EXPECT_EQ(devices_.Calls().back().outputSize, 32'768u);
        if (c.records == 2) {
            // The answer bytes are all 7, so the second record's h1 reads 0x0707070707070707.
            EXPECT_EQ(records[1].h1, 0x0707070707070707u);
        }
    }
}

TEST_F(DriverInterfaceTest, AStopEndsAWaitingReadAtOnceAndCancelsIt) {
    devices_.SetScript([](const Call&) { return Answer{0, {}, true}; });
    std::vector<_BLOCK_NOTIFICATION> records(1024);
    auto read = std::async(std::launch::async, [&] { return client_.ReadBlockNotifications(records); });
    while (devices_.InFlight() == 0) std::this_thread::sleep_for(1ms);
    // The stop ends the waiting read with 0 and cancels its request, so nothing is left in flight,
    // and the next read sends no request (still one call).
    client_.RequestStop();
    EXPECT_EQ(read.get(), 0u);
    EXPECT_EQ(devices_.InFlight(), 0u);
    // A stopped client starts no new read.
    EXPECT_EQ(client_.ReadBlockNotifications(records), 0u);
    EXPECT_EQ(devices_.Calls().size(), 1u);
}

TEST_F(DriverInterfaceTest, CloseEndsAWaitingReadAndClosesTheDevice) {
    devices_.SetScript([](const Call&) { return Answer{0, {}, true}; });
    std::vector<_BLOCK_NOTIFICATION> records(16);
    auto read = std::async(std::launch::async, [&] { return client_.ReadBlockNotifications(records); });
    while (devices_.InFlight() == 0) std::this_thread::sleep_for(1ms);
    // Close ends the waiting read and closes the device; a new Open clears the stop that Close
    // set.
    client_.Close();
    EXPECT_EQ(read.get(), 0u);
    EXPECT_FALSE(client_.IsOpen());
    EXPECT_EQ(devices_.OpenDevices(), 0u);
    // Open again: the stop of the close no longer holds.
    ASSERT_TRUE(client_.Open());
    _HASH_COUNTS counts;
    devices_.SetScript([](const Call&) { return Answer{0, std::vector<uint8_t>(8), false}; });
    EXPECT_TRUE(client_.GetHashCounts(counts));
}

TEST_F(DriverInterfaceTest, WithoutADriverOpenFailsAndNothingIsSent) {
    // A second client shares the fakes but meets an open error; no operation, not even ClearHashes
    // (which returns nothing), reaches the device.
    DriverInterface closed([](const std::string&) {}, devices_, services_, clock_);
    devices_.SetOpenError(p::kErrorFileNotFound);
    EXPECT_FALSE(closed.Open());
    EXPECT_FALSE(closed.IsOpen());
    _HASH_COUNTS counts;
    EXPECT_FALSE(closed.GetHashCounts(counts));
    EXPECT_FALSE(closed.AddIpHashes(std::vector<_HASH_ENTRY>(1)));
    EXPECT_FALSE(closed.ClearIpRules());
    closed.ClearHashes();
    EXPECT_TRUE(devices_.Calls().empty());
}

// The service is started only when it is not running, and an "already running" answer still counts
// as started; a stop is sent only to a running service, and a stop stuck pending fails after at
// least 30 s of virtual time.
TEST_F(DriverInterfaceTest, TheDriverServiceStartsAndStopsOnlyWhenNeeded) {
    struct Case {
        const char* name;
        uint32_t state;
        uint32_t startError;
        bool started;
        uint32_t startCalls;
    } cases[] = {
        {"stopped", p::kServiceStopped, 0, true, 1},
        {"running", p::kServiceRunning, 0, true, 0},
        {"answers already running", p::kServiceStopped, p::kErrorServiceAlreadyRunning, true, 1},
        {"refuses", p::kServiceStopped, p::kErrorServiceDisabled, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p::FakeServiceControl::Service service;
        service.state = c.state;
        service.startError = c.startError;
        // Adding under the same name gives a fresh record each pass, so `starts` counts only this
        // case's calls.
        services_.Add(kDriverServiceName, service);
        EXPECT_EQ(client_.StartDriverService(), c.started);
        EXPECT_EQ(services_.Get(kDriverServiceName).starts, c.startCalls);
    }
    // The default service record is stopped, so this stop sends no control.
    services_.Add(kDriverServiceName, {});
    EXPECT_TRUE(client_.StopDriverService());  // already stopped: no control
    EXPECT_EQ(services_.Get(kDriverServiceName).stops, 0u);
    services_.SetState(kDriverServiceName, p::kServiceRunning);
    EXPECT_TRUE(client_.StopDriverService());
    EXPECT_EQ(services_.Get(kDriverServiceName).state, p::kServiceStopped);

    // A stop that never ends is given up after 30 s of virtual time.
    p::FakeServiceControl::Service stuck;
    stuck.state = p::kServiceRunning;
    stuck.stopStaysPending = true;
    services_.Add(kDriverServiceName, stuck);
    const auto before = clock_.clock.Monotonic();
    EXPECT_FALSE(client_.StopDriverService());
    EXPECT_GE(clock_.clock.Monotonic() - before, 30'000ms);
}

}  // namespace
}  // namespace qvsky::service
