// A driver stand-in for the quarantine tests: keeps an address rule table as the driver does (an id
// it holds is replaced, unknown ids are ignored on removal), records every rule request, and can
// refuse requests from a chosen one on. Safe to call from the monitor's thread while a test reads it.
#pragma once

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "service/common/testing/recording_enforcement_client.h"

namespace qvsky::service::testing {

class RuleTableClient : public agent_contract::testing::RecordingEnforcementClient {
public:
    std::atomic<bool> open{true};

    bool IsOpen() override { return open; }

    bool AddIpRules(const std::vector<_IP_RULE>& rules) override {
        std::lock_guard lock(mutex_);
        addRequests_.push_back(rules);
        if (addRequests_.size() > acceptAdds_) return false;
        for (const _IP_RULE& rule : rules) table_[rule.Id] = rule;
        return true;
    }
    bool RemoveIpRules(const std::vector<uint64_t>& ids) override {
        std::lock_guard lock(mutex_);
        removeRequests_.push_back(ids);
        if (failRemoves_) return false;
        for (const uint64_t id : ids) table_.erase(id);
        return true;
    }
    bool ClearIpRules() override {
        std::lock_guard lock(mutex_);
        ++clears_;
        if (failClear_) return false;
        table_.clear();
        return true;
    }

    // Add requests after the next `count` are refused (unlimited by default).
    void AcceptAdds(size_t count) {
        std::lock_guard lock(mutex_);
        acceptAdds_ = addRequests_.size() + count;
    }
    void FailRemoves(bool fail) {
        std::lock_guard lock(mutex_);
        failRemoves_ = fail;
    }
    void FailClear(bool fail) {
        std::lock_guard lock(mutex_);
        failClear_ = fail;
    }
    std::map<uint64_t, _IP_RULE> Table() {
        std::lock_guard lock(mutex_);
        return table_;
    }
    void PutRule(const _IP_RULE& rule) {
        std::lock_guard lock(mutex_);
        table_[rule.Id] = rule;
    }
    std::vector<std::vector<_IP_RULE>> AddRequests() {
        std::lock_guard lock(mutex_);
        return addRequests_;
    }
    std::vector<std::vector<uint64_t>> RemoveRequests() {
        std::lock_guard lock(mutex_);
        return removeRequests_;
    }
    size_t Clears() {
        std::lock_guard lock(mutex_);
        return clears_;
    }

private:
    std::mutex mutex_;
    std::map<uint64_t, _IP_RULE> table_;
    std::vector<std::vector<_IP_RULE>> addRequests_;
    std::vector<std::vector<uint64_t>> removeRequests_;
    size_t acceptAdds_ = std::numeric_limits<size_t>::max();
    bool failRemoves_ = false;
    bool failClear_ = false;
    size_t clears_ = 0;
};

}  // namespace qvsky::service::testing
