// Decides which blocked connections the desktop announces in its block popup, keeps them oldest
// first and holds the popup's cursor. Blocks arrive as agent events and again in every status poll;
// the queue remembers what it has seen (a key per block and a time watermark) and announces each
// block once. No lock of its own: the session calls every operation under its state lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract/records.h"
#include "desktop/shell/seen_keys.h"
#include "desktop/shell/shell_records.h"

namespace qvsky::desktop {

// The text identity of a block: time, direction, trimmed address, host name (none when
// "unknown"), reason (none when "blocked" or "unknown"), lower-cased country code; each text in the
// form the block history keeps it ("|" and control bytes as spaces).
std::string BuildNotificationKey(const agent_contract::BlockedConnectionRecord& record);

class NotificationQueue {
public:
    static constexpr std::size_t kSeenKeyLimit = 1024;

    // Each returns whether the popup must be redrawn (the queue or its language changed visibly).
    bool Append(std::vector<agent_contract::BlockedConnectionRecord> batch, uint32_t limit);
    bool OnAgentEvent(const agent_contract::AgentEvent& event, uint32_t limit);
    bool OnStatusPoll(const DesktopShellStatus& status, uint32_t limit, bool suppressInitialBacklog);
    bool SetLanguage(std::string_view tag);
    bool SetEnabled(bool enabled);
    bool Reset();

    bool DismissAll();
    bool DismissCurrent();
    bool Next();
    bool Previous();
    NotificationPopupView GetCurrentView() const;

private:
    using Record = agent_contract::BlockedConnectionRecord;

    void MarkSeen(const Record& record);
    void Rebaseline(const std::vector<Record>& list, int64_t time);
    bool Contains(const Record& record, const std::string& key) const;
    bool IsWatermarkKey(const std::string& key) const;
    void RememberSeenKey(const std::string& key);
    void RememberWatermarkKey(const std::string& key);

    bool initialized_ = false;
    bool notificationsEnabled_ = true;
    int64_t watermarkUnixSeconds_ = 0;
    std::vector<std::string> watermarkKeys_;
    SeenKeys seenKeys_{kSeenKeyLimit};
    uint32_t cursor_ = 0;
    std::string languageCode_ = "en_GB";
    std::vector<Record> records_;  // normalised, oldest first
};

}  // namespace qvsky::desktop
