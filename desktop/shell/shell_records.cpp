/*
 * Passes each block record through the contract's normalizer, so every record the desktop keeps is
 * trimmed.
 */
#include "desktop/shell/shell_records.h"

#include "contract/normalizers.h"

namespace qvsky::desktop {

agent_contract::BlockedConnectionRecord NormalizeBlockRecord(agent_contract::BlockedConnectionRecord record) {
    return agent_contract::NormalizeBlockedConnectionRecord(std::move(record));
}

}  // namespace qvsky::desktop
