// The Windows backend through its table of Evt* functions, served by a stand-in that renders
// recorded events: event XML written from the public Security (4625) and RdpCoreTS (131) schemas,
// turned into the value arrays EvtRender gives (strings inside the buffer, the size asked first).
// The system's own functions are Wine stubs: their failure path runs too but shows nothing of the
// real log.
#include "platform/event_log/event_log_win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/text/wide_win32.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// Failed logons as the Security log records them (abridged to the fields the monitor reads and a
// few around them): over Remote Desktop (type 10), and over the network (type 3) once with port 0
// and once with the Remote Desktop port.
const char* const kFailedLogons[] = {
    R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event">
  <System><Provider Name="Microsoft-Windows-Security-Auditing"/><EventID>4625</EventID><Version>0</Version>
    <Level>0</Level><Task>12544</Task><Opcode>0</Opcode><Keywords>0x8010000000000000</Keywords>
    <TimeCreated SystemTime="2026-12-14T10:15:30.1234567Z"/><EventRecordID>48213</EventRecordID>
    <Channel>Security</Channel><Computer>HOST01</Computer></System>
  <EventData><Data Name="SubjectUserSid">S-1-0-0</Data><Data Name="TargetUserName">administrator</Data>
    <Data Name="Status">0xc000006d</Data><Data Name="LogonType">10</Data><Data Name="WorkstationName">HOST01</Data>
    <Data Name="IpAddress">198.51.100.23</Data><Data Name="IpPort">0</Data></EventData>
</Event>)",
    R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event">
  <System><Provider Name="Microsoft-Windows-Security-Auditing"/><EventID>4625</EventID><Version>0</Version>
    <TimeCreated SystemTime="2026-12-14T10:15:41.0000000Z"/><EventRecordID>48214</EventRecordID>
    <Channel>Security</Channel><Computer>HOST01</Computer></System>
  <EventData><Data Name="TargetUserName">admin</Data><Data Name="LogonType">3</Data>
    <Data Name="IpAddress">203.0.113.8</Data><Data Name="IpPort">0</Data></EventData>
</Event>)",
    R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event">
  <System><Provider Name="Microsoft-Windows-Security-Auditing"/><EventID>4625</EventID><Version>0</Version>
    <TimeCreated SystemTime="2026-12-14T10:16:02.5000000Z"/><EventRecordID>48215</EventRecordID>
    <Channel>Security</Channel><Computer>HOST01</Computer></System>
  <EventData><Data Name="TargetUserName">guest</Data><Data Name="LogonType">10</Data>
    <Data Name="IpAddress">-</Data><Data Name="IpPort">-</Data></EventData>
</Event>)",
    R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event">
  <System><Provider Name="Microsoft-Windows-Security-Auditing"/><EventID>4625</EventID><Version>0</Version>
    <TimeCreated SystemTime="2026-12-14T10:16:09.0000000Z"/><EventRecordID>48216</EventRecordID>
    <Channel>Security</Channel><Computer>HOST01</Computer></System>
  <EventData><Data Name="TargetUserName">backup</Data><Data Name="LogonType">3</Data>
    <Data Name="IpAddress">2001:db8::8</Data><Data Name="IpPort">3389</Data></EventData>
</Event>)",
};

// Remote Desktop connections as RdpCoreTS records them: IPv4 and IPv6 clients with their ports.
const char* const kConnections[] = {
    R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event">
  <System><Provider Name="Microsoft-Windows-RemoteDesktopServices-RdpCoreTS"/><EventID>131</EventID>
    <TimeCreated SystemTime="2026-12-14T10:15:39.0000000Z"/><EventRecordID>912</EventRecordID>
    <Channel>Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational</Channel><Computer>HOST01</Computer></System>
  <EventData><Data Name="ConnType">TCP</Data><Data Name="ClientIP">203.0.113.8:50612</Data></EventData>
</Event>)",
    R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event">
  <System><Provider Name="Microsoft-Windows-RemoteDesktopServices-RdpCoreTS"/><EventID>131</EventID>
    <TimeCreated SystemTime="2026-12-14T10:16:08.0000000Z"/><EventRecordID>913</EventRecordID>
    <Channel>Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational</Channel><Computer>HOST01</Computer></System>
  <EventData><Data Name="ConnType">TCP</Data><Data Name="ClientIP">[2001:db8::8]:50613</Data></EventData>
</Event>)",
};

