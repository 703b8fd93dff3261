// Builders of the events the service publishes. Each sets only the members it names; everything
// else stays unset and the message empty.
#pragma once

#include <optional>
#include <string>

#include "contract/records.h"

namespace qvsky::agent_contract {

AgentEvent MakeStatusEvent(AgentEventKind kind, AgentStatus status);
AgentEvent MakeStatusMessageEvent(AgentEventKind kind, std::string message, AgentStatus status,
                                  std::optional<StatisticsSnapshot> statistics);
AgentEvent MakeSettingsUpdatedEvent(AgentConfiguration configuration, AgentStatus status,
                                    std::optional<StatisticsSnapshot> statistics);
AgentEvent MakeConnectionBlockedEvent(BlockedConnectionRecord record);
AgentEvent MakeLogEntryAddedEvent(LogEntry entry);
AgentEvent MakeServiceStoppingEvent();

}  // namespace qvsky::agent_contract
