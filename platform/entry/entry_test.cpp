// The program entry on both backends: a program is handed its command line without the program
// name, each argument that holds white space put in double quotes, and exits with the number its
// ProgramEntry returns (one below 256, which every backend passes on whole).
#include "platform/entry/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file/file.h"
#include "platform/process/process.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

constexpr uint32_t kProbeExitCode = 42;

struct EntryCase {
    const char* name;
    std::vector<std::string> words;
    std::string expected;  // after the record file's path and one space
};

class EntryTest : public testing::TestWithParam<EntryCase> {};

TEST_P(EntryTest, HandsTheCommandLineOverAndExitsWithTheNumber) {
    const EntryCase& c = GetParam();
    const test::TempFolder folder;
    const std::string record = folder.Utf8("record");
    // The probe takes the path up to the first space.
    ASSERT_EQ(record.find_first_of(" \t"), std::string::npos) << record;
    std::vector<std::string> arguments{record};
    arguments.insert(arguments.end(), c.words.begin(), c.words.end());

    const test::OwnedHandle probe(StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_ENTRY_NAME), arguments));
    ASSERT_TRUE(IsUsableHandle(probe.get()));
    EXPECT_EQ(WaitForProcessExit(probe.get(), 30'000), kProbeExitCode);
    EXPECT_EQ(ReadWholeFile(record), record + " " + c.expected);
}

const EntryCase kCases[] = {
    {"PlainWords", {"--monitor-update-file", "C:\\x"}, "--monitor-update-file C:\\x"},
    {"WordWithSpaces", {"two words", "last"}, "\"two words\" last"},
    {"NonAscii", {"\xC3\xA5ngstr\xC3\xB6m", "\xE6\x97\xA5"}, "\xC3\xA5ngstr\xC3\xB6m \xE6\x97\xA5"},
    {"EmptyArgument", {"", "after"}, "\"\" after"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EntryTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EntryCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvsky::platform