// What the stand-in reads out of one event's XML.
struct ParsedEvent {
    // The channel name compared exactly against the query's path.
    std::string channel;
    // The EventID is narrowed to 16 bits, which is how the system context renders it.
    uint16_t eventId = 0;
    uint64_t recordId = 0;
    // Counted in 100 ns units, since the file time epoch.
    uint64_t fileTime = 0;
    // Each Data element's Name mapped to its text. A repeated name keeps the last value.
    std::map<std::string, std::string> data;
};

// Returns the text between the first open found from position from and the next close after it. If
// either one is missing, the result is empty.
std::string Between(const std::string& xml, const std::string& open, const std::string& close, size_t from = 0) {
    const size_t begin = xml.find(open, from);
    if (begin == std::string::npos) return {};
    const size_t end = xml.find(close, begin + open.size());
    return end == std::string::npos ? std::string() : xml.substr(begin + open.size(), end - begin - open.size());
}

// Whole seconds go through SystemTimeToFileTime. The seven fraction digits are already 100 ns
// units and are added afterwards, so ".1234567" adds 1234567.
uint64_t FileTimeOf(const std::string& systemTime) {  // "YYYY-MM-DDThh:mm:ss.fffffffZ"
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(std::stoi(systemTime.substr(0, 4)));
    time.wMonth = static_cast<WORD>(std::stoi(systemTime.substr(5, 2)));
    time.wDay = static_cast<WORD>(std::stoi(systemTime.substr(8, 2)));
    time.wHour = static_cast<WORD>(std::stoi(systemTime.substr(11, 2)));
    time.wMinute = static_cast<WORD>(std::stoi(systemTime.substr(14, 2)));
    time.wSecond = static_cast<WORD>(std::stoi(systemTime.substr(17, 2)));
    FILETIME fileTime{};
    EXPECT_TRUE(SystemTimeToFileTime(&time, &fileTime));
    return (uint64_t{fileTime.dwHighDateTime} << 32 | fileTime.dwLowDateTime) + std::stoull(systemTime.substr(20, 7));
}

ParsedEvent Parse(const std::string& xml) {
    ParsedEvent event;
    event.channel = Between(xml, "<Channel>", "</Channel>");
    event.eventId = static_cast<uint16_t>(std::stoul(Between(xml, "<EventID>", "</EventID>")));
    event.recordId = std::stoull(Between(xml, "<EventRecordID>", "</EventRecordID>"));
    event.fileTime = FileTimeOf(Between(xml, "SystemTime=\"", "\""));
    // Each search starts one past the previous match, and the name and value are both read from
    // that match onward.
    for (size_t at = xml.find("<Data Name=\""); at != std::string::npos; at = xml.find("<Data Name=\"", at + 1)) {
        event.data[Between(xml, "<Data Name=\"", "\"", at)] = Between(xml, "\">", "</Data>", at);
    }
    return event;
}

// The stand-in's handles: one object per handle, counted until closed.
struct FakeObject {
    virtual ~FakeObject() = default;
};
struct FakeQuery : FakeObject {
    // Indexes into stand.events. next is the cursor of the next one to hand out.
    std::vector<size_t> events;  // newest first
    size_t next = 0;
};
struct FakeEventHandle : FakeObject {
    // The index of the event this handle renders.
    size_t event = 0;
};
struct FakeContext : FakeObject {
    bool system = false;
    // The names taken from the paths' @Name='...' parts, in the order the paths were given.
    std::vector<std::string> names;
};

// Shared by all the fake functions and reset in SetUp. open holds every live handle, and the
// vectors record the arguments of each call so tests can check them.
struct Stand {
    std::vector<ParsedEvent> events;
    std::set<FakeObject*> open;
    std::vector<DWORD> queryFlags;
    std::vector<DWORD> nextTimeouts;
    std::vector<DWORD> renderSizes;  // the buffer size of each EvtRender call
    // When set, the query fails with the thread's error cleared to 0.
    bool queryFailsWithoutError = false;
} stand;

EVT_HANDLE Track(FakeObject* object) {
    stand.open.insert(object);
    return object;
}

// Matches only the exact form "*[System[(EventID=N)]]" and a channel equal to the event's.
EVT_HANDLE WINAPI FakeQueryCall(EVT_HANDLE, LPCWSTR path, LPCWSTR query, DWORD flags) {
    stand.queryFlags.push_back(flags);
    if (stand.queryFailsWithoutError) {
        SetLastError(0);
        return nullptr;
    }
    const std::string channel = FromWide(path);
    const std::string text = FromWide(query);
    auto* result = new FakeQuery;
    // Walking from the last index to the first gives newest-first order, because each XML array
    // lists its events in ascending record id.
    for (size_t i = stand.events.size(); i-- > 0;) {
        const ParsedEvent& event = stand.events[i];
        if (event.channel == channel && text == "*[System[(EventID=" + std::to_string(event.eventId) + ")]]") {
            result->events.push_back(i);
        }
    }
    return Track(result);
}

