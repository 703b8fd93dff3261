// The INF subset the driver installer reads, on each backend: SetupAPI on Windows (under Wine), the
// project's reader on Linux. The same cases pass on both.
#include "platform/inf_file/inf_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_names/file_names.h"
#include "platform/system_dirs/system_dirs.h"
#include "platform/testing/test_support.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// One INF text, written to a temporary file before every test, gives each rule the cases check a
// line of its own: comments, quoting, %-substitution, continuation, empty and trailing fields,
// integer forms, a section header repeated in another case, and [Strings]. The fixture opens it
// only through OpenInfFile and the InfFile interface, so the same expectations run against
// whichever backend is built. String finds a key in [Values] and reads one field of that line. The
// last test writes small broken files of its own and checks the error and line number that opening
// them reports.
const char* const kInf =
    "; a comment line\r\n"
    "[Version]\r\n"
    "Signature = \"$Windows NT$\"\r\n"
    "\r\n"
    "[Values] text after a header is not read\r\n"
    "Plain      = text with blanks   ; a comment after the value\r\n"
    "Quoted     = \"a \"\"quoted\"\" text; not a comment\"\r\n"
    "Substitute = %Name%, %name%\r\n"
    "Percent    = 50%%\r\n"
    "Unknown    = %NoSuchString%\r\n"
    "Fields     = one, , three ,\r\n"
    "Continued  = first, \\\r\n"
    "             second\r\n"
    "Decimal    = 42\r\n"
    "Hex        = 0x1F\r\n"
    "Negative   = -7\r\n"
    "NotANumber = 12abc\r\n"
    "KEY        = upper\r\n"
    "QuotedSubstitute = \"%Name% and \"\"more\"\"\"\r\n"
    "QuotedPercent    = \"50%% off, 20% more\"\r\n"
    "QuotedUnknown    = \"%NoSuchString%\"\r\n"
    "%KeyName%        = keyed by a string\r\n"
    "Windows          = %10%\\x\r\n"
    "System           = %11%\r\n"
    "Drivers          = %12%\r\n"
    "InfFolder        = %01%\r\n"
    "Absolute         = %-1%\\x\r\n"
    "UnknownId        = %99999%\r\n"
    "alone.sys\r\n"
    "Octal            = 010\r\n"
    "OctalBadDigit    = 08\r\n"
    "HexAboveRange    = 0x80000000\r\n"
    "DecimalAbove     = 4294967295\r\n"
    "BelowRange       = -2147483649\r\n"
    "HexUpper         = 0X1f\r\n"
    "Plus             = +5\r\n"
    "HexNoDigits      = 0x\r\n"
    "HSuffix          = 1Fh\r\n"
    "\r\n"
    "[values]\r\n"
    "Merged     = from a second header of the same section\r\n"
    "\r\n"
    "[List]\r\n"
    "first.sys\r\n"
    "second.sys,,,0x00004000\r\n"
    "\r\n"
    "[Empty]\r\n"
    "\r\n"
    "[Strings]\r\n"
    "Name = \"Value of Name\"\r\n"
    "KeyName = \"Keyed Name\"\r\n";

class InfFileTest : public testing::Test {
protected:
    // An ASSERT failing here skips the test body, so no test reaches a null inf_.
    void SetUp() override {
        path_ = folder_.Utf8("test.inf");
        // Binary mode keeps the "\r\n" line ends exactly as written, and the temporary stream is
        // flushed and closed at the end of this statement, before OpenInfFile reads the file.
        std::ofstream(test::PathFromUtf8(path_), std::ios::binary) << kInf;
        uint32_t errorLine = 0;
        ASSERT_EQ(OpenInfFile(path_, errorLine, inf_), 0u);
    }

    // Failures are EXPECTs that name the key, so one bad lookup reports itself and returns
    // whatever value holds, and the remaining cases still run; index 0 reads the line's key and
    // 260 is the default capacity in characters.
    std::string String(const std::string& key, uint32_t index = 1, size_t capacity = 260) {
        InfLine line;
        std::string value;
        EXPECT_EQ(inf_->FindFirstLine("Values", key, line), 0u) << key;
        EXPECT_EQ(inf_->StringField(line, index, capacity, value), 0u) << key;
        return value;
    }

