// The driver client as a work-loop pass loads it. Switching protection off, and a pause, clear the
// driver once; a load still running would then put the rest of the list back (the domain set after
// the address set), and the driver would block while the service reads "Not Protected". So after
// each load the client asks whether protection is still active, and clears the hash sets again when
// it no longer is.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "service/cloud/enforcement_callbacks.h"

namespace qvsky::service {

class ProtectionBoundClient final : public agent_contract::IEnforcementClient {
public:
    ProtectionBoundClient(std::shared_ptr<agent_contract::IEnforcementClient> client,
                          std::function<bool()> protectionActive)
        : client_(std::move(client)), protectionActive_(std::move(protectionActive)) {}

    // A load that protection outlived is undone and reported as failed.
    bool AddIpHashes(const std::vector<_HASH_ENTRY>& entries) override { return Kept(client_->AddIpHashes(entries)); }
    bool AddDomainHashes(const std::vector<_HASH_ENTRY>& entries) override {
        return Kept(client_->AddDomainHashes(entries));
    }
    bool AddIpHashArray(const _HASH_ENTRY* entries, uint32_t count) override {
        return Kept(client_->AddIpHashArray(entries, count));
    }
    bool AddDomainHashArray(const _HASH_ENTRY* entries, uint32_t count) override {
        return Kept(client_->AddDomainHashArray(entries, count));
    }

    void ClearHashes() override { client_->ClearHashes(); }
    bool AddIpRules(const std::vector<_IP_RULE>& rules) override { return client_->AddIpRules(rules); }
    bool RemoveIpRules(const std::vector<uint64_t>& ruleIds) override { return client_->RemoveIpRules(ruleIds); }
    bool ClearIpRules() override { return client_->ClearIpRules(); }
    bool GetIpRuleCounts(_IP_RULE_COUNTS& counts) override { return client_->GetIpRuleCounts(counts); }
    uint32_t ReadBlockNotifications(std::vector<_BLOCK_NOTIFICATION>& notifications,
                                    bool* failedWithoutWaiting) override {
        return client_->ReadBlockNotifications(notifications, failedWithoutWaiting);
    }
    void CancelBlockNotificationRead() override { client_->CancelBlockNotificationRead(); }
    bool GetHashCounts(_HASH_COUNTS& counts) override { return client_->GetHashCounts(counts); }
    bool IsStopRequested() override { return client_->IsStopRequested(); }
    void RequestStop() override { client_->RequestStop(); }
    void ResetStop() override { client_->ResetStop(); }
    bool IsOpen() override { return client_->IsOpen(); }

private:
    bool Kept(bool loaded);

    std::shared_ptr<agent_contract::IEnforcementClient> client_;
    std::function<bool()> protectionActive_;
};

// The provider's clients bound to protection as the provider sees it: it gives none while
// protection is off or paused. Empty when `provider` is.
EnforcementClientProvider BindToProtection(EnforcementClientProvider provider);

}  // namespace qvsky::service
