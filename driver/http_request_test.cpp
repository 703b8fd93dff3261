// The HTTP request parser: the host lookups (Host lines, CONNECT, absolute form, addresses skipped),
// the framing results (consumed, need more, give up), the HTTP/2 preface, and its helpers.
#include "driver/http_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/testing/flat_byte_source.h"
#include "driver/testing/store_test_state.h"

namespace {

using qvwarden_test::FlatByteSource;

std::vector<UCHAR> Text(const std::string& text) { return {text.begin(), text.end()}; }

class HttpParserTest {
protected:
    static void CreateStore() {
        state_ = std::make_unique<StoreTestState>();
        ASSERT_EQ(AddPairs(PolicySetDomain, {Domain("example.com"), Domain("93.184.216.34")}), STATUS_SUCCESS);
    }
    static void DestroyStore() { state_.reset(); }

    // The results start zeroed, so any nonzero field was set by one InspectHttpStream pass over
    // the whole text, inspected as outbound.
    static STREAM_CALL_RESULTS ParseText(const std::string& text) {
        FlatByteSource source(Text(text));
        STREAM_CALL_RESULTS results{};
        InspectHttpStream(&results, source.source(), BLOCK_DIRECTION_OUTBOUND);
        return results;
    }

    // The store is shared by every case of a suite: created in SetUpTestSuite and released by
    // reset in TearDownTestSuite.
    static std::unique_ptr<StoreTestState> state_;
};
std::unique_ptr<StoreTestState> HttpParserTest::state_;

// The last four fields are the expected Block, NeedMore, BytesRequired and BytesConsumed of one
// pass.
struct RequestCase {
    const char* name;
    std::string data;
    bool block;
    bool needMore;
    size_t required;
    size_t consumed;
};

// With Content-Length 5 the first request ends right after "hello", so a pipelined request behind
// it starts at kFirst.size().
const std::string kFirst = "POST /a HTTP/1.1\r\nHost: a.org\r\nContent-Length: 5\r\n\r\nhello";
// The last coding is chunked, so the body is chunked; a chunk extension and a trailer line are
// included in the framed length.
const std::string kChunked =
    "POST /a HTTP/1.1\r\nHost: a.org\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nT: 1\r\n\r\n";
const std::string kChunkedHead = "POST /a HTTP/1.1\r\nHost: a.org\r\nTransfer-Encoding: chunked\r\n\r\n";
// kNext names a listed host, yet cases that append it expect no block: one pass inspects only the
// first request and reports its length as consumed, leaving the rest for a later call.
const std::string kNext = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
// The preface is 24 bytes (14 + 4 + 2 + 4), which is the BytesRequired a partial preface asks for.
const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

// Worked numbers: in ContentLengthBeyondData the headers take 17 + 21 + 2 = 40 bytes, so 40 + 100
// are required. In ContentLengthListEqual, 17 + 23 + 2 + 5 = 47 are consumed. HeadersIncomplete300
// presents 16 + 13 + 3 + 268 = 300 bytes with no header end, so 301 are asked for, one more than
// presented. ChunkedIncomplete likewise asks for one byte past its 6 chunk bytes. A header block
// not ending within 8192 bytes gives up without need more.
const RequestCase kRequestCases[] = {
    {"HostListed", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", true, false, 0, 0},
    {"HostWithPort", "GET / HTTP/1.1\r\nhost:example.com:8080\r\n\r\n", true, false, 0, 0},
    {"HostUpperCaseTrailingDot", "GET / HTTP/1.1\r\nHOST: EXAMPLE.COM.\r\n\r\n", true, false, 0, 0},
    {"HostSubdomain", "GET / HTTP/1.1\r\nAccept: */*\r\nHost: www.example.com\r\n\r\n", true, false, 0, 0},
    {"SecondHostLineListed", "GET / HTTP/1.1\r\nHost: a.org\r\nHost: example.com\r\n\r\n", true, false, 0, 0},
    {"LineFeedsOnly", "GET / HTTP/1.1\nHost: example.com\n\n", true, false, 0, 0},
    {"HostUnlisted", "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n", false, false, 0, 0},
    {"HostWithTrailingWord", "GET / HTTP/1.1\r\nHost: example.com x\r\n\r\n", false, false, 0, 0},
    {"HostIpv4NotLookedUp", "GET / HTTP/1.1\r\nHost: 93.184.216.34\r\n\r\n", false, false, 0, 0},
    {"HostIpv6Skipped", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", false, false, 0, 0},
    {"HostPort65536", "GET / HTTP/1.1\r\nHost: example.com:65536\r\n\r\n", false, false, 0, 0},
    {"HostPortLeadingZeros", "GET / HTTP/1.1\r\nHost: example.com:0000443\r\n\r\n", true, false, 0, 0},
    {"ConnectListed", "CONNECT example.com:443 HTTP/1.1\r\nHost: a.org\r\n\r\n", true, false, 0, 0},
    {"ConnectPort65536", "CONNECT example.com:65536 HTTP/1.1\r\nHost: example.com\r\n\r\n", false, false, 0, 0},
    {"ConnectTwoColons", "CONNECT example.com:44:3 HTTP/1.1\r\nHost: example.com\r\n\r\n", false, false, 0, 0},
    {"AbsoluteFormUserInfo", "GET http://user:pw@example.com/x HTTP/1.1\r\nHost: a.org\r\n\r\n", true, false, 0, 0},
    {"AbsoluteFormHttpsPort", "GET HTTPS://example.com:8443?q HTTP/1.1\r\nHost: a.org\r\n\r\n", true, false, 0, 0},
    {"AbsoluteFormIsFinal", "GET http://a.org/ HTTP/1.1\r\nHost: example.com\r\n\r\n", false, false, 0, 0},
    {"ResponseNotARequest", "HTTP/1.1 200 OK\r\nHost: example.com\r\n\r\n", false, false, 0, 0},
    {"LowerCaseMethodInvalid", "get / HTTP/1.1\r\nHost: example.com\r\n\r\n", false, false, 0, 0},
    {"BadVersionInvalid", "GET / HTTP/11\r\nHost: example.com\r\n\r\n", false, false, 0, 0},
    {"PipelinedFirstConsumed", kFirst + kNext, false, false, 0, kFirst.size()},
    {"ContentLengthBeyondData", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", false, true, 40 + 100, 0},
    {"ContentLengthListEqual", "POST / HTTP/1.1\r\nContent-Length: 5 , 5\r\n\r\nhello" + kNext, false, false, 0, 47},
    {"ContentLengthMismatchNoFraming", "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\nhello" + kNext, false, false, 0,
     0},
    {"ContentLengthAndChunkedNoFraming",
     "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello" + kNext, false, false, 0, 0},
    {"ChunkedComplete", kChunked + kNext, false, false, 0, kChunked.size()},
    {"ChunkedIncomplete", kChunkedHead + "5\r\nhel", false, true, kChunkedHead.size() + 6 + 1, 0},
    {"ChunkedMalformedNoFraming", kChunkedHead + "zz\r\n" + kNext, false, false, 0, 0},
    {"HeaderLineWithoutColonNoFraming", "GET / HTTP/1.1\r\nHost: a.org\r\nbroken\r\n\r\n" + kNext, false, false, 0, 0},
    {"HeadersIncomplete300", "GET / HTTP/1.1\r\nHost: a.org\r\nX: " + std::string(300 - 32, 'x'), false, true, 301, 0},
    {"HeadersIncomplete8192", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'x'), false, false, 0, 0},
    {"Http2PrefaceExact", kPreface, false, false, 0, 0},
    {"Http2PrefaceThenFrames", kPreface + "\x00\x00\x12\x04" + kNext, false, false, 0, 24},
    {"Http2PrefacePartial", kPreface.substr(0, 10), false, true, 24, 0},
};

// Combines the store helpers with TestWithParam; the store is built once for all cases, not per
// case.
class HttpRequestTest : public HttpParserTest, public testing::TestWithParam<RequestCase> {
protected:
    static void SetUpTestSuite() { CreateStore(); }
    static void TearDownTestSuite() { DestroyStore(); }
};

TEST_P(HttpRequestTest, Parse) {
    const RequestCase& c = GetParam();
    const STREAM_CALL_RESULTS results = ParseText(c.data);
    EXPECT_EQ(results.Block, c.block);
    EXPECT_EQ(results.NeedMore, c.needMore);
    EXPECT_EQ(results.BytesRequired, c.required);
    EXPECT_EQ(results.BytesConsumed, c.consumed);
    // Drains the events the lookup queued, so each case's blocks stay out of the following cases.
    state_->TakeEvents();
}

// Each case's name field becomes the test name, so names must stay unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HttpRequestTest, testing::ValuesIn(kRequestCases),
                         [](const testing::TestParamInfo<RequestCase>& p) { return std::string(p.param.name); });

class HttpStreamTest : public HttpParserTest, public testing::Test {
protected:
    static void SetUpTestSuite() { CreateStore(); }
    static void TearDownTestSuite() { DestroyStore(); }
};

// A chunked body that ends beyond the first 8192 copied bytes is framed on a second, larger copy.
TEST_F(HttpStreamTest, ChunkedBodyBeyondHeaderWindowIsRecopied) {
    // Totals 6 + 8192 + 2 + 5 = 8205 bytes, so the last empty line lies past the 8192-byte header
    // window.
    const std::string body = std::string("2000\r\n") + std::string(0x2000, 'b') + "\r\n0\r\n\r\n";
    FlatByteSource source(Text(kChunkedHead + body + kNext));
    STREAM_CALL_RESULTS results{};
    InspectHttpStream(&results, source.source(), BLOCK_DIRECTION_OUTBOUND);
    // Two copies: the 8192-byte header copy, then the larger copy requested through recopy.
    EXPECT_EQ(source.copies(), 2u);
    EXPECT_FALSE(results.Block);
    // The consumed count stops at the end of the chunked body; kNext is not included.
    EXPECT_EQ(results.BytesConsumed, kChunkedHead.size() + body.size());
}

TEST_F(HttpStreamTest, NoDataClearsNeedMore) {
    FlatByteSource source({});
    STREAM_CALL_RESULTS results{};
    // Preset to TRUE so the test shows an empty source actively clears it rather than leaving it
    // untouched.
    results.NeedMore = TRUE;
    InspectHttpStream(&results, source.source(), BLOCK_DIRECTION_OUTBOUND);
    EXPECT_FALSE(results.NeedMore);
}

// Cases cover blanks and tabs as separators, trailing blanks, the target form (origin "/", "*", or
// an absolute URL with a host), authority form for CONNECT, and the 32-byte method limit.
TEST(HttpRequestLine, Validation) {
    const struct {
        const char* line;
        bool valid;
        bool connect;
    } cases[] = {
        {"GET / HTTP/1.1", true, false},
        {"GET\t*\tHTTP/1.0  ", true, false},
        {"M-SEARCH * HTTP/1.1", true, false},
        {"GET http://a HTTP/1.1", true, false},
        {"GET http:// HTTP/1.1", false, false},
        {"GET a HTTP/1.1", false, false},
        {"GET / HTTP/1.1 x", false, false},
        {"GET /", false, false},
        {"GET  HTTP/1.1", false, false},
        {"CONNECT a.org:443 HTTP/1.1", true, true},
        {"CONNECT /a HTTP/1.1", false, true},
        {"CONNECT https://a.org HTTP/1.1", false, true},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA / HTTP/1.1", true, false},    // 32-byte method
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA / HTTP/1.1", false, false},  // 33
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = c.line;
        // Preset to TRUE so a valid non-CONNECT line must write FALSE; the flag is compared only
        // for valid lines.
        BOOLEAN connect = TRUE;
        EXPECT_EQ(ValidateRequestLine(reinterpret_cast<const UCHAR*>(line.data()), line.size(), &connect), c.valid);
        if (c.valid) {
            EXPECT_EQ(connect, c.connect);
        }
    }
}

// Only the last coding decides chunked. Quoted parameter values may hold commas and escaped
// quotes, while empty list members, inner blanks, open quotes and empty parameter names are
// malformed.
TEST(HttpTransferEncoding, Values) {
    const struct {
        const char* value;
        bool wellFormed;
        bool chunked;
    } cases[] = {
        {"chunked", true, true},
        {"gzip, CHUNKED", true, true},
        {"chunked, gzip", true, false},
        {"gzip;q=\"a\\\"b,\" ,chunked", true, true},
        {"x;a=b;c=d", true, false},
        {"gzip,,chunked", false, false},
        {"chunked,", false, false},
        {",chunked", false, false},
        {"", false, false},
        {"chu nked", false, false},
        {"x;a=\"open", false, false},
        {"x;=b", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string value = c.value;
        // The chunked flag is compared only for well-formed values.
        BOOLEAN chunked = FALSE;
        EXPECT_EQ(IsChunkedTransferEncoding(reinterpret_cast<const UCHAR*>(value.data()), value.size(), &chunked),
                  c.wellFormed);
        if (c.wellFormed) {
            EXPECT_EQ(chunked, c.chunked);
        }
    }
}

// Worked lengths: "extension and trailer" is 9 + 7 + 3 + 12 + 2 = 33, so the trailing NEXT is not
// counted. "bare line feeds" reads size A as ten bytes, giving 2 + 11 + 2 + 1 = 16.
TEST(HttpChunkedBody, Lengths) {
    const struct {
        const char* name;
        std::string body;
        bool complete;
        bool incomplete;
        size_t length;
    } cases[] = {
        {"last chunk only", "0\r\n\r\n", true, false, 5},
        {"extension and trailer", "5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\nNEXT", true, false, 33},
        {"bare line feeds", "A\nabcdefghij\n0\n\n", true, false, 16},
        {"data cut", "5\r\nhel", false, true, 0},
        {"size line cut", "5", false, true, 0},
        {"trailer cut", "0\r\nTrailer: x", false, true, 0},
        {"no size", "\r\nhello", false, false, 0},
        {"not hex", "g\r\n", false, false, 0},
        {"overflow", "ffffffffffffffffff\r\n", false, false, 0},
        {"missing break after data", "5\r\nhelloX\r\n0\r\n\r\n", false, false, 0},
        {"trailer starting with blank", "0\r\n bad: x\r\n\r\n", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sentinel values show the call writes both outputs; length is compared only when the body
        // is complete.
        SIZE_T length = 99;
        BOOLEAN incomplete = TRUE;
        EXPECT_EQ(ChunkedBodyLength(reinterpret_cast<const UCHAR*>(c.body.data()), c.body.size(), &length, &incomplete),
                  c.complete);
        EXPECT_EQ(incomplete, c.incomplete);
        if (c.complete) {
            EXPECT_EQ(length, c.length);
        }
    }
}

// Method prefixes need a byte after the space, as with "GET /" versus "GET ". Header names must
// begin with a letter, have ": " within 32 bytes and a line end within 100. The final case holds
// binary bytes with zeros, so its explicit length of 22 keeps them.
TEST(HttpDetection, LooksLikeHttp) {
    const struct {
        std::string data;
        bool http;
    } cases[] = {
        {"GET ", false},  // grouped with "HEAD ": five bytes at least
        {"GET /", true},
        {"GET", false},
        {"PUT ", false},
        {"PUT /", true},
        {"POST", false},
        {"POST ", true},
        {"HTTP/1.1", true},
        {"HTTP/x.1", false},
        {"Content-", false},
        {"Content-T", true},
        {"X-Custom-Header: value\r\n", true},
        {"1-Custom-Header: value\r\n", false},
        {"X-Custom-Header-That-Is-Quite-Long: value\r\n", false},  // ": " past the first 32 bytes
        {"Xa: " + std::string(120, 'v') + "\r\n", false},          // no line end within 100 bytes
        {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 0123456789", 22), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(LooksLikeHttp(reinterpret_cast<const UCHAR*>(c.data.data()), c.data.size()), c.http);
    }
}

}  // namespace
