// A driver stand-in for tests: records every call in order, keeps the two sets' item counts as the
// driver does (every added pair counts, duplicates included; a clear zeroes both), and lets a test
// make single operations fail.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "service/common/enforcement_client.h"

namespace qvsky::agent_contract::testing {

class RecordingEnforcementClient : public IEnforcementClient {
public:
    // One line per call: the operation's name, with the number of pairs for the add operations,
    // e.g. "AddIpHashArray 3", "GetHashCounts", "ClearHashes".
    std::vector<std::string> calls;
    // The pairs received since the last clear, in order.
    std::vector<_HASH_ENTRY> ipItems;
    std::vector<_HASH_ENTRY> domainItems;
    // Items counted as present without being stored, for a driver near its limits.
    uint32_t extraIpItems = 0;
    uint32_t extraDomainItems = 0;

    // Failure switches; a failed add sends nothing. failNextAddDomain fails only the next domain add,
    // as a set the driver cannot grow for a moment.
    bool failAddIp = false;
    bool failAddDomain = false;
    bool failNextAddDomain = false;
    bool failCounts = false;
    // A clear that leaves items behind (a driver busy with a second clear).
    bool clearLeavesItems = false;
    // Runs before each call is recorded, e.g. to request a stop midway.
    std::function<void(const std::string& operation)> beforeCall;

    bool AddIpHashes(const std::vector<_HASH_ENTRY>& entries) override {
        return Add("AddIpHashes", entries.data(), entries.size(), failAddIp, ipItems);
    }
    bool AddDomainHashes(const std::vector<_HASH_ENTRY>& entries) override {
        return Add("AddDomainHashes", entries.data(), entries.size(), FailDomainAdd(), domainItems);
    }
    bool AddIpHashArray(const _HASH_ENTRY* entries, uint32_t count) override {
        return Add("AddIpHashArray", entries, count, failAddIp, ipItems);
    }
    bool AddDomainHashArray(const _HASH_ENTRY* entries, uint32_t count) override {
        return Add("AddDomainHashArray", entries, count, FailDomainAdd(), domainItems);
    }
    void ClearHashes() override {
        Record("ClearHashes");
        if (clearLeavesItems) return;
        ipItems.clear();
        domainItems.clear();
        extraIpItems = 0;
        extraDomainItems = 0;
    }
    bool GetHashCounts(_HASH_COUNTS& counts) override {
        Record("GetHashCounts");
        counts = {};
        if (failCounts) return false;
        counts.IpItems = extraIpItems + static_cast<uint32_t>(ipItems.size());
        counts.DomainItems = extraDomainItems + static_cast<uint32_t>(domainItems.size());
        return true;
    }

    bool AddIpRules(const std::vector<_IP_RULE>&) override { return Record("AddIpRules"), true; }
    bool RemoveIpRules(const std::vector<uint64_t>&) override { return Record("RemoveIpRules"), true; }
    bool ClearIpRules() override { return Record("ClearIpRules"), true; }
    bool GetIpRuleCounts(_IP_RULE_COUNTS& counts) override { return Record("GetIpRuleCounts"), counts = {}, true; }
    uint32_t ReadBlockNotifications(std::vector<_BLOCK_NOTIFICATION>&, bool* = nullptr) override {
        return Record("ReadBlockNotifications"), 0u;
    }
    void CancelBlockNotificationRead() override { Record("CancelBlockNotificationRead"); }
    bool IsStopRequested() override { return stop_; }
    void RequestStop() override { stop_ = true; }
    void ResetStop() override { stop_ = false; }
    bool IsOpen() override { return true; }

private:
    bool FailDomainAdd() { return failAddDomain || std::exchange(failNextAddDomain, false); }
    void Record(const std::string& operation) {
        if (beforeCall) beforeCall(operation);
        calls.push_back(operation);
    }
    bool Add(const char* operation, const _HASH_ENTRY* entries, size_t count, bool fail,
             std::vector<_HASH_ENTRY>& items) {
        Record(std::string(operation) + " " + std::to_string(count));
        if (fail) return false;
        items.insert(items.end(), entries, entries + count);
        return true;
    }

    bool stop_ = false;
};

}  // namespace qvsky::agent_contract::testing
