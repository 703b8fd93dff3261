// The registry on both backends: the machine's registry under Wine, the state directory's document
// on Linux. Every case works under a key of its own, written afresh, so runs do not see each other.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

namespace qvsky::platform {
namespace {

// Root of every key these tests make. It ends with a separator, so appending a case name forms a
// child path.
constexpr char kTestRoot[] = "Software\\QVSkyTests\\Registry\\";

// One Set call on the writer key: a value name, its type and its raw bytes.
struct Write {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
};

// A sequence of writes, then one Query of `queried` with a buffer of `capacity` bytes, and the
// answer that query must give.
struct ValueCase {
    std::string caseName;
    std::vector<Write> writes;
    std::string queried;
    uint32_t capacity;
    uint32_t error;
    uint32_t type;              // when the value exists
    // On kErrorMoreData this is the size the value needs, not the capacity given, so a caller can
    // retry with that many bytes.
    uint32_t size;              // when the value exists: also on kErrorMoreData
    std::vector<uint8_t> data;  // when `error` is 0
};

// Two bytes per code unit, as the text cases below show: five letters and the NUL make six units,
// or 12 bytes.
const std::vector<uint8_t> kHello = RegistryStringData("hello");  // 12 bytes with the NUL
// Four bytes, the size of a DWORD value.
const std::vector<uint8_t> kDword = {0x2A, 0x00, 0x00, 0x00};

// Capacities 12, 11 and 0 bracket the 12-byte string: an exact fit succeeds, while one byte short
// and an empty buffer both give kErrorMoreData with size 12 and no data. LastWriteWins changes the
// value's type between writes.
const ValueCase kValueCases[] = {
    {"MissingValue", {}, "Absent", 64, kErrorFileNotFound, kRegNone, 0, {}},
    {"StringReadBack", {{"Text", kRegSz, kHello}}, "Text", 64, 0, kRegSz, 12, kHello},
    {"BufferOfExactSize", {{"Text", kRegSz, kHello}}, "Text", 12, 0, kRegSz, 12, kHello},
    {"BufferOneByteShort", {{"Text", kRegSz, kHello}}, "Text", 11, kErrorMoreData, kRegSz, 12, {}},
    {"EmptyBuffer", {{"Text", kRegSz, kHello}}, "Text", 0, kErrorMoreData, kRegSz, 12, {}},
    {"OtherType", {{"Number", kRegDword, kDword}}, "Number", 64, 0, kRegDword, 4, kDword},
    {"NameWithoutCase", {{"MixedCase", kRegSz, kHello}}, "MIXEDCASE", 64, 0, kRegSz, 12, kHello},
    {"LastWriteWins", {{"Text", kRegDword, kDword}, {"Text", kRegSz, kHello}}, "Text", 64, 0, kRegSz, 12, kHello},
    {"EmptyData", {{"Empty", kRegBinary, {}}}, "Empty", 64, 0, kRegBinary, 0, {}},
    {"DefaultValue", {{"", kRegSz, kHello}}, "", 64, 0, kRegSz, 12, kHello},
    {"NonAsciiText",
     {{"Text", kRegSz, RegistryStringData("Sk\xC3\xA5ne \xE2\x82\xAC")}},
     "Text",
     64,
     0,
     kRegSz,
     16,
     RegistryStringData("Sk\xC3\xA5ne \xE2\x82\xAC")},
};

class RegistryValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(RegistryValueTest, WrittenThenRead) {
    const ValueCase& c = GetParam();
    const std::string path = kTestRoot + c.caseName;
    {
        // The writer exists only inside this block, so its key is closed before the reader opens a
        // key of its own.
        RegistryKeyResult writer = SystemRegistry().CreateKey(path, kKeyWow64View64 | kKeySetValue | kKeyQueryValue);
        ASSERT_EQ(writer.error, 0u);
        ASSERT_NE(writer.key, nullptr);
        for (const Write& write : c.writes) ASSERT_EQ(writer.key->Set(write.name, write.type, write.data), 0u);
    }
    // Read through a key opened afresh: what was written is in the registry, not in the writer.
    RegistryKeyResult reader = SystemRegistry().OpenKey(path, kKeyRead);
    ASSERT_EQ(reader.error, 0u);
    // Only `capacity` bytes may be returned; the expected size comes from the stored value, not
    // from the buffer.
    const RegistryValue value = reader.key->Query(c.queried, c.capacity);
    EXPECT_EQ(value.error, c.error);
    // Type and size are checked for every other case, including kErrorMoreData, whose data must
    // come back empty.
    if (c.error == kErrorFileNotFound) return;
    EXPECT_EQ(value.type, c.type);
    EXPECT_EQ(value.size, c.size);
    EXPECT_EQ(value.data, c.data);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryValueTest, testing::ValuesIn(kValueCases),
                         [](const auto& param) { return param.param.caseName; });

TEST(RegistryKeyTest, OpeningAMissingKeyFails) {
    // Nothing creates this key, so the open must fail and hand back no key object.
    const RegistryKeyResult key = SystemRegistry().OpenKey(std::string(kTestRoot) + "NeverCreated", kKeyRead);
    EXPECT_EQ(key.error, kErrorFileNotFound);
    EXPECT_EQ(key.key, nullptr);
}

// The parents of a created key exist, and the path compares without case.
TEST(RegistryKeyTest, CreatingMakesTheParents) {
    const std::string parent = std::string(kTestRoot) + "Parent";
    // A single CreateKey of two levels below Parent; each level is then opened on its own.
    ASSERT_EQ(SystemRegistry().CreateKey(parent + "\\Child\\Grandchild", kKeySetValue).error, 0u);
    // The last path differs in case from the path that was created.
    for (const std::string& path : {parent, parent + "\\Child", parent + "\\CHILD\\grandchild"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(SystemRegistry().OpenKey(path, kKeyRead).error, 0u);
    }
}

struct FlushCase {
    const char* caseName;
    std::string created;  // "" creates nothing
    std::string flushed;
    bool flushes;
};

// ParentOfACreatedKey flushes a key that exists only because its child was created.
const FlushCase kFlushCases[] = {
    {"KeyWithValues", "Flush\\Written", "Flush\\Written", true},
    {"PathOtherCase", "Flush\\Written", "FLUSH\\written", true},
    {"ParentOfACreatedKey", "Flush\\Parent\\Child", "Flush\\Parent", true},
    {"MissingKey", "", "Flush\\NeverCreated", false},
};

class RegistryFlushTest : public testing::TestWithParam<FlushCase> {};

// A flush needs the key to exist and leaves its values as they were.
TEST_P(RegistryFlushTest, FlushesAnExistingKey) {
    const FlushCase& c = GetParam();
    if (!c.created.empty()) {
        RegistryKeyResult writer = SystemRegistry().CreateKey(kTestRoot + c.created, kKeySetValue | kKeyWow64View64);
        ASSERT_EQ(writer.error, 0u);
        ASSERT_EQ(writer.key->Set("Text", kRegSz, kHello), 0u);
    }
    // FlushRegistryKey takes a registry and a path and reports whether the key could be flushed.
    EXPECT_EQ(FlushRegistryKey(SystemRegistry(), kTestRoot + c.flushed), c.flushes);
    // With nothing created there is no value to check afterwards.
    if (c.created.empty()) return;
    RegistryKeyResult reader = SystemRegistry().OpenKey(kTestRoot + c.created, kKeyRead);
    ASSERT_EQ(reader.error, 0u);
    // The value written before the flush reads back unchanged.
    EXPECT_EQ(reader.key->Query("Text", 64).data, kHello);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryFlushTest, testing::ValuesIn(kFlushCases),
                         [](const auto& param) { return std::string(param.param.caseName); });

struct AccessCase {
    const char* caseName;
    uint32_t access;
    uint32_t queryError;
    uint32_t setError;
};

// The view flag in "Both" does not change which of the two rights apply.
const AccessCase kAccessCases[] = {
    {"ReadOnly", kKeyQueryValue, 0, kErrorAccessDenied},
    {"WriteOnly", kKeySetValue, kErrorAccessDenied, 0},
    {"Both", kKeyQueryValue | kKeySetValue | kKeyWow64View64, 0, 0},
};

class RegistryAccessTest : public testing::TestWithParam<AccessCase> {};

// A key answers only what it was opened for.
TEST_P(RegistryAccessTest, RightsOfTheKey) {
    const AccessCase& c = GetParam();
    const std::string path = std::string(kTestRoot) + "Access";
    {
        // Set-value access alone is enough to write the value that every access case then reads.
        RegistryKeyResult writer = SystemRegistry().CreateKey(path, kKeySetValue);
        ASSERT_EQ(writer.error, 0u);
        ASSERT_EQ(writer.key->Set("Text", kRegSz, kHello), 0u);
    }
    RegistryKeyResult key = SystemRegistry().OpenKey(path, c.access);
    ASSERT_EQ(key.error, 0u);
    // Missing query rights make Query answer access denied; missing set rights do the same for
    // Set.
    EXPECT_EQ(key.key->Query("Text", 64).error, c.queryError);
    EXPECT_EQ(key.key->Set("Text", kRegSz, kHello), c.setError);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryAccessTest, testing::ValuesIn(kAccessCases),
                         [](const auto& param) { return std::string(param.param.caseName); });

struct TextCase {
    const char* caseName;
    std::vector<uint8_t> data;
    std::optional<std::string> text;
};

// Data is read in two-byte code units, low byte first. Text ends at the first zero unit, a missing
// terminator is accepted, and an odd byte count gives no text at all.
const TextCase kTextCases[] = {
    {"WithNul", {'a', 0, 'b', 0, 0, 0}, "ab"},
    {"WithoutNul", {'a', 0, 'b', 0}, "ab"},
    {"StopsAtFirstNul", {'a', 0, 0, 0, 'b', 0, 0, 0}, "a"},
    {"Empty", {}, ""},
    {"HalfACodeUnit", {'a', 0, 'b'}, std::nullopt},
    {"BeyondLatin", {0xAC, 0x20, 0, 0}, "\xE2\x82\xAC"},
};

class RegistryStringTextTest : public testing::TestWithParam<TextCase> {};

// An expected std::nullopt means the data cannot be read as text.
TEST_P(RegistryStringTextTest, TextOfTheData) { EXPECT_EQ(RegistryStringText(GetParam().data), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, RegistryStringTextTest, testing::ValuesIn(kTextCases),
                         [](const auto& param) { return std::string(param.param.caseName); });

}  // namespace
}  // namespace qvsky::platform
