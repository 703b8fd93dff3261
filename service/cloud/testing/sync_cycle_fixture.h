// The sync cycle's wiring over a cache file in a temporary folder, against the test cloud, with a
// driver client the test chooses.
#pragma once

#include <gtest/gtest.h>

#include "service/cloud/testing/policy_cache_fixture.h"
#include "service/cloud/testing/sync_cycle_rig.h"
#include "service/cloud/testing/test_cloud_client.h"

namespace qvsky::service::testing {

class SyncCycleFixture : public PolicyCacheFixture, public SyncCycleRig {
protected:
    SyncCycleFixture() : SyncCycleRig(backend, cache, log) {}

    void SetUp() override {
        const auto found = TestCloudHost();
        if (!found) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
        ASSERT_TRUE(TestCloudReset());
        OpenNew();
        Wire(*found);
    }
};

}  // namespace qvsky::service::testing
