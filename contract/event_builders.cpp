/*
 * Builds the AgentEvent values the service publishes, setting the kind plus the parts each event
 * carries. The status and settings builders start from MakeStatusEvent, then add a message or
 * configuration and the statistics. Arguments are taken by value and moved in, so callers can pass
 * temporaries without a copy.
 */
#include "contract/event_builders.h"

#include <utility>

namespace qvsky::agent_contract {

AgentEvent MakeStatusEvent(AgentEventKind kind, AgentStatus status) {
    AgentEvent event;
    event.kind = kind;
    event.status = std::move(status);
    return event;
}

AgentEvent MakeStatusMessageEvent(AgentEventKind kind, std::string message, AgentStatus status,
                                  std::optional<StatisticsSnapshot> statistics) {
    AgentEvent event = MakeStatusEvent(kind, std::move(status));
    event.message = std::move(message);
    // Statistics are assigned as given, so an empty optional leaves the event without statistics.
    event.statistics = statistics;
    return event;
}

AgentEvent MakeSettingsUpdatedEvent(AgentConfiguration configuration, AgentStatus status,
                                    std::optional<StatisticsSnapshot> statistics) {
    AgentEvent event = MakeStatusEvent(AgentEventKind::SettingsUpdated, std::move(status));
    event.configuration = std::move(configuration);
    event.statistics = statistics;
    return event;
}

AgentEvent MakeConnectionBlockedEvent(BlockedConnectionRecord record) {
    AgentEvent event;
    event.kind = AgentEventKind::ConnectionBlocked;
    // A blocked connection carries only its notice; the status and statistics stay unset.
    event.blockNotice = std::move(record);
    return event;
}

AgentEvent MakeLogEntryAddedEvent(LogEntry entry) {
    AgentEvent event;
    event.kind = AgentEventKind::LogEntryAdded;
    event.logEntry = std::move(entry);
    return event;
}

AgentEvent MakeServiceStoppingEvent() {
    AgentEvent event;
    // Only the kind is set; the event carries no status, message or sections.
    event.kind = AgentEventKind::ServiceStopping;
    return event;
}

}  // namespace qvsky::agent_contract
