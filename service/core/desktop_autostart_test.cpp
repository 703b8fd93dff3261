/*
 * Runs EnsureDesktopAutostart against a fake registry, once for each row of a table. A row gives
 * the value planted before the call, the errors the fake returns when the key is opened and when
 * the value is set, the expected result, and whether a write is expected. Every case checks that
 * exactly one key is opened, with the 64-bit view and set and query access. When the call
 * succeeds, the stored value must end up as exactly the REG_SZ bytes of the command.
 */
#include "service/core/desktop_autostart.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/registry/registry_fake.h"

namespace qvsky::service {
namespace {

using platform::FakeRegistry;
using platform::RegistryStringData;

constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kValueName[] = "QV Skyrampart";
constexpr char kDesktop[] = "C:\\Program Files\\QV Sky\\QVSkyDesktop.exe";
const std::string kCommand = std::string("\"") + kDesktop + "\" --minimized";

// Cuts the last two bytes of the data, which are the text's terminating NUL as this test counts
// it.
std::vector<uint8_t> WithoutNul(std::vector<uint8_t> data) {
    data.resize(data.size() - 2);
    return data;
}

std::vector<uint8_t> LongerThanTheRead() {
    // The right command at its start, then more text: 2050 bytes in all.
    std::vector<uint8_t> data = WithoutNul(RegistryStringData(kCommand));
    // Pads the command's bytes with 'x' up to 2048. The two NUL bytes below push the whole value
    // past the 2048 bytes that EnsureDesktopAutostart reads, so the read cannot match and the
    // value is written again.
    data.resize(2048, 'x');
    data.push_back(0);
    data.push_back(0);
    return data;
}

// One parameterised case. `before` is the value planted first, and nullopt plants nothing.
// `createError` and `setError` are what the fake returns for the open and for the write. `written`
// expects one write when true and none when false.
struct RunValueCase {
    const char* caseName;
    std::optional<FakeRegistry::StoredValue> before;
    uint32_t createError;
    uint32_t setError;
    bool result;
    bool written;
};

// The comparison is byte for byte. A difference in letter case, a missing option, another type or
// a missing terminator each forces a rewrite. In "WriteFails" and "DifferentAndWriteFails" the
// failed attempt still counts as one write. When the key cannot be opened, nothing is written,
// although the open attempt is still recorded.
const RunValueCase kCases[] = {
    {"Missing", std::nullopt, 0, 0, true, true},
    {"SameText", FakeRegistry::StoredValue{platform::kRegSz, RegistryStringData(kCommand)}, 0, 0, true, false},
    {"AnotherPath",
     FakeRegistry::StoredValue{platform::kRegSz, RegistryStringData("\"C:\\Old\\QVSkyDesktop.exe\" --minimized")}, 0, 0,
     true, true},
    {"OtherCase",
     FakeRegistry::StoredValue{platform::kRegSz,
                               RegistryStringData("\"C:\\Program Files\\QV Sky\\qvskydesktop.exe\" --minimized")},
     0, 0, true, true},
    {"WithoutOption",
     FakeRegistry::StoredValue{platform::kRegSz, RegistryStringData(std::string("\"") + kDesktop + "\"")}, 0, 0, true,
     true},
    {"AnotherType", FakeRegistry::StoredValue{platform::kRegBinary, RegistryStringData(kCommand)}, 0, 0, true, true},
    {"TextWithoutItsNul", FakeRegistry::StoredValue{platform::kRegSz, WithoutNul(RegistryStringData(kCommand))}, 0, 0,
     true, true},
    {"LongerThanTheRead", FakeRegistry::StoredValue{platform::kRegSz, LongerThanTheRead()}, 0, 0, true, true},
    {"WriteFails", std::nullopt, 0, platform::kErrorAccessDenied, false, true},
    {"DifferentAndWriteFails", FakeRegistry::StoredValue{platform::kRegDword, {1, 0, 0, 0}}, 0,
     platform::kErrorAccessDenied, false, true},
    {"KeyCannotBeOpened", std::nullopt, platform::kErrorAccessDenied, 0, false, false},
};

class DesktopAutostartTest : public testing::TestWithParam<RunValueCase> {};

TEST_P(DesktopAutostartTest, RunValue) {
    const RunValueCase& c = GetParam();
    FakeRegistry registry;
    // Planted only when the case has a `before` value, so "Missing" starts with no value at all.
    if (c.before) registry.Plant(kRunKey, kValueName, c.before->type, c.before->data);
    registry.createError = c.createError;
    registry.setError = c.setError;

    EXPECT_EQ(EnsureDesktopAutostart(registry, kDesktop), c.result);

    const auto opened = registry.OpenedKeys();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].path, kRunKey);
    EXPECT_EQ(opened[0].access, platform::kKeyWow64View64 | platform::kKeySetValue | platform::kKeyQueryValue);
    EXPECT_EQ(registry.Writes(), c.written ? 1u : 0u);
    // A successful call must leave the exact command in place, whether it was already there or has
    // just been written.
    if (c.result) {
        const auto stored = registry.Stored(kRunKey, kValueName);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->type, platform::kRegSz);
        EXPECT_EQ(stored->data, RegistryStringData(kCommand));
    }
}

// Each instance is named by its `caseName`, so a failure names the row.
INSTANTIATE_TEST_SUITE_P(Cases, DesktopAutostartTest, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.caseName); });

}  // namespace
}  // namespace qvsky::service