// Hands out at most size new handles. When none are left, it fails with ERROR_NO_MORE_ITEMS, as
// the Next backend expects at the end.
BOOL WINAPI FakeNext(EVT_HANDLE resultSet, DWORD size, EVT_HANDLE* events, DWORD timeout, DWORD, PDWORD returned) {
    stand.nextTimeouts.push_back(timeout);
    auto* query = static_cast<FakeQuery*>(static_cast<FakeObject*>(resultSet));
    *returned = 0;
    while (*returned < size && query->next < query->events.size()) {
        auto* event = new FakeEventHandle;
        event->event = query->events[query->next++];
        events[(*returned)++] = Track(event);
    }
    if (*returned == 0) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    return TRUE;
}

EVT_HANDLE WINAPI FakeCreateRenderContext(DWORD count, LPCWSTR* paths, DWORD flags) {
    auto* context = new FakeContext;
    // Only the system flag is told apart; anything else is treated as a values context.
    context->system = flags == EvtRenderContextSystem;
    for (DWORD i = 0; i < count; ++i) context->names.push_back(Between(FromWide(paths[i]), "@Name='", "'"));
    return Track(context);
}

// The types the two schemas give: LogonType is a UInt32, the other fields used here are texts.
BOOL WINAPI FakeRender(EVT_HANDLE contextHandle, EVT_HANDLE eventHandle, DWORD flags, DWORD bufferSize, PVOID buffer,
                       PDWORD used, PDWORD count) {
    // Records the buffer size of every call, so the test can check that the size is asked for
    // first and the buffer filled second.
    stand.renderSizes.push_back(bufferSize);
    if (flags != EvtRenderEventValues) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* context = static_cast<FakeContext*>(static_cast<FakeObject*>(contextHandle));
    const ParsedEvent& event =
        stand.events[static_cast<FakeEventHandle*>(static_cast<FakeObject*>(eventHandle))->event];
    std::vector<EVT_VARIANT> variants;
    std::vector<std::wstring> texts;  // by variant index
    // Pushes a string variant and keeps its text at the same index in texts.
    const auto addText = [&](const std::string& text) {
        EVT_VARIANT variant{};
        variant.Type = EvtVarTypeString;
        variants.push_back(variant);
        texts.resize(variants.size());
        texts.back() = ToWide(text);
    };
    if (context->system) {
        // A zeroed EVT_VARIANT has type EvtVarTypeNull, so system properties left unset render as
        // Null.
        variants.resize(EvtSystemPropertyIdEND);
        variants[EvtSystemEventID].Type = EvtVarTypeUInt16;
        variants[EvtSystemEventID].UInt16Val = event.eventId;
        variants[EvtSystemTimeCreated].Type = EvtVarTypeFileTime;
        variants[EvtSystemTimeCreated].FileTimeVal = event.fileTime;
        variants[EvtSystemEventRecordId].Type = EvtVarTypeUInt64;
        variants[EvtSystemEventRecordId].UInt64Val = event.recordId;
        texts.resize(variants.size());
        // The channel sits at EvtSystemChannel, index 14 in the system property enum.
        variants[EvtSystemChannel].Type = EvtVarTypeString;
        texts[EvtSystemChannel] = ToWide(event.channel);
    } else {
        for (const std::string& name : context->names) {
            const auto value = event.data.find(name);
            if (value == event.data.end()) {
                // A name the event lacks gives a Null variant in its slot, which keeps the
                // positions of later paths.
                variants.push_back(EVT_VARIANT{});
            } else if (name == "LogonType") {
                EVT_VARIANT variant{};
                variant.Type = EvtVarTypeUInt32;
                variant.UInt32Val = static_cast<UINT32>(std::stoul(value->second));
                variants.push_back(variant);
            } else {
                addText(value->second);
            }
        }
        // texts gets one entry per variant, so it can be indexed by variant number. Non-string
        // slots get empty strings.
        texts.resize(variants.size());
    }
    // The size is the variant array plus one terminated string per slot. For example, a single
    // IpPort path with "0" needs sizeof(EVT_VARIANT) plus 2 wide characters.
    DWORD size = static_cast<DWORD>(variants.size() * sizeof(EVT_VARIANT));
    for (const std::wstring& text : texts) size += static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    *used = size;
    *count = static_cast<DWORD>(variants.size());
    // used and count are set before this check, so the size call learns both.
    if (bufferSize < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Strings are laid out after the array and the variants point into the caller's buffer, as the
    // real call does. This is what makes the in-buffer length bound apply.
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t textAt = variants.size() * sizeof(EVT_VARIANT);
    for (size_t i = 0; i < variants.size(); ++i) {
        if (variants[i].Type == EvtVarTypeString) {
            auto* text = reinterpret_cast<wchar_t*>(bytes + textAt);
            std::memcpy(text, texts[i].c_str(), (texts[i].size() + 1) * sizeof(wchar_t));
            variants[i].StringVal = text;
            textAt += (texts[i].size() + 1) * sizeof(wchar_t);
        }
    }
    std::memcpy(bytes, variants.data(), variants.size() * sizeof(EVT_VARIANT));
    return TRUE;
}

BOOL WINAPI FakeClose(EVT_HANDLE handle) {
    auto* object = static_cast<FakeObject*>(handle);
    // Exactly one entry must be removed, which catches a handle that is closed twice or was never
    // issued.
    EXPECT_EQ(stand.open.erase(object), 1u) << "closed twice or never opened";
    delete object;
    return TRUE;
}

class EventLogWin32Test : public ::testing::Test {
protected:
    // Logons are parsed first, then connections, so indices 0 to 3 are the 4625 events and 4 to 5
    // are the 131 events.
    void SetUp() override {
        stand = Stand{};
        for (const char* xml : kFailedLogons) stand.events.push_back(Parse(xml));
        for (const char* xml : kConnections) stand.events.push_back(Parse(xml));
        EvtFunctions functions;
        functions.query = FakeQueryCall;
        functions.next = FakeNext;
        functions.createRenderContext = FakeCreateRenderContext;
        functions.render = FakeRender;
        functions.close = FakeClose;
        log_ = MakeEventLog(functions);
    }
    // The log is dropped before the count, and handles made in the test body are already destroyed
    // by then, so any handle still open is a leak.
    void TearDown() override {
        log_.reset();
        EXPECT_TRUE(stand.open.empty()) << stand.open.size() << " handles left open";
    }

    std::unique_ptr<IEventLog> log_;
};

TEST_F(EventLogWin32Test, FailedLogonsComeNewestFirstWithTheirSystemPropertiesAndTypedValues) {
    std::unique_ptr<IEventQuery> query;
    ASSERT_EQ(log_->QueryNewestFirst("Security", "*[System[(EventID=4625)]]", query), 0u);
    std::unique_ptr<IEventRenderContext> system, data;
    ASSERT_EQ(log_->CreateSystemContext(system), 0u);
    ASSERT_EQ(
        log_->CreateValuesContext({"Event/EventData/Data[@Name='LogonType']", "Event/EventData/Data[@Name='IpAddress']",
                                   "Event/EventData/Data[@Name='IpPort']", "Event/EventData/Data[@Name='Missing']"},
                                  data),
        0u);
    struct Expected {
        uint64_t recordId;
        uint32_t logonType;
        const char* address;
        const char* port;
    };
    // Ordered by descending record id, which is the order newest-first serves them.
    const Expected expected[] = {{48216, 3, "2001:db8::8", "3389"},
                                 {48215, 10, "-", "-"},
                                 {48214, 3, "203.0.113.8", "0"},
                                 {48213, 10, "198.51.100.23", "0"}};
    std::vector<std::unique_ptr<IEventRecord>> events;
    // Four matching events in batches of 3 arrive as 3, then 1, then the end.
    ASSERT_EQ(query->Next(3, events), 0u);
    EXPECT_EQ(events.size(), 3u);
    std::vector<std::unique_ptr<IEventRecord>> rest;
    ASSERT_EQ(query->Next(3, rest), 0u);
    ASSERT_EQ(rest.size(), 1u);
    events.push_back(std::move(rest[0]));
    EXPECT_EQ(query->Next(3, rest), kErrorNoMoreItems);
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(expected[i].recordId);
        std::vector<EventValue> values;
        ASSERT_EQ(events[i]->Render(*system, values), 0u);
        ASSERT_EQ(values.size(), kEventSystemPropertyCount);
        EXPECT_EQ(values[kEventSystemEventId].type, EventValueType::UInt16);
        EXPECT_EQ(values[kEventSystemEventId].number, 4625u);
        EXPECT_EQ(values[kEventSystemEventRecordId].type, EventValueType::UInt64);
        EXPECT_EQ(values[kEventSystemEventRecordId].number, expected[i].recordId);
        EXPECT_EQ(values[kEventSystemTimeCreated].type, EventValueType::FileTime);
        // Index 14 is EvtSystemChannel.
        EXPECT_EQ(values[14].text, "Security");
        ASSERT_EQ(events[i]->Render(*data, values), 0u);
        ASSERT_EQ(values.size(), 4u);
        EXPECT_EQ(values[0].type, EventValueType::UInt32);
        EXPECT_EQ(values[0].number, expected[i].logonType);
        EXPECT_EQ(values[1].type, EventValueType::String);
        EXPECT_EQ(values[1].text, expected[i].address);
        EXPECT_EQ(values[2].text, expected[i].port);
        // The Missing path has no Data element, so it renders as Null.
        EXPECT_EQ(values[3].type, EventValueType::Null);
    }
    // 2026-12-14T10:15:30.1234567Z, to the 100 ns.
    std::vector<EventValue> oldest;
    ASSERT_EQ(events[3]->Render(*system, oldest), 0u);
    // Unix seconds plus the 11,644,473,600 seconds between the 1601 and 1970 epochs, times
    // 10,000,000 ticks per second, plus the 1,234,567 fraction ticks.
    EXPECT_EQ(oldest[kEventSystemTimeCreated].number, (1'797'243'330ull + 11'644'473'600ull) * 10'000'000 + 1'234'567);

    // Channel path, newest first; never a wait; the size asked first, then a buffer of that size.
    for (const DWORD flags : stand.queryFlags) EXPECT_EQ(flags, 0x201u);
    for (const DWORD timeout : stand.nextTimeouts) EXPECT_EQ(timeout, 0u);
    // Each Render makes exactly two calls, because the fake always reports a nonzero size for an
    // empty buffer.
    ASSERT_EQ(stand.renderSizes.size() % 2, 0u);
    for (size_t i = 0; i < stand.renderSizes.size(); i += 2) {
        EXPECT_EQ(stand.renderSizes[i], 0u);
        EXPECT_GT(stand.renderSizes[i + 1], 0u);
    }
}

