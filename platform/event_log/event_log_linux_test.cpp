// The event log stand-in for real: channel files in a temporary state directory, written the way
// the QVSkyEventLog tool writes them, read through the platform interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/event_log/event_log.h"
#include "platform/event_log/event_log_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/testing/test_support.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// Channel files are named after the channel, so this one lives at eventlog/Security.jsonl under
// the state directory.
constexpr const char* kSecurity = "Security";
constexpr const char* kFailures = "*[System[(EventID=4625)]]";

// Each test gets its own state directory, so channel files written by one test are never seen by
// another.
class EventLogStandInTest : public testing::Test {
protected:
    // QVSKY_STATE_DIR is pointed at a fresh folder inside the temporary folder, so every test
    // starts with no channels. Any earlier value is kept so that TearDown can put it back.
    void SetUp() override {
        const char* previous = std::getenv("QVSKY_STATE_DIR");
        // previous_ stays empty when the variable was unset, which lets TearDown tell "was unset"
        // apart from "was set".
        if (previous != nullptr) previous_ = previous;
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
    }
    // The environment is restored exactly as it was, and the variable is removed if it did not
    // exist before.
    void TearDown() override {
        if (previous_) {
            setenv("QVSKY_STATE_DIR", previous_->c_str(), 1);
        } else {
            unsetenv("QVSKY_STATE_DIR");
        }
    }

    // Writes one event carrying LogonType 10 and the given IpAddress. The record id starts at 0,
    // AppendStoredEvent fills it in, and it is then returned. EXPECT is used rather than ASSERT
    // because gtest's fatal assertions only compile in functions that return void.
    static uint64_t Append(const std::string& channel, uint32_t eventId, uint64_t time, const std::string& address) {
        StoredEvent event{0, time, eventId, {}};
        event.data.emplace_back("LogonType", EventValue::Unsigned(EventValueType::UInt32, 10));
        event.data.emplace_back("IpAddress", EventValue::Text(address));
        EXPECT_EQ(AppendStoredEvent(channel, event), 0u);
        return event.recordId;
    }

    // The record ids of every event the query selects, in the order served, fetched `batch` at a time.
    static std::vector<uint64_t> RecordIds(const std::string& channel, const std::string& xpath, uint32_t batch) {
        IEventLog& log = SystemEventLog();
        std::unique_ptr<IEventQuery> query;
        EXPECT_EQ(log.QueryNewestFirst(channel, xpath, query), 0u);
        std::unique_ptr<IEventRenderContext> system;
        EXPECT_EQ(log.CreateSystemContext(system), 0u);
        std::vector<uint64_t> ids;
        std::vector<std::unique_ptr<IEventRecord>> events;
        uint32_t result;
        // Next returns 0 for as long as batches remain, and the first other result ends the loop.
        // That result must be kErrorNoMoreItems, so a real error fails the test instead of quietly
        // cutting the list short.
        while ((result = query->Next(batch, events)) == 0) {
            EXPECT_LE(events.size(), batch);
            for (const auto& event : events) {
                std::vector<EventValue> values;
                EXPECT_EQ(event->Render(*system, values), 0u);
                // The system context renders the whole system property array, and only the record
                // id slot is read from it.
                EXPECT_EQ(values.size(), kEventSystemPropertyCount);
                EXPECT_EQ(values[kEventSystemEventRecordId].type, EventValueType::UInt64);
                ids.push_back(values[kEventSystemEventRecordId].number);
            }
        }
        EXPECT_EQ(result, kErrorNoMoreItems);
        return ids;
    }

    // This folder holds the state directory for one test, so the channel files made during that
    // test live inside it.
    test::TempFolder folder_;
    std::optional<std::string> previous_;
};

// The record ids come out as 1 to 5 for the five 4625 events, 6 for the 4624 event and 7 for the
// last 4625 event.
TEST_F(EventLogStandInTest, EventsComeNewestFirstInBatchesOfTheirEventIdOnly) {
    for (int i = 0; i < 5; ++i) Append(kSecurity, 4625, 100 + i, "10.0.0.1");
    Append(kSecurity, 4624, 200, "10.0.0.2");
    Append(kSecurity, 4625, 300, "10.0.0.3");
    // With batches of 2, the 4625 query is served as {7,5}, {4,3}, {2,1} and then
    // kErrorNoMoreItems. Record 6 is left out because its event id differs.
    EXPECT_EQ(RecordIds(kSecurity, kFailures, 2), (std::vector<uint64_t>{7, 5, 4, 3, 2, 1}));
    EXPECT_EQ(RecordIds(kSecurity, "*[System[(EventID=4624)]]", 16), (std::vector<uint64_t>{6}));
}

