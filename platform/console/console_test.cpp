// Standard error on both backends: a line goes out whole as its UTF-8 bytes with one line end
// (CR LF on Windows, LF on Linux), also when it is longer than one write takes.
#include "platform/console/console.h"

#include <gtest/gtest.h>

#include <string>

namespace qvsky::platform {
namespace {

struct LineCase {
    const char* name;
    std::string text;
};

class ConsoleTest : public testing::TestWithParam<LineCase> {};

TEST_P(ConsoleTest, WritesTheLineWholeWithOneLineEnd) {
    const std::string& text = GetParam().text;
    // The capture points the process's standard error at a file, as a redirected stream would.
    testing::internal::CaptureStderr();
    WriteStandardErrorLine(text);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(written == text + "\n" || written == text + "\r\n")
        << written.size() << " bytes for " << text.size() << " bytes of text";
}

const LineCase kCases[] = {
    {"Empty", ""},
    {"Ascii", "Failed to run service. Error: 1063"},
    {"NonAscii",
     "gr\xC3\xBC\xC3\x9F"
     "e \xE6\x97\xA5\xE6\x9C\xAC"},
    // Longer than the Windows backend's one-megabyte write slice.
    {"LongerThanOneWrite", std::string((1u << 20) + 4096, 'x')},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LineCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvsky::platform