TEST_F(EventLogWin32Test, ConnectionEventsCarryTheClientAddressAndPort) {
    std::unique_ptr<IEventQuery> query;
    ASSERT_EQ(log_->QueryNewestFirst("Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational",
                                     "*[System[(EventID=131)]]", query),
              0u);
    std::unique_ptr<IEventRenderContext> data;
    ASSERT_EQ(log_->CreateValuesContext({"Event/EventData/Data[@Name='ClientIP']"}, data), 0u);
    std::vector<std::unique_ptr<IEventRecord>> events;
    ASSERT_EQ(query->Next(8, events), 0u);
    ASSERT_EQ(events.size(), 2u);
    std::vector<EventValue> values;
    ASSERT_EQ(events[0]->Render(*data, values), 0u);
    // Newest first, so record 913 comes before 912.
    EXPECT_EQ(values.at(0).text, "[2001:db8::8]:50613");
    ASSERT_EQ(events[1]->Render(*data, values), 0u);
    EXPECT_EQ(values.at(0).text, "203.0.113.8:50612");
}

TEST_F(EventLogWin32Test, AFailureThatLeavesNoErrorIsStillAFailure) {
    stand.queryFailsWithoutError = true;
    std::unique_ptr<IEventQuery> query;
    // LastErrorOfFailure turns the cleared error into a nonzero code, and query stays empty.
    EXPECT_NE(log_->QueryNewestFirst("Security", "*[System[(EventID=4625)]]", query), 0u);
    EXPECT_FALSE(query);
}

// Wine's event log is a stub that fails every query, often with no error set; on Windows the channel
// does not exist. Either way the answer is a failure with a number.
TEST(EventLogWin32SystemTest, AQueryTheSystemCannotAnswerFails) {
    std::unique_ptr<IEventQuery> query;
    EXPECT_NE(
        SystemEventLog().QueryNewestFirst("QVSky-Test-NoSuchChannel/Operational", "*[System[(EventID=4625)]]", query),
        0u);
    // A failed query must leave no query object behind.
    EXPECT_FALSE(query);
}

}  // namespace
}  // namespace qvsky::platform