    // Members are destroyed in reverse order, so inf_ releases the file before path_ and folder_
    // are destroyed.
    test::TempFolder folder_;
    std::string path_;
    std::unique_ptr<InfFile> inf_;
};

// Directory ids are compared with the host's own folders, and key lookups ignore case ("key" finds
// KEY). "%KeyName%" is replaced in the key too, so that line is found as "Keyed Name". For
// InfFolder the expected text keeps the trailing separator: "/tmp/a/test.inf" gives "/tmp/a/".
// "%-1%" adds nothing, leaving "\x".
TEST_F(InfFileTest, StringFieldsAreReadAsWindowsReadsThem) {
    std::string windows;
    std::string system;
    ASSERT_EQ(WindowsDirectory(windows), 0u);
    ASSERT_EQ(SystemDirectory(system), 0u);
    const std::string separator(1, PathSeparator());
    const struct {
        const char* key;
        uint32_t index;
        std::string value;
    } cases[] = {
        {"Plain", 1, "text with blanks"},
        {"Quoted", 1, "a \"quoted\" text; not a comment"},
        {"Substitute", 1, "Value of Name"},
        {"Substitute", 2, "Value of Name"},
        {"Percent", 1, "50%"},
        {"Fields", 1, "one"},
        {"Fields", 2, ""},
        {"Fields", 3, "three"},
        {"Continued", 1, "first"},
        {"Continued", 2, "second"},
        {"key", 1, "upper"},
        {"Merged", 1, "from a second header of the same section"},
        {"QuotedSubstitute", 1, "Value of Name and \"more\""},
        {"QuotedPercent", 1, "50% off, 20% more"},
        {"QuotedUnknown", 1, "%NoSuchString%"},
        {"Keyed Name", 0, "Keyed Name"},
        {"Keyed Name", 1, "keyed by a string"},
        {"Windows", 1, windows + "\\x"},
        {"System", 1, system},
        {"Drivers", 1, system + separator + "drivers"},
        {"InfFolder", 1, path_.substr(0, path_.rfind(PathSeparator()) + 1)},
        {"Absolute", 1, "\\x"},
        {"UnknownId", 1, "%99999%"},
        {"alone.sys", 0, "alone.sys"},
        {"alone.sys", 1, "alone.sys"},
    };
    // Each failure is labelled with its key and index.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.index));
        EXPECT_EQ(String(c.key, c.index), c.value);
    }
}

