// The stream callouts driven through the filtering engine by injected TCP data, as the platform
// presents it: requests for more data, consumed bytes presented again, release and drop, the engine's
// buffer limit; and the same verdict for every way of splitting the same bytes into chains.
#include <gtest/gtest.h>

#include <random>

#include "driver/host/traffic_injection.h"
#include "driver/testing/inspection_driver.h"
#include "driver/testing/traffic_builders.h"

namespace qvwarden_test {
namespace {

using host::StreamConnection;
using host::StreamState;

// Local port 50123 matches no inspected port, so the remote port alone chooses the inspector.
host::ConnectionAttempt Endpoints(uint16_t remotePort, const char* remote = "203.0.113.7") {
    return host::MakeAttempt(host::ConnectionDirection::Outbound, "10.0.0.5", 50123, remote, remotePort);
}

// The half-open range [from, to) of the bytes.
std::span<const uint8_t> Part(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    return std::span<const uint8_t>(bytes).subspan(from, to - from);
}

// Each test of this fixture starts with the two listed parents, so subdomains such as
// cdn.blocked.example match.
class StreamInspectionTest : public InspectionDriverTest {
protected:
    void SetUp() override {
        InspectionDriverTest::SetUp();
        AddDomains({"blocked.example", "ads.test"});
    }
};

// Forty bytes hold the record header but not the whole ClientHello, so the TLS inspector asks for
// more: nothing is delivered and all 40 are held.
TEST_F(StreamInspectionTest, ClientHelloSplitAcrossSegmentsNeedsMoreThenBlocksOrReleases) {
    for (const char* host : {"cdn.blocked.example", "fine.example"}) {
        SCOPED_TRACE(host);
        const std::vector<uint8_t> hello = TlsClientHelloRecord(host);
        StreamConnection connection(Endpoints(443));
        EXPECT_EQ(connection.Send(Part(hello, 0, 40)), StreamState::Inspecting);
        EXPECT_EQ(connection.LastStreamAction(), FWPS_STREAM_ACTION_NEED_MORE_DATA);
        EXPECT_EQ(connection.Held(), 40u);
        EXPECT_TRUE(connection.Delivered().empty());
        // The second send completes the record: a listed name drops the connection with a hard
        // block, and an unlisted one releases it after two presentations.
        const bool listed = std::string(host) == "cdn.blocked.example";
        EXPECT_EQ(connection.Send(Part(hello, 40, hello.size())), listed ? StreamState::Dropped : StreamState::Allowed);
        EXPECT_EQ(connection.Presentations(), 2u);
        if (!listed) {
            EXPECT_EQ(connection.Delivered(), hello);
            // Released: later data passes unseen.
            const std::vector<uint8_t> more = HttpGet("blocked.example");
            EXPECT_EQ(connection.Send(more), StreamState::Allowed);
            EXPECT_EQ(connection.Presentations(), 2u);
        } else {
            EXPECT_TRUE(connection.Delivered().empty());
            EXPECT_EQ(connection.LastClassifyOut().actionType, static_cast<UINT32>(FWP_ACTION_BLOCK));
        }
    }
}

// Bytes sent to a port, and the state the connection must end in.
struct StreamCase {
    // expected is the state after one send; for any state but Dropped, every byte must also be
    // delivered.
    const char* name;
    uint16_t port;
    std::vector<uint8_t> bytes;
    StreamState expected;
};

// HTTP on 443 is found because a GET is no TLS start; unlisted HTTP and unknown binary data pass
// but leave the connection Inspecting, as they do not release it the way a clean ClientHello does.
TEST_F(StreamInspectionTest, ProtocolsAreFoundByPortAndBySniffing) {
    const std::vector<StreamCase> cases = {
        {"TlsOn8443BySniffing", 8443, TlsClientHelloRecord("www.blocked.example"), StreamState::Dropped},
        {"HttpOn443", 443, HttpGet("blocked.example"), StreamState::Dropped},
        {"HttpOn80", 80, HttpGet("x.ads.test"), StreamState::Dropped},
        {"HttpOnOtherPort", 8080, HttpGet("ads.test:8080"), StreamState::Dropped},
        {"UnlistedHttpOn80", 80, HttpGet("fine.example"), StreamState::Inspecting},
        {"BinaryOnOtherPort", 9000, std::vector<uint8_t>(100, 0x00), StreamState::Inspecting},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamConnection connection(Endpoints(c.port));
        EXPECT_EQ(connection.Send(c.bytes), c.expected);
        if (c.expected != StreamState::Dropped) {
            EXPECT_EQ(connection.Delivered(), c.bytes);
        }
    }
}

TEST_F(StreamInspectionTest, DnsOverTcp) {
    // Both messages sit in one segment, and on port 53 the whole data is copied, so the second,
    // listed query is reached.
    const auto two = Concat(DnsOverTcp(DnsQuery({"fine.example"})), DnsOverTcp(DnsQuery({"mail.ads.test"})));
    {
        SCOPED_TRACE("two queries in one segment, the second listed");
        StreamConnection connection(Endpoints(53));
        EXPECT_EQ(connection.Send(two), StreamState::Dropped);
    }
    {
        SCOPED_TRACE("a query split inside its length prefix and its body");
        const auto query = DnsOverTcp(DnsQuery({"ads.test"}));
        StreamConnection connection(Endpoints(53));
        // One byte is below the 19 needed before DNS inspection, and 20 bytes still lack the end
        // of the message, so both sends stay Inspecting until the third completes it.
        EXPECT_EQ(connection.Send(Part(query, 0, 1)), StreamState::Inspecting);
        EXPECT_EQ(connection.Send(Part(query, 1, 20)), StreamState::Inspecting);
        EXPECT_EQ(connection.Send(Part(query, 20, query.size())), StreamState::Dropped);
    }
    {
        SCOPED_TRACE("complete queries are consumed, the partial rest is waited for");
        const auto first = DnsOverTcp(DnsQuery({"fine.example"}));
        const auto second = DnsOverTcp(DnsQuery({"www.blocked.example"}));
        const auto bytes = Concat(first, second);
        StreamConnection connection(Endpoints(53));
        // The first message is consumed and delivered; the first 7 bytes of the second are held
        // and presented again with the final send.
        EXPECT_EQ(connection.Send(Part(bytes, 0, first.size() + 7)), StreamState::Inspecting);
        EXPECT_EQ(connection.Delivered(), first);
        EXPECT_EQ(connection.Held(), 7u);
        EXPECT_EQ(connection.Send(Part(bytes, first.size() + 7, bytes.size())), StreamState::Dropped);
    }
    {
        SCOPED_TRACE("a message announced longer than 4096 bytes is released uninspected");
        // Resizing pads the message to 5000 bytes, so its length prefix announces more than 4096
        // and the data is delivered as it stands.
        std::vector<uint8_t> message = DnsQuery({"ads.test"});
        message.resize(5000);
        const auto bytes = DnsOverTcp(message);
        StreamConnection connection(Endpoints(53));
        EXPECT_EQ(connection.Send(bytes), StreamState::Inspecting);
        EXPECT_EQ(connection.Delivered(), bytes);
    }
    {
        SCOPED_TRACE("a listed query longer than the detection copy, over unmapped MDLs");
        // Eight long names make the query longer than 64 bytes, and the unmapped MDLs with breaks
        // inside the data force the copy to map them.
        std::vector<std::string> names(8, "padding-label-number-one.fine.example");
        names.push_back("ads.test");
        StreamConnection connection(Endpoints(53));
        kernel::ChainSplit split;
        split.mdlBreaks = {3, 70, 71, 200};
        split.unmapped = true;
        connection.SetChainSplit(split);
        EXPECT_EQ(connection.Send(DnsOverTcp(DnsQuery(names))), StreamState::Dropped);
        EXPECT_GT(kernel::MdlMappingsMade(), 0u);
    }
}

class EmptySetStreamTest : public InspectionDriverTest {};

// With an empty domain set, the callout returns before copying, so no MDL is mapped even though
// the unmapped chain would need mapping.
TEST_F(EmptySetStreamTest, NothingIsCopiedWithAnEmptyDomainSet) {
    StreamConnection connection(Endpoints(443));
    kernel::ChainSplit split;
    split.mdlBreaks = {1};
    split.unmapped = true;
    connection.SetChainSplit(split);
    const auto hello = TlsClientHelloRecord("blocked.example");
    EXPECT_EQ(connection.Send(hello), StreamState::Inspecting);
    EXPECT_EQ(connection.Delivered(), hello);
    EXPECT_EQ(kernel::MdlMappingsMade(), 0u);
}

TEST_F(StreamInspectionTest, AtTheBufferLimitAWantedRequestIsLetThrough) {
    // A request cut inside a header makes the HTTP inspector want more bytes.
    const std::string partial = "GET / HTTP/1.1\r\nHost: ads.test\r\nX-Pad: ";
    const std::vector<uint8_t> bytes(partial.begin(), partial.end());
    {
        StreamConnection connection(Endpoints(80));
        EXPECT_EQ(connection.Send(bytes), StreamState::Inspecting);
        EXPECT_EQ(connection.LastStreamAction(), FWPS_STREAM_ACTION_NEED_MORE_DATA);
        EXPECT_TRUE(connection.Delivered().empty());
        // The end of the stream: nothing more can come, so the held bytes pass.
        EXPECT_EQ(connection.Close(), StreamState::Inspecting);
        EXPECT_EQ(connection.Delivered(), bytes);
    }
    {
        // An engine buffer limit equal to the sent size leaves no room to grow, so the wish for
        // more turns into letting the bytes through.
        StreamConnection connection(Endpoints(80), bytes.size());
        EXPECT_EQ(connection.Send(bytes), StreamState::Inspecting);
        EXPECT_EQ(connection.LastStreamAction(), FWPS_STREAM_ACTION_NONE);
        EXPECT_EQ(connection.Delivered(), bytes);
    }
}

TEST_F(StreamInspectionTest, InboundOrMissedDataIsNotInspected) {
    StreamConnection connection(Endpoints(443));
    // Ten missed bytes make missedBytes nonzero, so even a listed ClientHello passes uninspected.
    connection.MissBytes(10);
    const auto hello = TlsClientHelloRecord("blocked.example");
    EXPECT_EQ(connection.Send(hello), StreamState::Inspecting);
    EXPECT_EQ(connection.Delivered(), hello);
}

TEST_F(StreamInspectionTest, PoolAndMappingFailuresPermitWithoutLeaks) {
    const auto query = DnsOverTcp(DnsQuery({"ads.test"}));
    kernel::ChainSplit split;
    split.mdlBreaks = {5};
    split.unmapped = true;
    {
        StreamConnection connection(Endpoints(53));
        connection.SetChainSplit(split);
        kernel::FailMdlMappings(2);  // in NdisGetDataBuffer and in the copy by hand
        // With both mapping paths failing, the copy fails and the listed query passes.
        EXPECT_EQ(connection.Send(query), StreamState::Inspecting);
    }
    {
        // NdisGetDataBuffer gives up; the copy by hand along the MDLs still finds the name.
        StreamConnection connection(Endpoints(53));
        connection.SetChainSplit(split);
        kernel::FailNdisGetDataBuffer(1);
        EXPECT_EQ(connection.Send(query), StreamState::Dropped);
    }
}

// A mapping failure that lasts (low system page-table space): the detection copy is mapped already,
// but the copy of the whole record would stay short on every try. The call ends as a failed copy does
// and lets the data through.
TEST_F(StreamInspectionTest, MappingFailureThatLastsEndsAsAFailedCopy) {
    const auto hello = TlsClientHelloRecord("blocked.example");
    // The record must exceed 64 bytes so that its full copy reaches past the mapped prefix.
    ASSERT_GT(hello.size(), 64u);
    kernel::ChainSplit split;
    split.mdlBreaks = {64};
    split.unmapped = true;
    split.mappedPrefix = 64;
    StreamConnection connection(Endpoints(443));
    connection.SetChainSplit(split);
    // So many failures that every mapping attempt during the send fails.
    kernel::FailMdlMappings(1000000);
    EXPECT_EQ(connection.Send(hello), StreamState::Inspecting);
    // Clears the injected failures before the remaining checks.
    kernel::FailMdlMappings(0);
    EXPECT_EQ(connection.LastStreamAction(), FWPS_STREAM_ACTION_NONE);
    EXPECT_EQ(connection.Delivered(), hello);
}

// Every system mapping of an MDL that the driver makes is no-execute from Windows 8 on, as the
// version answered at load says, whatever the DDI query of the registration answers.
TEST_F(StreamInspectionTest, MdlMappingsAreNoExecuteFromWindows8) {
    struct Case {
        const char* name;
        kernel::OsVersion version;
        ULONG noExecute;
    };
    const ULONG nx = MdlMappingNoExecute;
    const std::vector<Case> cases = {
        {"Windows7", {6, 1, 7601, NTDDI_WIN7, STATUS_SUCCESS}, 0},
        {"Windows8", {6, 2, 9200, NTDDI_WIN8, STATUS_SUCCESS}, nx},
        {"Windows10", {}, nx},
        {"Version6.2WhileTheDdiQueryKnowsWindows7", {6, 2, 9200, NTDDI_WIN7, STATUS_SUCCESS}, nx},
    };
    const auto query = DnsOverTcp(DnsQuery({"ads.test"}));
    kernel::ChainSplit split;
    split.mdlBreaks = {5};
    split.unmapped = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reloads the driver under its version and adds the domain after the reload.
        ASSERT_EQ(Reload([&] { kernel::SetOsVersion(c.version); }), STATUS_SUCCESS);
        AddDomains({"ads.test"});
        StreamConnection connection(Endpoints(53));
        connection.SetChainSplit(split);
        kernel::FailNdisGetDataBuffer(1);  // the copy by hand maps the MDLs
        EXPECT_EQ(connection.Send(query), StreamState::Dropped);
        EXPECT_GT(kernel::MdlMappingsMade(), 0u);
        // Only the no-execute bit varies between cases; the rest of the priority is always
        // HighPagePriority.
        EXPECT_EQ(kernel::LastMdlMappingPriority() & MdlMappingNoExecute, c.noExecute);
        EXPECT_EQ(kernel::LastMdlMappingPriority() & ~static_cast<ULONG>(MdlMappingNoExecute),
                  static_cast<ULONG>(HighPagePriority));
    }
}

// The verdict does not depend on how the engine splits the bytes into segments, lists, net buffers and
// MDLs, nor on where the data starts in its first MDL or whether the MDLs are mapped.
TEST_F(StreamInspectionTest, EverySplitOfTheSameBytesGetsTheSameVerdict) {
    const std::vector<StreamCase> cases = {
        {"ListedClientHello", 443, TlsClientHelloRecord("a.blocked.example"), StreamState::Dropped},
        {"UnlistedClientHello", 443, TlsClientHelloRecord("fine.example"), StreamState::Allowed},
        {"SniffedClientHello", 8443, TlsClientHelloRecord("ads.test"), StreamState::Dropped},
        {"ListedHttp", 80, HttpGet("ads.test"), StreamState::Dropped},
        {"ListedDnsAfterUnlisted", 53,
         Concat(DnsOverTcp(DnsQuery({"fine.example"})), DnsOverTcp(DnsQuery({"ads.test"}))), StreamState::Dropped},
    };
    // A fixed seed makes every round reproducible.
    std::mt19937 random(7);
    for (const StreamCase& c : cases) {
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(testing::Message() << c.name << " round " << round);
            const size_t n = c.bytes.size();
            // Offsets from 1 to n-1 put every break strictly inside the data.
            std::uniform_int_distribution<size_t> offset(1, n - 1);
            std::vector<size_t> segments;
            for (int i = std::uniform_int_distribution<int>(0, 4)(random); i > 0; --i)
                segments.push_back(offset(random));
            // Sorted segment ends, with n appended below, cut the bytes into consecutive sends;
            // duplicate ends are skipped because only to > from sends.
            std::sort(segments.begin(), segments.end());
            kernel::ChainSplit split;
            for (int i = std::uniform_int_distribution<int>(0, 6)(random); i > 0; --i) {
                split.mdlBreaks.push_back(offset(random));
                // Buffer breaks are added only on even counts, so some rounds split MDLs alone.
                if (i % 2 == 0) split.bufferBreaks.push_back(offset(random));
            }
            split.leadingBytes = std::uniform_int_distribution<size_t>(0, 9)(random);
            // Odd rounds use unmapped MDLs, even rounds mapped ones.
            split.unmapped = round % 2 == 1;
            StreamConnection connection(Endpoints(c.port));
            connection.SetChainSplit(split);
            size_t from = 0;
            segments.push_back(n);
            for (size_t to : segments) {
                if (to > from) connection.Send(Part(c.bytes, from, to));
                from = std::max(from, to);
            }
            // Closing ends the stream, so held bytes are settled before the final state is
            // compared.
            connection.Close();
            EXPECT_EQ(connection.State(), c.expected);
            if (c.expected != StreamState::Dropped) {
                EXPECT_EQ(connection.Delivered(), c.bytes);
            }
        }
    }
}

}  // namespace
}  // namespace qvwarden_test
