// The device's dispatch routines through the kernel layer's I/O manager: the order of the statuses of
// every control code, the byte counts, and requests that arrive after the state is gone.
#include <gtest/gtest.h>

#include "driver/testing/device_control_cases.h"
#include "driver/testing/loaded_driver.h"

namespace qvwarden_test {
namespace {

class DispatchStatusTest : public LoadedDriverTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(DispatchStatusTest, AnswersInOrder) {
    const ControlCase& c = GetParam();
    const kernel::IoResult result = Control(Open(), c.code, c.input, c.outputLength);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.information, c.information);
}

INSTANTIATE_TEST_SUITE_P(Codes, DispatchStatusTest, ::testing::ValuesIn(ControlCases()), ControlCaseName);

using DispatchTest = LoadedDriverTest;

TEST_F(DispatchTest, CountsComeBackAsWrittenWithNothingStaleBehind) {
    PFILE_OBJECT file = Open();
    ASSERT_EQ(Control(file, IOCTL_ADD_IP_HASHES, HashBatch(3, 3), 0).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file, IOCTL_ADD_DOMAIN_HASHES, HashBatch(2, 2), 0).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file, IOCTL_ADD_IP_RULES, RuleRequest({QuarantineRule(1), QuarantineRule(2)}), 0).status,
              STATUS_SUCCESS);

    // The input bytes fill the system buffer; only the counts may come back.
    const kernel::IoResult hashes = Control(file, IOCTL_GET_HASH_COUNTS, std::vector<UCHAR>(64, 0xFF), 64);
    ASSERT_EQ(hashes.status, STATUS_SUCCESS);
    EXPECT_EQ(hashes.output, BytesOf(_HASH_COUNTS{3, 2}));

    const kernel::IoResult rules = Control(file, IOCTL_GET_IP_RULE_COUNTS, {}, 64);
    ASSERT_EQ(rules.status, STATUS_SUCCESS);
    EXPECT_EQ(rules.output, BytesOf(_IP_RULE_COUNTS{2, 2, 0, 0}));

    ASSERT_EQ(Control(file, IOCTL_CLEAR_IP_RULES, {}, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file, IOCTL_CLEAR_HASHES, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(file, IOCTL_GET_HASH_COUNTS, {}, 8).output, BytesOf(_HASH_COUNTS{0, 0}));
    EXPECT_EQ(Control(file, IOCTL_GET_IP_RULE_COUNTS, {}, 16).output, BytesOf(_IP_RULE_COUNTS{0, 0, 0, 0}));
}

// A request whose lengths promise a buffer it does not carry never reaches a handler, whatever its code.
TEST_F(DispatchTest, LengthWithoutBufferIsInvalidBeforeTheCodeIsLookedAt) {
    PFILE_OBJECT file = Open();
    for (ULONG code : {IOCTL_GET_HASH_COUNTS, IOCTL_ADD_IP_HASHES, IOCTL_READ_BLOCK_NOTIFICATIONS,
                       QvWardenControlCode(0x80B, QVWARDEN_READ_ACCESS)}) {
        SCOPED_TRACE(code);
        kernel::DropNextSystemBuffer();
        const kernel::IoResult result = Control(file, code, HashBatch(1, 1), 64);
        EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(result.information, 0u);
    }
    EXPECT_EQ(Control(file, IOCTL_GET_HASH_COUNTS, {}, 8).output, BytesOf(_HASH_COUNTS{0, 0}));
}

// The capacity edges once through the device (the store's own tests cover them in depth).
TEST_F(DispatchTest, SetCapacityEdges) {
    PFILE_OBJECT file = Open();
    const auto add = [&](ULONG code, uint32_t count) { return Control(file, code, HashBatch(count, count), 0).status; };
    for (int batch = 0; batch < 54; ++batch)
        ASSERT_EQ(add(IOCTL_ADD_IP_HASHES, QVWARDEN_MAX_BATCH_ENTRIES), STATUS_SUCCESS);
    ASSERT_EQ(add(IOCTL_ADD_IP_HASHES, 99999), STATUS_SUCCESS);  // 5,499,999 items
    EXPECT_EQ(add(IOCTL_ADD_IP_HASHES, 2), STATUS_QUOTA_EXCEEDED);
    EXPECT_EQ(add(IOCTL_ADD_IP_HASHES, 1), STATUS_SUCCESS);
    EXPECT_EQ(add(IOCTL_ADD_IP_HASHES, 1), STATUS_QUOTA_EXCEEDED);
    EXPECT_EQ(add(IOCTL_ADD_DOMAIN_HASHES, 1), STATUS_SUCCESS);  // a capacity of its own
    EXPECT_EQ(Control(file, IOCTL_GET_HASH_COUNTS, {}, 8).output, BytesOf(_HASH_COUNTS{QVWARDEN_SET_CAPACITY, 1}));
}

// Requests that reach the dispatch routines once the state has gone: an unload that ran while a handle
// was still open.
TEST_F(DispatchTest, WithoutStateEveryCodeIsNotReadyAndCleanupSucceeds) {
    PFILE_OBJECT file = Open();
    DriverUnload(driver_);
    ASSERT_EQ(g_DriverState, nullptr);
    for (ULONG code : {IOCTL_READ_BLOCK_NOTIFICATIONS, IOCTL_GET_HASH_COUNTS, IOCTL_ADD_IP_HASHES, IOCTL_CLEAR_IP_RULES,
                       QvWardenControlCode(0x80B, 0) | METHOD_NEITHER}) {
        SCOPED_TRACE(code);
        const kernel::IoResult result = Control(file, code, HashBatch(1, 1), 64);
        EXPECT_EQ(result.status, STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(result.information, 0u);
    }
    Close(file);  // cleanup and close find no state and succeed
}

}  // namespace
}  // namespace qvwarden_test