// "one, , three ," has four fields because the trailing comma opens an empty fourth one; the
// continued line keeps both of its fields on one line.
TEST_F(InfFileTest, FieldCountsIntegersAndBuffers) {
    InfLine line;
    uint32_t count = 0;
    ASSERT_EQ(inf_->FindFirstLine("values", "Fields", line), 0u);
    EXPECT_EQ(inf_->FieldCount(line, count), 0u);
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(inf_->FindFirstLine("Values", "Continued", line), 0u);
    EXPECT_EQ(inf_->FieldCount(line, count), 0u);
    EXPECT_EQ(count, 2u);

    // Out-of-range numbers are held at the 32-bit limits: 0x80000000 and 4294967295 read as
    // 2147483647, -2147483649 as the minimum. That minimum is written as -2147483647 - 1 because
    // the literal 2147483648 does not fit in a 32-bit int.
    const struct {
        const char* key;
        uint32_t error;
        int32_t value;
    } integers[] = {
        {"Decimal", 0, 42},
        {"Hex", 0, 31},
        {"Negative", 0, -7},
        {"NotANumber", kErrorInvalidData, 0},
        {"Octal", 0, 8},
        {"OctalBadDigit", kErrorInvalidData, 0},
        {"HexAboveRange", 0, 2147483647},
        {"DecimalAbove", 0, 2147483647},
        {"BelowRange", 0, -2147483647 - 1},
        {"HexUpper", 0, 31},
        {"Plus", 0, 5},
        {"HexNoDigits", kErrorInvalidData, 0},
        {"HSuffix", kErrorInvalidData, 0},
    };
    for (const auto& c : integers) {
        SCOPED_TRACE(c.key);
        int32_t value = 0;
        ASSERT_EQ(inf_->FindFirstLine("Values", c.key, line), 0u);
        EXPECT_EQ(inf_->IntField(line, 1, value), c.error);
        // The value is only checked when the read succeeds.
        if (c.error == 0) {
            EXPECT_EQ(value, c.value);
        }
    }

    // "text with blanks" is 16 characters: it needs 17 with its NUL.
    std::string value;
    ASSERT_EQ(inf_->FindFirstLine("Values", "Plain", line), 0u);
    EXPECT_EQ(inf_->StringField(line, 1, 16, value), kErrorInsufficientBuffer);
    EXPECT_EQ(inf_->StringField(line, 1, 17, value), 0u);
    EXPECT_EQ(inf_->StringField(line, 0, 260, value), 0u);
    EXPECT_EQ(value, "Plain");

    // A line of one value without "=" counts that value as its key, and has one field.
    ASSERT_EQ(inf_->FindFirstLine("Values", "ALONE.SYS", line), 0u);
    EXPECT_EQ(inf_->FieldCount(line, count), 0u);
    EXPECT_EQ(count, 1u);
    // An empty field between others reads as 0.
    int32_t flags = -1;
    // An empty key finds the section's first line (first.sys), and FindNextLine moves to
    // second.sys with its empty second field.
    ASSERT_EQ(inf_->FindFirstLine("List", "", line), 0u);
    ASSERT_EQ(inf_->FindNextLine(line), 0u);
    EXPECT_EQ(inf_->IntField(line, 2, flags), 0u);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(inf_->IntField(line, 4, flags), 0u);
    EXPECT_EQ(flags, 0x4000);
}

TEST_F(InfFileTest, LinesOfASectionInOrder) {
    InfLine line;
    ASSERT_EQ(inf_->FindFirstLine("List", "", line), 0u);
    std::vector<std::string> names;
    do {
        std::string name;
        ASSERT_EQ(inf_->StringField(line, 1, 260, name), 0u);
        names.push_back(name);
    } while (inf_->FindNextLine(line) == 0);
    EXPECT_EQ(names, (std::vector<std::string>{"first.sys", "second.sys"}));
    // A section with no lines fails to find a first line just as a missing section or missing key
    // does.
    EXPECT_NE(inf_->FindFirstLine("Empty", "", line), 0u);
    EXPECT_NE(inf_->FindFirstLine("Missing", "", line), 0u);
    EXPECT_NE(inf_->FindFirstLine("Values", "Missing", line), 0u);
}

TEST(InfFileOpenTest, ABadFileNamesItsLine) {
    test::TempFolder folder;
    const struct {
        const char* name;
        const char* text;
        uint32_t error;
        uint32_t line;
    } cases[] = {
        {"UnclosedSectionName", "[Version]\nSignature=\"$Windows NT$\"\n\n[Broken\nkey=value\n",
         kErrorBadSectionNameLine, 4},
        {"NoWindows4Signature", "[Version]\nSignature=\"$Other$\"\n", kErrorWrongInfStyle, 0},
        {"NoVersionSection", "[Other]\nkey=value\n", kErrorWrongInfStyle, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.Utf8(std::string(c.name) + ".inf");
        std::ofstream(test::PathFromUtf8(path), std::ios::binary) << c.text;
        // Starting at 99 shows that errorLine is overwritten, with 0 for errors about the whole
        // file.
        uint32_t errorLine = 99;
        std::unique_ptr<InfFile> inf;
        EXPECT_EQ(OpenInfFile(path, errorLine, inf), c.error);
        EXPECT_EQ(errorLine, c.line);
        EXPECT_EQ(inf, nullptr);
    }
    uint32_t errorLine = 0;
    std::unique_ptr<InfFile> inf;
    // 2 is the Win32 file-not-found code.
    EXPECT_EQ(OpenInfFile(folder.Utf8("missing.inf"), errorLine, inf), 2u);
}

}  // namespace
}  // namespace qvsky::platform
