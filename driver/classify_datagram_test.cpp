// The datagram-data callouts driven through the filtering engine by injected outbound UDP datagrams:
// DNS queries (parent domains, several questions, compression pointers and their limits, hostile
// packets) and QUIC Initials (versions 1 and 2, sizes, unknown versions).
#include <gtest/gtest.h>

#include "driver/dns_query.h"
#include "driver/host/traffic_injection.h"
#include "driver/testing/inspection_driver.h"
#include "driver/testing/traffic_builders.h"

namespace qvwarden_test {
namespace {

struct DatagramCase {
    const char* name;
    std::vector<uint8_t> payload;
    bool blocked;
    uint16_t port = 53;
};

std::string CaseName(const testing::TestParamInfo<DatagramCase>& info) { return info.param.name; }

host::ConnectionAttempt UdpEndpoints(uint16_t remotePort) {
    return host::MakeAttempt(host::ConnectionDirection::Outbound, "10.0.0.5", 53001, "198.51.100.53", remotePort, 17);
}

// A query whose first question is `first` and whose second question's name is `tail` as it stands.
std::vector<uint8_t> WithSecondName(const std::string& first, const std::vector<uint8_t>& tail) {
    std::vector<uint8_t> body = DnsName(first);
    body.insert(body.end(), {0, 1, 0, 1});
    body.insert(body.end(), tail.begin(), tail.end());
    body.insert(body.end(), {0, 1, 0, 1});
    return DnsMessage(2, body);
}

std::vector<uint8_t> ManyQuestions(size_t count, const std::string& last) {
    std::vector<uint8_t> body;
    for (size_t i = 0; i + 1 < count; ++i) {
        const auto name = DnsName("q" + std::to_string(i) + ".fine.example");
        body.insert(body.end(), name.begin(), name.end());
        body.insert(body.end(), {0, 1, 0, 1});
    }
    const auto name = DnsName(last);
    body.insert(body.end(), name.begin(), name.end());
    body.insert(body.end(), {0, 1, 0, 1});
    return DnsMessage(static_cast<uint16_t>(count), body);
}

std::vector<DatagramCase> DnsCases() {
    // Offset 12 is the first question's name; "ads.test" there ends at 12 + 10.
    std::vector<uint8_t> selfPointer = DnsMessage(1, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0});
    std::vector<uint8_t> loop = WithSecondName("fine.example", {3, 'a', 'd', 's', 0xC0, 30});
    std::vector<uint8_t> forward = DnsMessage(1, {0xC0, 18, 0, 1, 0, 1, 3, 'a', 'd', 's', 4, 't', 'e', 's', 't', 0});
    // The first name has a label that is no host name; the second points at "ads.test" inside it.
    std::vector<uint8_t> backPointer =
        DnsMessage(2, {9,   'b', 'a', 'd', '!', 'l', 'a', 'b', 'e', 'l', 3,   'a',  'd', 's', 4, 't', 'e',
                       's', 't', 0,   0,   1,   0,   1,   3,   'w', 'w', 'w', 0xC0, 22,  0,   1, 0,   1});
    // A label holding "\3ads\4test"; a pointer into it would read "ads.test".
    std::vector<uint8_t> notLengthByte =
        DnsMessage(2, {9, 3, 'a', 'd', 's', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1, 0xC0, 13, 0, 1, 0, 1});
    std::vector<uint8_t> labelPastEnd = DnsMessage(1, {3, 'a', 'd', 's', 9, 't', 'e', 's', 't', 0});
    std::vector<uint8_t> response = DnsQuery({"ads.test"});
    response[2] |= 0x80;
    std::vector<uint8_t> classChaos = DnsMessage(1, Concat(DnsName("ads.test"), {0, 1, 0, 3}));
    return {
        {"ListedName", DnsQuery({"ads.test"}), true},
        {"SubdomainOfListed", DnsQuery({"deep.www.ads.test"}), true},
        {"AnyPort", DnsQuery({"ads.test"}), true, 5353},
        {"UnlistedName", DnsQuery({"fine.example"}), false},
        {"SecondQuestionListed", DnsQuery({"fine.example", "ads.test"}), true},
        {"BackPointerToListed", backPointer, true},
        {"PointerToNonLengthByte", notLengthByte, false},
        {"PointerToItself", selfPointer, false},
        {"PointerLoop", loop, false},
        {"PointerForward", forward, false},
        {"LabelPastTheEnd", labelPastEnd, false},
        {"SixtyFifthQuestionIgnored", ManyQuestions(65, "ads.test"), false},
        {"SixtyFourthQuestionRead", ManyQuestions(64, "ads.test"), true},
        {"ResponseNotInspected", response, false},
        {"DottedQuadNotLookedUp", DnsQuery({"10.0.0.1"}), false},
        {"ClassNotInternet", classChaos, false},
        {"QuicV1Listed", QuicInitial("www.blocked.example", 1), true, 443},
        {"QuicV2Listed", QuicInitial("blocked.example", 0x6B3343CF), true, 443},
        {"QuicV1Unlisted", QuicInitial("fine.example", 1), false, 443},
        {"QuicUnknownVersion", QuicInitial("blocked.example", 0xFF00001D), false, 443},
    };
}

class DatagramInspectionTest : public InspectionDriverTest, public testing::WithParamInterface<DatagramCase> {
protected:
    void SetUp() override {
        InspectionDriverTest::SetUp();
        AddDomains({"blocked.example", "ads.test"});
    }
};

TEST_P(DatagramInspectionTest, VerdictOfEveryChainSplit) {
    const DatagramCase& c = GetParam();
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        host::DatagramOptions options;
        if (variant == 1) options.split = {{}, {}, {3, 8, 9, 20, 40}, 5, false};
        if (variant == 2) options.split = {{}, {}, {1, 13, 600}, 2, true};
        const host::Verdict verdict = host::InjectDatagram(UdpEndpoints(c.port), c.payload, options);
        EXPECT_EQ(!verdict.permitted, c.blocked);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DatagramInspectionTest, testing::ValuesIn(DnsCases()), CaseName);

class DatagramRulesTest : public InspectionDriverTest {};

TEST_F(DatagramRulesTest, PermitsWithoutHeaderSizeWithEmptySetAndBelowQuicMinimum) {
    const auto query = DnsQuery({"ads.test"});
    EXPECT_TRUE(host::InjectDatagram(UdpEndpoints(53), query).permitted) << "empty domain set";
    AddDomains({"ads.test", "blocked.example"});
    EXPECT_FALSE(host::InjectDatagram(UdpEndpoints(53), query).permitted);
    host::DatagramOptions noMetadata;
    noMetadata.headerSizeMetadata = false;
    EXPECT_TRUE(host::InjectDatagram(UdpEndpoints(53), query, noMetadata).permitted);
    // A UDP payload of 1199 bytes is never taken for QUIC; 1200 is.
    std::vector<uint8_t> initial = QuicInitial("blocked.example", 1, 1200);
    ASSERT_EQ(initial.size(), 1200u);
    EXPECT_FALSE(host::InjectDatagram(UdpEndpoints(443), initial).permitted);
    initial.pop_back();
    EXPECT_TRUE(host::InjectDatagram(UdpEndpoints(443), initial).permitted);
}

// The wire form bounds a question name to 254 bytes as text (255 with its length bytes): every such
// name of host labels counts as a name seen, 254 bytes too; a label past the bound ends the walk.
TEST_F(DatagramRulesTest, QuestionNamesUpToTheWireLimitAreSeen) {
    const std::string label63(63, 'a');
    for (size_t last : {61u, 62u, 63u}) {
        const std::string name = label63 + "." + label63 + "." + label63 + "." + std::string(last, 'b');
        SCOPED_TRACE(name.size());
        const std::vector<uint8_t> query = DnsQuery({name});
        BOOLEAN seen = TRUE;
        EXPECT_FALSE(ExtractDnsQueryNames(query.data(), query.size(), BLOCK_DIRECTION_OUTBOUND, &seen));
        EXPECT_EQ(seen, name.size() <= 254 ? TRUE : FALSE);
    }
}

}  // namespace
}  // namespace qvwarden_test
