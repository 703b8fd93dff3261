// The Linux download file: the caller's alone, and a program its owner may start, as any file is
// on Windows (the update monitor starts the downloaded setup program).
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/https/https.h"
#include "platform/testing/test_support.h"
#include "platform/text/text.h"

namespace qvsky::platform {
namespace {

TEST(DownloadFileLinuxTest, IsTheOwnersAloneAndRunsAsAProgram) {
    const test::TempFolder folder;
    const std::string path = folder.Utf8("setup");
    DownloadFile file;
    ASSERT_EQ(file.CreateNew(Utf8ToUtf16(path)), 0u);
    const std::string script = "#!/bin/sh\nexit 7\n";
    ASSERT_TRUE(file.Write(script.data(), static_cast<uint32_t>(script.size())));
    ASSERT_TRUE(file.Close());
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const int status = std::system(path.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace qvsky::platform
