// HTTPS on both backends: the failures that need no server answer with the same Windows error
// numbers (a request without a connection, a loopback port where nothing listens), and a download
// file is only ever created new.
#include "platform/https/https.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file/file.h"
#include "platform/testing/test_support.h"
#include "platform/text/text.h"

namespace qvsky::platform {
namespace {

// Nothing listens on this loopback port (it is below 1024, and no test serves it).
constexpr uint16_t kClosedPort = 1;

TEST(HttpsTest, ARequestNeedsAConnection) {
    HttpsSession session;
    ASSERT_TRUE(session.Open(u"QVSkyPlatformTest")) << session.LastError();
    EXPECT_EQ(session.OpenRequest(u"GET", u"/"), nullptr);
    EXPECT_EQ(session.LastError(), kErrorInvalidHandle);
}

TEST(HttpsTest, APortWhereNothingListensCannotConnect) {
    HttpsSession session;
    ASSERT_TRUE(session.Open(u"QVSkyPlatformTest")) << session.LastError();
    ASSERT_TRUE(session.SetTimeouts(5000, 5000, 5000, 5000)) << session.LastError();
    ASSERT_TRUE(session.Connect(u"localhost", kClosedPort)) << session.LastError();
    const std::shared_ptr<HttpsRequest> request = session.OpenRequest(u"GET", u"/");
    ASSERT_NE(request, nullptr) << session.LastError();
    EXPECT_FALSE(request->Send({}) && request->ReceiveResponse());
    EXPECT_EQ(request->LastError(), kErrorWinhttpCannotConnect);
}

struct DownloadCase {
    const char* name;
    bool fileExists;
    const char* child;  // inside the test's folder
    uint32_t error;
};

class DownloadFileTest : public testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadFileTest, IsCreatedOnlyNew) {
    const DownloadCase& c = GetParam();
    const test::TempFolder folder;
    const std::string path = folder.Utf8(c.child);
    if (c.fileExists) {
        ASSERT_TRUE(AppendToFile(path, "earlier"));
    }
    DownloadFile file;
    ASSERT_EQ(file.CreateNew(Utf8ToUtf16(path)), c.error);
    if (c.error != 0) {
        if (c.fileExists) {
            EXPECT_EQ(ReadWholeFile(path), "earlier");
        }
        return;
    }
    EXPECT_TRUE(file.Write("body", 4));
    EXPECT_TRUE(file.Flush());
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(ReadWholeFile(path), "body");
}

const DownloadCase kDownloadCases[] = {
    {"New", false, "setup.exe", 0},
    {"Exists", true, "setup.exe", kErrorFileExists},
    {"FolderMissing", false, "missing/setup.exe", kErrorPathNotFound},
};

INSTANTIATE_TEST_SUITE_P(Cases, DownloadFileTest, testing::ValuesIn(kDownloadCases),
                         [](const testing::TestParamInfo<DownloadCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace qvsky::platform
