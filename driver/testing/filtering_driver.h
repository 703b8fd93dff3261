// The loaded driver with what the filtering tests need besides: a reload under other system settings,
// the blocklist and rule requests through the device, injected connections, and a check after
// unload that the filtering engine holds nothing of the driver. Hosted code only.
#pragma once

#include <string>
#include <vector>

#include "driver/host/connection_injection.h"
#include "driver/kernel/filter_engine_control.h"
#include "driver/testing/device_requests.h"
#include "driver/testing/loaded_driver.h"

namespace qvwarden_test {

namespace host = qvsky::driver_host;

// Nothing of a driver left in the engine: no object, session, subscription or run-time callout.
inline void ExpectEngineEmpty() {
    const kernel::EngineContents contents = kernel::FilteringEngineContents();
    EXPECT_TRUE(contents.providers.empty());
    EXPECT_TRUE(contents.subLayers.empty());
    EXPECT_TRUE(contents.callouts.empty());
    EXPECT_TRUE(contents.filters.empty());
    EXPECT_EQ(contents.openSessions, 0u);
    EXPECT_EQ(contents.subscriptions, 0u);
    EXPECT_TRUE(kernel::RegisteredCallouts().empty());
}

// The IP key bytes of an IPv4 address given first octet first: the host-order value, little-endian.
inline std::vector<UCHAR> Ipv4KeyBytes(const std::array<uint8_t, 16>& address) {
    return {address[3], address[2], address[1], address[0]};
}

class FilteringDriverTest : public LoadedDriverTest {
protected:
    void TearDown() override {
        LoadedDriverTest::TearDown();
        ExpectEngineEmpty();
    }

    void Unload() {
        for (PFILE_OBJECT file : files_) kernel::CloseFile(file);
        files_.clear();
        if (driver_ != nullptr) kernel::UnloadDriver(driver_);
        driver_ = nullptr;
    }

    // Unloads and loads again; `before` changes the system in between.
    NTSTATUS Reload(const std::function<void()>& before) {
        Unload();
        before();
        return kernel::LoadDriver(DriverEntry, &driver_);
    }

    PFILE_OBJECT Device() {
        if (device_ == nullptr || std::find(files_.begin(), files_.end(), device_) == files_.end()) device_ = Open();
        return device_;
    }

    // Adds the address (of an attempt's remote end) to the IP set.
    void AddIpAddress(const host::ConnectionAttempt& attempt) {
        std::vector<UCHAR> key;
        if (attempt.family == 4) {
            key = Ipv4KeyBytes(attempt.remoteAddress);
        } else {
            key.assign(attempt.remoteAddress.begin(), attempt.remoteAddress.end());
        }
        AddIpKey(key);
    }

    void AddIpKey(const std::vector<UCHAR>& key) {
        const _HASH_ENTRY pair{QvWardenKeyH1(key.data(), key.size()), QvWardenKeyH2(key.data(), key.size())};
        ASSERT_EQ(Control(Device(), IOCTL_ADD_IP_HASHES, MakeHashBatch({pair}), 0).status, STATUS_SUCCESS);
    }

    void AddRules(const std::vector<_IP_RULE>& rules) {
        ASSERT_EQ(Control(Device(), IOCTL_ADD_IP_RULES, RuleRequest(rules), 0).status, STATUS_SUCCESS);
    }

    // Every block event queued so far.
    std::vector<_BLOCK_NOTIFICATION> ReadEvents() {
        const kernel::IoRequestPtr read = StartRead(Device());
        if (!kernel::IsCompleted(read)) {
            EXPECT_TRUE(kernel::CancelRequest(read));
            kernel::WaitForCompletion(read);
            return {};
        }
        const kernel::IoResult result = kernel::WaitForCompletion(read);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        return Records(result.output);
    }

    PFILE_OBJECT device_ = nullptr;
};

}  // namespace qvwarden_test
