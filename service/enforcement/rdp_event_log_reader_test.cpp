// The event-log reader on a fake event log, and the value conversions it reads events with.
#include "service/enforcement/rdp_event_log_reader.h"

#include <gtest/gtest.h>

#include "platform/event_log/event_log_fake.h"
#include "service/enforcement/rdp_event_values.h"

namespace qvsky::service {
namespace {

using platform::EventValue;
using platform::EventValueType;
using platform::FakeEvent;

// One second in 100-ns units, with a fixed base time kT0 in seconds and in those units.
constexpr int64_t kSecond = 10'000'000;
constexpr int64_t kT0Seconds = 1'765'000'000;
constexpr int64_t kT0 = kT0Seconds * kSecond;

// `fraction` adds sub-second units, which the conversion to event time drops.
EventValue FileTimeAt(int64_t unixSeconds, uint64_t fraction = 0) {
    return EventValue::Unsigned(EventValueType::FileTime,
                                static_cast<uint64_t>(unixSeconds + 11'644'473'600) * 10'000'000 + fraction);
}

// The three values are named in the order the reader's value paths ask for them.
FakeEvent Logon(uint64_t recordId, int64_t unixSeconds, EventValue logonType, EventValue address, EventValue port) {
    return {recordId,
            FileTimeAt(unixSeconds),
            {{"LogonType", std::move(logonType)}, {"IpAddress", std::move(address)}, {"IpPort", std::move(port)}}};
}

// A type 10 logon with port text "0".
FakeEvent Rdp(uint64_t recordId, int64_t unixSeconds, const std::string& address) {
    return Logon(recordId, unixSeconds, EventValue::Unsigned(EventValueType::UInt32, 10), EventValue::Text(address),
                 EventValue::Text("0"));
}

// A type 3 logon, which counts only with port 0 and a nearby connection.
FakeEvent Network(uint64_t recordId, int64_t unixSeconds, const std::string& address, const std::string& port) {
    return Logon(recordId, unixSeconds, EventValue::Unsigned(EventValueType::UInt32, 3), EventValue::Text(address),
                 EventValue::Text(port));
}

// A connection event whose only value is the client address text.
FakeEvent Connection(uint64_t recordId, int64_t unixSeconds, const std::string& clientIp) {
    return {recordId, FileTimeAt(unixSeconds), {{"ClientIP", EventValue::Text(clientIp)}}};
}

class ReaderTest : public ::testing::Test {
protected:
    // Assigning to these vectors replaces what the queries return; the last element is the newest.
    std::vector<FakeEvent>& Security() { return log_.Channel(kSecurityChannel, kFailedLogonQuery); }
    std::vector<FakeEvent>& Connections() { return log_.Channel(kRdpCoreChannel, kRdpConnectionQuery); }

    // Also checks that every failure came back as type 10.
    std::vector<std::string> Addresses(const std::vector<RdpLogonFailure>& failures) {
        std::vector<std::string> addresses;
        for (const auto& failure : failures) {
            EXPECT_EQ(failure.logonType, 10u);
            addresses.push_back(failure.remoteAddress);
        }
        return addresses;
    }

    platform::FakeEventLog log_;
    std::vector<std::string> lines_;
    // Declared after `log_` and `lines_`, so both exist when the reader is built. The clock gives
    // kT0 + 123, which untimed events see cut to kT0.
    RdpEventLogReader reader_{log_, [this](const std::string& line) { lines_.push_back(line); },
                              [] { return kT0 + 123; }};
};

// Records 1 and 2 exist before Initialize and are never returned. Records 3 to 5 come back oldest
// first, the dash address included, with whole-second times and no log lines.
TEST_F(ReaderTest, FailuresAlreadyInTheLogAtStartAreSkippedAndNewOnesComeOldestFirst) {
    Security() = {Rdp(1, kT0Seconds - 60, "203.0.113.1"), Rdp(2, kT0Seconds - 30, "203.0.113.2")};
    reader_.Initialize();
    EXPECT_EQ(reader_.LastRecordId(), 2u);
    EXPECT_EQ(reader_.LastEventTime(), (kT0Seconds - 30) * kSecond);
    EXPECT_TRUE(reader_.ReadFailures().empty());
    EXPECT_TRUE(reader_.ReadFailures().empty());

    Security().push_back(Rdp(3, kT0Seconds, "203.0.113.3"));
    Security().push_back(Rdp(4, kT0Seconds + 1, "-"));  // read, and left to the tracker to ignore
    Security().push_back(Rdp(5, kT0Seconds + 2, "2001:db8::5"));
    const auto failures = reader_.ReadFailures();
    EXPECT_EQ(Addresses(failures), (std::vector<std::string>{"203.0.113.3", "-", "2001:db8::5"}));
    EXPECT_EQ(failures[0].time, kT0);
    EXPECT_EQ(reader_.LastRecordId(), 5u);
    EXPECT_TRUE(reader_.ReadFailures().empty());
    EXPECT_TRUE(lines_.empty());
}

// An empty log leaves the bookmark at 0, so the first failure counts. With query error 15007,
// Initialize keeps bookmark 1 and ReadFailures returns nothing, giving two log lines; the second
// names the code.
TEST_F(ReaderTest, AnEmptyLogStartsFromNothingAndAFailedQueryKeepsTheBookmark) {
    log_.Channel(kSecurityChannel, kFailedLogonQuery);
    reader_.Initialize();
    EXPECT_EQ(reader_.LastRecordId(), 0u);
    Security().push_back(Rdp(1, kT0Seconds, "203.0.113.1"));
    EXPECT_EQ(reader_.ReadFailures().size(), 1u);

    log_.queryErrors[kSecurityChannel] = 15007;
    reader_.Initialize();
    EXPECT_EQ(reader_.LastRecordId(), 1u);
    EXPECT_TRUE(reader_.ReadFailures().empty());
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_NE(lines_[1].find("15007"), std::string::npos);
}

// Bookmark 7, then a log whose newest id is 2: since 2 < 7 the whole log is read again and one
// line is logged. Then the newest id is still 2 but later (T+6 versus T+1), so the log is read
// again and a second line is logged.
TEST_F(ReaderTest, ACollapsedOrRecreatedLogIsReadAgainFromItsStart) {
    Security() = {Rdp(7, kT0Seconds - 10, "203.0.113.1")};
    reader_.Initialize();
    log_.Clear(kSecurityChannel, kFailedLogonQuery);
    Security() = {Rdp(1, kT0Seconds, "203.0.113.2"), Rdp(2, kT0Seconds + 1, "203.0.113.3")};
    EXPECT_EQ(Addresses(reader_.ReadFailures()), (std::vector<std::string>{"203.0.113.2", "203.0.113.3"}));
    EXPECT_EQ(lines_.size(), 1u);
    EXPECT_EQ(reader_.LastRecordId(), 2u);

    // The same newest record id with a later time: a re-created log.
    Security() = {Rdp(1, kT0Seconds + 5, "203.0.113.4"), Rdp(2, kT0Seconds + 6, "203.0.113.5")};
    EXPECT_EQ(Addresses(reader_.ReadFailures()), (std::vector<std::string>{"203.0.113.4", "203.0.113.5"}));
    EXPECT_EQ(lines_.size(), 2u);
}

// Initialize sets the bookmark to 100. Record 101 and records 100 down to 86 fill the first batch
// of 16; record 100 stops the walk, so only 16 events are fetched.
TEST_F(ReaderTest, TheWalkStopsAtTheBookmarkAfterOneBatch) {
    for (uint64_t id = 1; id <= 100; ++id) Security().push_back(Rdp(id, kT0Seconds, "203.0.113.1"));
    reader_.Initialize();
    Security().push_back(Rdp(101, kT0Seconds + 1, "203.0.113.2"));
    log_.fetched = 0;
    EXPECT_EQ(reader_.ReadFailures().size(), 1u);
    EXPECT_EQ(log_.fetched, 16u);
}

// Walked newest first: ids 9, 4 and 3 are kept (Int64 10 and text "10" both convert). The rest
// fail to render, have too few properties, have id 0, have a non-numeric type, a numeric or empty
// address, or type 2. The bookmark still reaches 9.
TEST_F(ReaderTest, UnreadableEventsAreSkippedButMoveTheBookmark) {
    reader_.Initialize();
    FakeEvent noRender = Rdp(1, kT0Seconds, "203.0.113.1");
    noRender.renderFails = true;
    FakeEvent fewProperties = Rdp(2, kT0Seconds, "203.0.113.2");
    fewProperties.systemPropertyCount = 9;
    FakeEvent noRecordId = Rdp(0, kT0Seconds, "203.0.113.3");
    FakeEvent noTime = Rdp(3, kT0Seconds, "203.0.113.4");
    noTime.timeCreated = EventValue::Unsigned(EventValueType::UInt64, 5);
    const auto typed = [](uint64_t id, EventValue logonType, EventValue address) {
        return Logon(id, kT0Seconds, std::move(logonType), std::move(address), EventValue::Text("0"));
    };
    Security() = {
        noRender,
        fewProperties,
        noRecordId,
        noTime,
        typed(4, EventValue::Text("10"), EventValue::Text("203.0.113.5")),
        typed(5, EventValue::Text("ten"), EventValue::Text("203.0.113.6")),
        typed(6, EventValue::Unsigned(EventValueType::UInt32, 10), EventValue::Unsigned(EventValueType::UInt32, 1)),
        typed(7, EventValue::Unsigned(EventValueType::UInt32, 10), EventValue::Text("")),
        typed(8, EventValue::Unsigned(EventValueType::UInt32, 2), EventValue::Text("203.0.113.7")),
        typed(9, EventValue::Signed(EventValueType::Int64, 10), EventValue::Text("203.0.113.8"))};
    const auto failures = reader_.ReadFailures();
    EXPECT_EQ(Addresses(failures), (std::vector<std::string>{"203.0.113.4", "203.0.113.5", "203.0.113.8"}));
    EXPECT_EQ(failures[0].time, kT0);  // no creation time: now, cut to the second
    EXPECT_EQ(reader_.LastRecordId(), 9u);
}

// The failure is at kT0 and connections are given oldest first, so they are walked in reverse.
// "Match behind newer ones" walks id 3 (other address), skips id 2 (60 s after) and matches id 1.
// "Match behind older one" meets id 2 at -10 s first and stops.
TEST_F(ReaderTest, ANetworkLogonCountsOnlyWithPortZeroAndAConnectionFromItsAddressWithinFiveSeconds) {
    struct Case {
        const char* name;
        std::string address;
        std::string port;
        std::vector<FakeEvent> connections;  // oldest first
        bool counted;
    };
    const Case cases[] = {
        {"connection 5 s after", "10.0.0.1", "0", {Connection(1, kT0Seconds + 5, "10.0.0.1:50000")}, true},
        {"connection 5 s before", "10.0.0.1", "0", {Connection(1, kT0Seconds - 5, "10.0.0.1:50000")}, true},
        {"connection 6 s after", "10.0.0.1", "0", {Connection(1, kT0Seconds + 6, "10.0.0.1:50000")}, false},
        {"connection 6 s before", "10.0.0.1", "0", {Connection(1, kT0Seconds - 6, "10.0.0.1:50000")}, false},
        {"longer address", "10.0.0.1", "0", {Connection(1, kT0Seconds, "10.0.0.10:3389")}, false},
        {"client address alone", "10.0.0.1", "0", {Connection(1, kT0Seconds, "10.0.0.1")}, true},
        {"colon without port", "10.0.0.1", "0", {Connection(1, kT0Seconds, "10.0.0.1:")}, false},
        {"other address", "10.0.0.1", "0", {Connection(1, kT0Seconds, "10.0.0.2:50000")}, false},
        {"IPv6 in brackets", "2001:db8::5", "0", {Connection(1, kT0Seconds, "[2001:db8::5]:50000")}, true},
        {"IPv6 without brackets", "2001:db8::5", "0", {Connection(1, kT0Seconds, "2001:db8::5:50000")}, false},
        {"port 3389", "10.0.0.1", "3389", {Connection(1, kT0Seconds, "10.0.0.1:50000")}, false},
        {"port not a number", "10.0.0.1", "-", {Connection(1, kT0Seconds, "10.0.0.1:50000")}, false},
        {"no address", "-", "0", {Connection(1, kT0Seconds, "-:50000")}, true},
        {"empty address", "", "0", {Connection(1, kT0Seconds, ":50000")}, false},
        {"no connections", "10.0.0.1", "0", {}, false},
        {"match behind newer ones",
         "10.0.0.1",
         "0",
         {Connection(1, kT0Seconds - 1, "10.0.0.1:1"), Connection(2, kT0Seconds + 60, "10.0.0.1:2"),
          Connection(3, kT0Seconds + 2, "10.0.0.9:3")},
         true},
        {"match behind older one",
         "10.0.0.1",
         "0",
         {Connection(1, kT0Seconds, "10.0.0.1:1"), Connection(2, kT0Seconds - 10, "10.0.0.9:2")},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeEventLog log;
        // Not initialized, so the bookmark is 0 and the single logon counts as new.
        RdpEventLogReader reader(log, nullptr, [] { return kT0; });
        log.Channel(kSecurityChannel, kFailedLogonQuery).push_back(Network(1, kT0Seconds, c.address, c.port));
        log.Channel(kRdpCoreChannel, kRdpConnectionQuery) = c.connections;
        const auto failures = reader.ReadFailures();
        ASSERT_EQ(failures.size(), c.counted ? 1u : 0u);
        if (c.counted) {
            EXPECT_EQ(failures[0].logonType, 10u);
            EXPECT_EQ(failures[0].remoteAddress, c.address);
        }
    }
}

// The matching event is the oldest. With 31 newer ones it is the 32nd examined and found; with 32
// it would be the 33rd, and the search ends first.
TEST_F(ReaderTest, AtMostThirtyTwoConnectionEventsAreExamined) {
    for (const size_t others : {size_t{31}, size_t{32}}) {
        SCOPED_TRACE(others);
        platform::FakeEventLog log;
        RdpEventLogReader reader(log, nullptr, [] { return kT0; });
        auto& connections = log.Channel(kRdpCoreChannel, kRdpConnectionQuery);
        connections.push_back(Connection(1, kT0Seconds, "10.0.0.1:50000"));
        for (size_t i = 0; i < others; ++i) connections.push_back(Connection(2 + i, kT0Seconds, "10.0.0.2:50000"));
        EXPECT_EQ(reader.HasRdpConnectionNear(kT0, "10.0.0.1"), others == 31);
    }
}

// Walked newest first: the numeric ClientIP and the event that fails to render are skipped, and
// record 1 matches. A values-context error or a query error on the connection channel gives false.
TEST_F(ReaderTest, ConnectionEventsThatCannotBeReadAreSkippedOrEndTheSearch) {
    auto& connections = Connections();
    connections.push_back(Connection(1, kT0Seconds, "10.0.0.1:50000"));
    FakeEvent broken = Connection(2, kT0Seconds, "10.0.0.1:50001");
    broken.renderFails = true;
    FakeEvent number = {3, FileTimeAt(kT0Seconds), {{"ClientIP", EventValue::Unsigned(EventValueType::UInt32, 1)}}};
    connections.push_back(broken);
    connections.push_back(number);
    EXPECT_TRUE(reader_.HasRdpConnectionNear(kT0, "10.0.0.1"));
    log_.valuesContextError = 15001;
    EXPECT_FALSE(reader_.HasRdpConnectionNear(kT0, "10.0.0.1"));
    log_.valuesContextError = 0;
    log_.queryErrors[kRdpCoreChannel] = 15007;
    EXPECT_FALSE(reader_.HasRdpConnectionNear(kT0, "10.0.0.1"));
}

// Text counts only as plain decimal digits within 32 bits, with no sign, blank, tail or hex
// prefix. Int8 is refused even when positive. Wider signed and unsigned values pass only when they
// are non-negative and at most 4294967295. FileTime, null and Other are refused.
TEST(EventValueTest, ValuesConvertToUnsigned32AsTheTableSays) {
    struct Case {
        const char* name;
        EventValue value;
        std::optional<uint32_t> expected;
    };
    const Case cases[] = {
        {"decimal text", EventValue::Text("10"), 10},
        {"zero text", EventValue::Text("0"), 0},
        {"largest text", EventValue::Text("4294967295"), 4294967295u},
        {"text out of range", EventValue::Text("4294967296"), std::nullopt},
        {"empty text", EventValue::Text(""), std::nullopt},
        {"dash", EventValue::Text("-"), std::nullopt},
        {"negative text", EventValue::Text("-1"), std::nullopt},
        {"signed text", EventValue::Text("+3"), std::nullopt},
        {"text with blank", EventValue::Text(" 3"), std::nullopt},
        {"text with tail", EventValue::Text("3x"), std::nullopt},
        {"hex text", EventValue::Text("0x3"), std::nullopt},
        {"UInt8", EventValue::Unsigned(EventValueType::UInt8, 255), 255},
        {"UInt16", EventValue::Unsigned(EventValueType::UInt16, 3389), 3389},
        {"UInt32", EventValue::Unsigned(EventValueType::UInt32, 4294967295u), 4294967295u},
        {"UInt64 small", EventValue::Unsigned(EventValueType::UInt64, 10), 10},
        {"UInt64 large", EventValue::Unsigned(EventValueType::UInt64, 1ull << 32), std::nullopt},
        {"Int8", EventValue::Signed(EventValueType::Int8, 10), std::nullopt},
        {"Int16", EventValue::Signed(EventValueType::Int16, 10), 10},
        {"Int16 negative", EventValue::Signed(EventValueType::Int16, -1), std::nullopt},
        {"Int32", EventValue::Signed(EventValueType::Int32, 2147483647), 2147483647u},
        {"Int32 negative", EventValue::Signed(EventValueType::Int32, -10), std::nullopt},
        {"Int64 small", EventValue::Signed(EventValueType::Int64, 4294967295), 4294967295u},
        {"Int64 large", EventValue::Signed(EventValueType::Int64, 4294967296), std::nullopt},
        {"Int64 negative", EventValue::Signed(EventValueType::Int64, -1), std::nullopt},
        {"file time", EventValue::Unsigned(EventValueType::FileTime, 10), std::nullopt},
        {"null", EventValue{}, std::nullopt},
        {"other", EventValue{EventValueType::Other, {}, 0, 10}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EventValueToUnsigned32(c.value), c.expected);
    }
}

// The fraction 9999999 is dropped, giving kT0. 116444736000000000 is the 1970 epoch and gives 0.
// FILETIME 0 lies 11644473600 s before 1970. The largest FILETIME gives INT64_MAX cut to a whole
// second.
TEST(EventValueTest, FileTimesBecomeWholeSecondsSince1970) {
    EXPECT_EQ(EventTimeFromFileTime(static_cast<uint64_t>(kT0Seconds + 11'644'473'600) * 10'000'000 + 9'999'999), kT0);
    EXPECT_EQ(EventTimeFromFileTime(116'444'736'000'000'000), 0);
    EXPECT_EQ(EventTimeFromFileTime(0), -11'644'473'600 * kSecond);
    EXPECT_EQ(EventTimeFromFileTime(UINT64_MAX), INT64_MAX / kSecond * kSecond);
}

}  // namespace
}  // namespace qvsky::service
