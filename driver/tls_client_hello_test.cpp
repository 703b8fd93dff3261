// The ClientHello walk: which names are looked up, the structure checks that reject a message without
// any lookup, and the clean flag that lets the stream callout release a connection.
#include "driver/tls_client_hello.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/testing/client_hello_builder.h"
#include "driver/testing/store_test_state.h"

namespace {

using qvwarden_test::ClientHelloBody;
using qvwarden_test::ClientHelloFields;

// Each case starts from default ClientHelloFields and edits them through change; blocked is the
// expected return of ParseClientHello and clean the expected value of the flag afterwards.
struct HelloCase {
    const char* name;
    std::function<void(ClientHelloFields*)> change;
    bool blocked;
    bool clean;
};

// Builds a name of exactly length characters: 'a' everywhere except a '.' each time the size so
// far is a nonzero multiple of 50. The first label is therefore 50 characters and later ones 49,
// so only the whole-name length is under test. For example, LongName(253) has dots at indexes 50,
// 100, 150, 200 and 250, and ends in the two-character label "aa".
std::string LongName(size_t length) {
    std::string name;
    while (name.size() < length) name += name.empty() || name.size() % 50 ? "a" : ".";
    name.resize(length);
    return name;
}

// The unchanged defaults must carry a listed name, because ListedName expects a block. clean is
// true only for a single well-formed name of a type that is looked up, in a well-formed message.
const HelloCase kCases[] = {
    {"ListedName", [](ClientHelloFields*) {}, true, true},
    {"SubdomainOfListed",
     [](ClientHelloFields* f) {
         f->names = {{0, "www.example.com"}};
     },
     true, true},
    {"TrailingDotIsLookedUp",
     [](ClientHelloFields* f) {
         f->names = {{0, "example.com."}};
     },
     true, true},
    {"UnlistedNameIsClean",
     [](ClientHelloFields* f) {
         f->names = {{0, "example.org"}};
     },
     false, true},
    {"ListedAddressIsNotLookedUp",
     [](ClientHelloFields* f) {
         // This literal address is itself in the policy set, so the false result shows that an
         // address is skipped rather than matched, and skipping leaves the message not clean.
         f->names = {{0, "93.184.216.34"}};
     },
     false, false},
    {"TwoNamesSecondListed",
     [](ClientHelloFields* f) {
         // The second name still blocks, but two names are enough to clear clean.
         f->names = {{0, "example.org"}, {0, "example.com"}};
     },
     true, false},
    {"TwoUnlistedNamesNotClean",
     [](ClientHelloFields* f) {
         f->names = {{0, "a.org"}, {0, "b.org"}};
     },
     false, false},
    {"UnderscoreNotClean",
     [](ClientHelloFields* f) {
         f->names = {{0, "a_b.example.org"}};
     },
     false, false},
    {"UnderscoreListedStillBlocks",
     [](ClientHelloFields* f) {
         f->names = {{0, "a_b.example.com"}};
     },
     true, false},
    {"BadLabelSkipped",
     [](ClientHelloFields* f) {
         f->names = {{0, "-x.example.com"}};
     },
     false, false},
    {"OtherNameTypeSkipped",
     [](ClientHelloFields* f) {
         f->names = {{1, "example.com"}};
     },
     false, false},
    {"OtherTypeThenListed",
     [](ClientHelloFields* f) {
         // "x" is in the policy set but is sent under another name type, so only the second entry
         // is looked up and blocks.
         f->names = {{1, "x"}, {0, "example.com"}};
     },
     true, false},
    {"Name254NotLookedUp",
     [](ClientHelloFields* f) {
         // Set beside Name253LookedUp, this places the length limit between 253 and 254
         // characters.
         f->names = {{0, LongName(254)}};
     },
     false, false},
    {"Name254AfterValidNameNotClean",
     [](ClientHelloFields* f) {
         f->names = {{0, "example.org"}, {0, LongName(254)}};
     },
     false, false},
    {"Name255AfterValidNameNotClean",
     [](ClientHelloFields* f) {
         f->names = {{0, "example.org"}, {0, LongName(255)}};
     },
     false, false},
    {"EmptyNameAfterValidNameNotClean",
     [](ClientHelloFields* f) {
         f->names = {{0, "example.org"}, {0, ""}};
     },
     false, false},
    {"Name253LookedUp",
     [](ClientHelloFields* f) {
         f->names = {{0, LongName(253)}};
     },
     false, true},
    {"SecondServerNameExtension",
     [](ClientHelloFields* f) {
         // Even a single unlisted name is rejected when the server name extension appears twice.
         f->serverNameCopies = 2;
         f->names = {{0, "a.org"}};
     },
     false, false},
    {"ListShorterThanExtension",
     [](ClientHelloFields* f) {
         // The name list claims 3 bytes fewer than the extension around it, so the message is
         // rejected.
         f->serverNameExtensionSlack = 3;
         f->names = {{0, "a.org"}};
     },
     false, false},
    {"NoServerName", [](ClientHelloFields* f) { f->serverName = false; }, false, false},
    {"SessionId33Rejected", [](ClientHelloFields* f) { f->sessionIdLength = 33; }, false, false},
    {"OddCipherSuitesRejected",
     [](ClientHelloFields* f) {
         // Three bytes cannot hold whole two-byte suites.
         f->cipherSuites = {0x13, 0x01, 0x13};
     },
     false, false},
    {"NoCipherSuitesRejected", [](ClientHelloFields* f) { f->cipherSuites = {}; }, false, false},
    {"CompressionWithoutNullRejected", [](ClientHelloFields* f) { f->compressionMethods = {1}; }, false, false},
    {"NoCompressionRejected", [](ClientHelloFields* f) { f->compressionMethods = {}; }, false, false},
    {"Version30Rejected", [](ClientHelloFields* f) { f->versionMinor = 0; }, false, false},
    {"Version35Rejected", [](ClientHelloFields* f) { f->versionMinor = 5; }, false, false},
    {"TrailingByteAfterExtensions",
     [](ClientHelloFields* f) {
         // One extra byte after the extensions rejects an otherwise ordinary message.
         f->trailing = {0};
         f->names = {{0, "a.org"}};
     },
     false, false},
};

// One StoreTestState is shared by every test in the suite, and the policy is written once, before
// the first test runs.
class ClientHelloTest : public testing::TestWithParam<HelloCase> {
protected:
    static void SetUpTestSuite() {
        state_ = std::make_unique<StoreTestState>();
        // The address and "x" are listed on purpose: their cases then show that those names are
        // skipped, not merely absent from the policy.
        ASSERT_EQ(AddPairs(PolicySetDomain, {Domain("example.com"), Domain("93.184.216.34"), Domain("x")}),
                  STATUS_SUCCESS);
    }
    static void TearDownTestSuite() { state_.reset(); }

