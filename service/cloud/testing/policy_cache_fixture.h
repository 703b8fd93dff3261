// A cache file in a temporary folder that removes itself, for the tests of the cache and of the code
// that applies replies to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"
#include "service/cloud/persistent_policy_cache.h"
#include "service/cloud/policy_cache_access.h"

namespace qvsky::service::testing {

class PolicyCacheFixture : public ::testing::Test {
protected:
    PolicyCacheFixture() : backend(folder_.Utf8("state"), [this](const std::string& line) { log.push_back(line); }) {}

    // Opens a new, empty cache file in the run state's slot.
    void OpenNew() {
        cache = backend.CreateCache();
        ASSERT_TRUE(cache->CreateNew(backend.CachePath()));
    }

    // Fills the tables directly, keeping the stored digest in step.
    void Fill(const std::vector<_HASH_ENTRY>& ip, const std::vector<_HASH_ENTRY>& domain) {
        for (const auto& e : ip) ASSERT_TRUE(cache->AppendIp(e));
        for (const auto& e : domain) ASSERT_TRUE(cache->AppendDomain(e));
        ASSERT_TRUE(cache->StoreDigest());
    }

    std::vector<_HASH_ENTRY> IpTable() const { return {cache->IpEntries(), cache->IpEntries() + cache->IpCount()}; }
    std::vector<_HASH_ENTRY> DomainTable() const {
        return {cache->DomainEntries(), cache->DomainEntries() + cache->DomainCount()};
    }

    platform::test::TempFolder folder_;
    std::vector<std::string> log;
    WindowsPersistentPolicyCache backend;
    std::unique_ptr<IPersistentEnforcementPolicyCache> cache;
};

}  // namespace qvsky::service::testing