TEST_F(EventLogStandInTest, ValuesRenderTypedInThePathsOrderAndAMissingOneIsNull) {
    // The time is a raw file time that is stored and rendered unchanged. The values are stored in
    // a different order from the paths asked for below.
    StoredEvent stored{0, 133'000'000'000'000'000, 4625, {}};
    stored.data.emplace_back("IpPort", EventValue::Text("0"));
    stored.data.emplace_back("LogonType", EventValue::Unsigned(EventValueType::UInt32, 3));
    // A negative Int32 checks that signed values keep their sign through the line format.
    stored.data.emplace_back("Status", EventValue::Signed(EventValueType::Int32, -1073741715));
    ASSERT_EQ(AppendStoredEvent(kSecurity, stored), 0u);

    IEventLog& log = SystemEventLog();
    std::unique_ptr<IEventQuery> query;
    ASSERT_EQ(log.QueryNewestFirst(kSecurity, kFailures, query), 0u);
    std::vector<std::unique_ptr<IEventRecord>> events;
    ASSERT_EQ(query->Next(16, events), 0u);
    ASSERT_EQ(events.size(), 1u);
    std::unique_ptr<IEventRenderContext> system, data;
    ASSERT_EQ(log.CreateSystemContext(system), 0u);
    // IpAddress is asked for here but was never stored, so its slot must come back empty.
    ASSERT_EQ(
        log.CreateValuesContext({"Event/EventData/Data[@Name='LogonType']", "Event/EventData/Data[@Name='IpAddress']",
                                 "Event/EventData/Data[@Name='IpPort']", "Event/EventData/Data[@Name='Status']"},
                                data),
        0u);
    std::vector<EventValue> values;
    ASSERT_EQ(events[0]->Render(*system, values), 0u);
    EXPECT_EQ(values[kEventSystemTimeCreated].type, EventValueType::FileTime);
    EXPECT_EQ(values[kEventSystemTimeCreated].number, 133'000'000'000'000'000u);
    EXPECT_EQ(values[kEventSystemEventId].number, 4625u);
    // The first event written to a new channel gets record id 1.
    EXPECT_EQ(values[kEventSystemEventRecordId].number, 1u);
    // Values come back in the order of the paths (LogonType, IpAddress, IpPort, Status), not in
    // the order they were stored.
    ASSERT_EQ(events[0]->Render(*data, values), 0u);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].type, EventValueType::UInt32);
    EXPECT_EQ(values[0].number, 3u);
    EXPECT_EQ(values[1].type, EventValueType::Null);
    EXPECT_EQ(values[2].type, EventValueType::String);
    EXPECT_EQ(values[2].text, "0");
    EXPECT_EQ(values[3].type, EventValueType::Int32);
    EXPECT_EQ(values[3].integer, -1073741715);
}

TEST_F(EventLogStandInTest, QueriesAndPathsOfOtherFormsAndMissingChannelsFail) {
    std::unique_ptr<IEventQuery> query;
    IEventLog& log = SystemEventLog();
    // Before anything is appended the channel file does not exist, so the query fails and leaves
    // query empty.
    EXPECT_EQ(log.QueryNewestFirst(kSecurity, kFailures, query), kErrorEvtChannelNotFound);
    EXPECT_FALSE(query);
    Append(kSecurity, 4625, 1, "10.0.0.1");
    // Each of these differs from the accepted form: no filter at all, an empty id, two ids joined
    // by "or", an id that is too large, and a negative id.
    for (const char* xpath : {"*", "*[System[(EventID=)]]", "*[System[(EventID=4625 or EventID=4624)]]",
                              "*[System[(EventID=70000)]]", "*[System[(EventID=-1)]]"}) {
        SCOPED_TRACE(xpath);
        EXPECT_EQ(log.QueryNewestFirst(kSecurity, xpath, query), kErrorEvtInvalidQuery);
    }
    std::unique_ptr<IEventRenderContext> context;
    // Only Data[@Name='...'] paths are accepted for values, so a System path is rejected.
    EXPECT_EQ(log.CreateValuesContext({"Event/System/EventID"}, context), kErrorEvtInvalidQuery);
    // Clearing a channel whose file was never made fails in the same way a query on it does.
    EXPECT_EQ(ClearEventChannel("Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational"),
              kErrorEvtChannelNotFound);
}

TEST_F(EventLogStandInTest, AClearedChannelStartsItsRecordIdsAgain) {
    const std::string channel = "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational";
    EXPECT_EQ(Append(channel, 131, 1, "10.0.0.1:50000"), 1u);
    EXPECT_EQ(Append(channel, 131, 2, "10.0.0.1:50001"), 2u);
    // Clearing keeps the file, so the later query finds the channel but no events in it, and
    // record numbering starts over.
    ASSERT_EQ(ClearEventChannel(channel), 0u);
    EXPECT_TRUE(RecordIds(channel, "*[System[(EventID=131)]]", 8).empty());
    // The record id is 1 again, not 3.
    EXPECT_EQ(Append(channel, 131, 3, "10.0.0.1:50002"), 1u);
    // The channel's file stays inside the folder whatever its name holds.
    EXPECT_EQ(Append("../escape", 131, 1, "x"), 1u);
    // A new channel was created, since its first id is 1, yet no escape.jsonl appears directly in
    // the state directory.
    EXPECT_FALSE(std::ifstream(StateDirectory() + "/escape.jsonl").good());
}

TEST_F(EventLogStandInTest, LinesThatAreNoWholeEventAreSkipped) {
    Append(kSecurity, 4625, 1, "10.0.0.1");
    {
        // Four lines are appended to the file directly: one missing its fields, one whose UInt8
        // value of 300 does not fit its type, one that is not JSON, and one cut off partway
        // through the object.
        std::ofstream file(StateDirectory() + "/eventlog/Security.jsonl", std::ios::app);
        file
            << "{\"recordId\":9}\n"
            << R"({"recordId":5,"timeCreated":1,"eventId":4625,"data":[{"name":"LogonType","type":"UInt8","value":300}]})"
            << "\n"
            << "not json\n"
            << R"({"recordId":6,"timeCreated":1,"eve)";  // cut short by a crash
    }
    // Only record 1 survives reading, because the bad lines are skipped instead of failing the
    // query.
    EXPECT_EQ(RecordIds(kSecurity, kFailures, 16), (std::vector<uint64_t>{1}));
    // The next id follows the last whole event, 1, and ignores the 9, 5 and 6 written in the
    // skipped lines.
    EXPECT_EQ(Append(kSecurity, 4625, 2, "10.0.0.1"), 2u);
    EXPECT_EQ(RecordIds(kSecurity, kFailures, 16), (std::vector<uint64_t>{2, 1}));
}

}  // namespace
}  // namespace qvsky::platform
