// Linux only: the driver package's directory id. SetupAPI resolves %13% to the package's folder in
// the driver store; Wine answers a placeholder folder of its own there, so this case is the
// stand-in's alone: the package read here lies where its INF lies.
#include <gtest/gtest.h>

#include "platform/inf_file/inf_text_linux.h"

namespace qvsky::platform {
namespace {

TEST(InfTextLinuxTest, PackageDirectoryIdIsTheInfFolder) {
    const char* const inf =
        "[Version]\nSignature = \"$Windows NT$\"\n"
        "[Service]\nServiceBinary = %13%\\QVWarden64.sys\nSource = %1%\n";
    InfText text;
    uint32_t errorLine = 0;
    ASSERT_EQ(ParseInfText(inf, "/packages/qvwarden/qvwarden.inf", text, errorLine), 0u);
    ASSERT_EQ(text.sections.size(), 2u);
    const auto& lines = text.sections[1].lines;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].fields, std::vector<std::string>{"/packages/qvwarden\\QVWarden64.sys"});
    EXPECT_EQ(lines[1].fields, std::vector<std::string>{"/packages/qvwarden/"});
}

}  // namespace
}  // namespace qvsky::platform
