// One table of control requests and the status and byte count the device must answer on a freshly
// loaded driver, run both by direct dispatch through the kernel layer and through the driver host's
// socket, so that the two paths cannot drift apart. Each case shows which check comes first when
// several would fail. Hosted code only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/include/qvwarden_device.h"
#include "driver/kernel/kernel.h"
#include "driver/testing/device_requests.h"

namespace qvwarden_test {

// One control request and the answer expected from a freshly loaded driver.
struct ControlCase {
    std::string name;
    ULONG code;
    std::vector<UCHAR> input;
    // Size of the output buffer that the request offers.
    ULONG outputLength;
    NTSTATUS status;
    // Byte count the completion must report.
    ULONG information;
};

// The case name becomes the test-parameter suffix, so names must be unique and contain only
// letters, digits or underscores.
inline std::string ControlCaseName(const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; }

// u32 count, then `entries` pairs (all present, so only the count decides), then `extra` more bytes.
inline std::vector<UCHAR> HashBatch(uint32_t count, size_t entries, size_t extra = 0) {
    // Every pair carries the same fill in both hashes; the cases vary only counts and lengths.
    constexpr uint64_t kFill = 0x5A5A5A5A5A5A5A5Aull;
    return RequestBytes({count}, std::vector<_HASH_ENTRY>(entries, {kFill, kFill}), extra);
}

// Cuts `missing` bytes from a batch whose count matches its entries. Count 2 with missing 1 leaves
// the 4-byte count plus two entries, less one byte.
inline std::vector<UCHAR> HashBatchShortBy(uint32_t count, size_t missing) {
    std::vector<UCHAR> bytes = HashBatch(count, count);
    bytes.resize(bytes.size() - missing);
    return bytes;
}

inline std::vector<ControlCase> ControlCases() {
    // Replaces the two low transfer-method bits of a control code. The variants keep a known
    // function, so they show that the method is rejected first.
    const auto withMethod = [](ULONG code, ULONG method) { return (code & ~3u) | method; };
    // A rule that sets the local-port flag but leaves the port at 0, rejected as an invalid rule.
    _IP_RULE portWithoutFlag = QuarantineRule(7);
    portWithoutFlag.Flags |= IP_RULE_FLAG_LOCAL_PORT;  // local port stays 0
    // Needs only 8 bytes of header: the count is refused before the length is looked at.
    const std::vector<UCHAR> rulesCount257 = RequestBytes({IP_RULE_REQUEST_VERSION, 257}, std::vector<_IP_RULE>{});

    // Groups in order: wrong method or unknown code; the smallest output buffers, with hash counts
    // answering 8 bytes even to larger buffers or with input; hash batches whose count must be 1
    // to 100000 before the length is checked, where extra input and output are accepted; rule
    // requests checked for size, version, count 1 to 256, exact length, unique ids and valid
    // rules; and remove requests needing nonzero unique ids, where an unknown id still succeeds.
    return {
        // Method and code, before anything else.
        {"MethodInDirect",
         withMethod(IOCTL_GET_HASH_COUNTS, METHOD_IN_DIRECT),
         {},
         8,
         STATUS_INVALID_DEVICE_REQUEST,
         0},
        {"MethodOutDirect",
         withMethod(IOCTL_GET_HASH_COUNTS, METHOD_OUT_DIRECT),
         {},
         8,
         STATUS_INVALID_DEVICE_REQUEST,
         0},
        {"MethodNeither", withMethod(IOCTL_ADD_IP_HASHES, METHOD_NEITHER), HashBatch(1, 1), 0,
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"UnknownBufferedCode",
         QvWardenControlCode(0x80B, QVWARDEN_READ_ACCESS),
         {},
         64,
         STATUS_INVALID_DEVICE_REQUEST,
         0},
        {"UnknownDeviceType",
         ULONG{CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_READ_ACCESS)},
         {},
         64,
         STATUS_INVALID_DEVICE_REQUEST,
         0},

        {"ReadOutput31", IOCTL_READ_BLOCK_NOTIFICATIONS, {}, 31, STATUS_BUFFER_TOO_SMALL, 0},
        {"HashCountsOutput7", IOCTL_GET_HASH_COUNTS, {}, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {"HashCountsOutput64", IOCTL_GET_HASH_COUNTS, {}, 64, STATUS_SUCCESS, 8},
        {"HashCountsWithInput", IOCTL_GET_HASH_COUNTS, std::vector<UCHAR>(64, 0xFF), 8, STATUS_SUCCESS, 8},
        {"RuleCountsOutput15", IOCTL_GET_IP_RULE_COUNTS, {}, 15, STATUS_BUFFER_TOO_SMALL, 0},
        {"RuleCountsOutput16", IOCTL_GET_IP_RULE_COUNTS, {}, 16, STATUS_SUCCESS, 16},

        {"AddIpNoInput", IOCTL_ADD_IP_HASHES, {}, 0, STATUS_INVALID_PARAMETER, 0},
        {"AddIpInput3", IOCTL_ADD_IP_HASHES, {1, 0, 0}, 0, STATUS_INVALID_PARAMETER, 0},
        {"AddIpCount0", IOCTL_ADD_IP_HASHES, HashBatch(0, 1), 0, STATUS_INVALID_PARAMETER, 0},
        {"AddIpCount100001", IOCTL_ADD_IP_HASHES, HashBatch(100001, 0), 0, STATUS_INVALID_PARAMETER, 0},
        {"AddIpShortByOne", IOCTL_ADD_IP_HASHES, HashBatchShortBy(2, 1), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"AddIpCount1", IOCTL_ADD_IP_HASHES, HashBatch(1, 1), 0, STATUS_SUCCESS, 0},
        {"AddIpTrailingBytes", IOCTL_ADD_IP_HASHES, HashBatch(1, 1, 5), 0, STATUS_SUCCESS, 0},
        {"AddIpOutputIgnored", IOCTL_ADD_IP_HASHES, HashBatch(1, 1), 16, STATUS_SUCCESS, 0},
        {"AddDomainCount100001", IOCTL_ADD_DOMAIN_HASHES, HashBatch(100001, 0), 0, STATUS_INVALID_PARAMETER, 0},
        {"AddDomainCount100000", IOCTL_ADD_DOMAIN_HASHES, HashBatch(100000, 100000), 0, STATUS_SUCCESS, 0},
        {"ClearHashes", IOCTL_CLEAR_HASHES, {}, 0, STATUS_SUCCESS, 0},

        {"AddRulesInput7", IOCTL_ADD_IP_RULES, std::vector<UCHAR>(7, 0), 0, STATUS_INVALID_PARAMETER, 0},
        {"AddRulesVersion2", IOCTL_ADD_IP_RULES, RuleRequest({QuarantineRule(1)}, 2), 0, STATUS_INVALID_PARAMETER, 0},
        {"AddRulesCount0", IOCTL_ADD_IP_RULES, RuleRequest({}), 0, STATUS_INVALID_PARAMETER, 0},
        {"AddRulesCount257", IOCTL_ADD_IP_RULES, rulesCount257, 0, STATUS_INVALID_PARAMETER, 0},
        {"AddRulesOneByteLong", IOCTL_ADD_IP_RULES, RuleRequest({QuarantineRule(1)}, 1, 1), 0, STATUS_INVALID_PARAMETER,
         0},
        {"AddRulesSameId", IOCTL_ADD_IP_RULES, RuleRequest({QuarantineRule(1), QuarantineRule(1)}), 0,
         STATUS_INVALID_PARAMETER, 0},
        {"AddRulesInvalidRule", IOCTL_ADD_IP_RULES, RuleRequest({portWithoutFlag}), 0, STATUS_INVALID_PARAMETER, 0},
        {"AddRulesOne", IOCTL_ADD_IP_RULES, RuleRequest({QuarantineRule(1)}), 0, STATUS_SUCCESS, 0},
        {"RemoveRulesInput7", IOCTL_REMOVE_IP_RULES, std::vector<UCHAR>(7, 0), 0, STATUS_INVALID_PARAMETER, 0},
        {"RemoveRulesZeroId", IOCTL_REMOVE_IP_RULES, RemoveRequest({0}), 0, STATUS_INVALID_PARAMETER, 0},
        {"RemoveRulesRepeatedId", IOCTL_REMOVE_IP_RULES, RemoveRequest({4, 4}), 0, STATUS_INVALID_PARAMETER, 0},
        {"RemoveRulesUnknownId", IOCTL_REMOVE_IP_RULES, RemoveRequest({99}), 0, STATUS_SUCCESS, 0},
        {"ClearRules", IOCTL_CLEAR_IP_RULES, {}, 0, STATUS_SUCCESS, 0},
    };
}

}  // namespace qvwarden_test
