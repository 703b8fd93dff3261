// The loaded driver with listed domain names, for the stream and datagram inspection tests. Hosted.
#pragma once

#include <string>
#include <vector>

#include "driver/testing/filtering_driver.h"
#include "driver/testing/store_test_state.h"

namespace qvwarden_test {

class InspectionDriverTest : public FilteringDriverTest {
protected:
    void AddDomains(const std::vector<std::string>& names) {
        std::vector<_HASH_ENTRY> pairs;
        for (const std::string& name : names) pairs.push_back(Domain(name));
        ASSERT_EQ(Control(Device(), IOCTL_ADD_DOMAIN_HASHES, MakeHashBatch(pairs), 0).status, STATUS_SUCCESS);
    }
};

}  // namespace qvwarden_test
