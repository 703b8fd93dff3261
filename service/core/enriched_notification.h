// What the runtime makes of the block-notification worker's results: a readable block record for
// the desktop, and the publishing of one batch of them on the event pipe.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "contract/records.h"
#include "service/enforcement/block_notification_processor.h"

namespace qvsky::service {

// A record only for an enriched block whose time text is a whole signed 64-bit decimal above 0
// (leading white space and a sign accepted) and whose country code is empty or two letters other
// than "XX".
std::optional<agent_contract::BlockedConnectionRecord> ConvertEnrichedNotification(
    const EnrichedNotificationRecord& record);

// Hands one event to the event pipe; `waitForSubscriber` lets it wait briefly for a first desktop.
// True when at least one subscriber took it.
using AgentEventPublisher = std::function<bool(const agent_contract::AgentEvent& event, bool waitForSubscriber)>;

// Publishes a ConnectionBlocked event for every record of one driver read that converts. The first
// publish waits for a subscriber; once a waiting publish found none, the rest of the batch goes out
// without waiting, so that no desktop connected cannot slow the worker below the driver's rate.
void PublishConnectionBlockedBatch(const std::vector<EnrichedNotificationRecord>& batch,
                                   const AgentEventPublisher& publish);

}  // namespace qvsky::service
