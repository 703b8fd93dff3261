#include "service/cloud/protection_bound_client.h"

namespace qvsky::service {

bool ProtectionBoundClient::Kept(bool loaded) {
    // The switch stores "off" before it clears the driver. Seen on here, once the load has returned,
    // the store and so the clear are still to come and take this load with them; seen off, the
    // clear may have run before the load ended, and the load is cleared here.
    if (protectionActive_()) return loaded;
    client_->ClearHashes();
    return false;
}

EnforcementClientProvider BindToProtection(EnforcementClientProvider provider) {
    if (!provider) return {};
    return [provider]() -> std::shared_ptr<agent_contract::IEnforcementClient> {
        std::shared_ptr<agent_contract::IEnforcementClient> client = provider();
        if (!client) return nullptr;
        return std::make_shared<ProtectionBoundClient>(std::move(client), [provider] { return provider() != nullptr; });
    };
}

}  // namespace qvsky::service