    static std::unique_ptr<StoreTestState> state_;
};
std::unique_ptr<StoreTestState> ClientHelloTest::state_;

TEST_P(ClientHelloTest, Walk) {
    ClientHelloFields fields;
    GetParam().change(&fields);
    const std::vector<uint8_t> body = ClientHelloBody(fields);
    // clean starts TRUE so that the cases expecting false prove the parser clears it.
    BOOLEAN clean = TRUE;
    EXPECT_EQ(ParseClientHello(body.data(), body.size(), BLOCK_DIRECTION_OUTBOUND, &clean), GetParam().blocked);
    EXPECT_EQ(clean, GetParam().clean);
    // Drains the recorded events so one case's lookups do not appear in another test's event
    // check.
    state_->TakeEvents();
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientHelloTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HelloCase>& p) { return std::string(p.param.name); });

// Every strict prefix of a blocking message is rejected without a lookup.
TEST_F(ClientHelloTest, TruncatedOrExtendedMessagesAreNotBlocked) {
    // The default fields are the blocking ListedName message. Lengths run from 0 to size-1, so
    // only strict prefixes are parsed.
    const std::vector<uint8_t> body = ClientHelloBody({});
    BOOLEAN clean;
    for (size_t length = 0; length < body.size(); ++length) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> prefix(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(ParseClientHello(prefix.data(), prefix.size(), BLOCK_DIRECTION_OUTBOUND, &clean));
        EXPECT_FALSE(clean);
    }
    // No recorded events means that none of the prefixes reached a lookup.
    EXPECT_TRUE(state_->TakeEvents().empty());
}

}  // namespace
