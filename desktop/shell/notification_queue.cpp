/*
 * Turns blocked-connection records from agent events and status polls into a popup queue in which
 * each block appears once. Each block is reduced to a text key. A bounded set of seen keys and a
 * watermark (the newest second seen plus the keys of that second) decide whether a block is new.
 * Events check and mark single blocks, while polls compare the whole recent list against the
 * watermark and then rebaseline to that list. Append sorts, normalises, removes duplicates and
 * trims to the limit, then puts the cursor on the newest entry; the navigation methods move or
 * remove entries at the cursor.
 */
#include "desktop/shell/notification_queue.h"

#include <algorithm>

#include "contract/block_fields.h"
#include "desktop/shell/status_texts.h"
#include "desktop/shell/view_model.h"
#include "desktop/texts/ui_texts.h"

namespace qvsky::desktop {
namespace {

using agent_contract::BlockedConnectionRecord;

// The length prefix keeps keys unambiguous even when a text holds ';' or ':'; for example, "ab"
// becomes "2:ab;".
void AppendPart(std::string& key, std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
    key += ';';
}

std::string KeyHost(std::string_view hostname) {
    std::string host = agent_contract::HistoryFieldText(hostname);
    // Only the lower-cased copy is compared, so "Unknown" and "UNKNOWN" both become empty while a
    // real host name keeps its case.
    if (ToLowerAscii(host) == "unknown") host.clear();
    return host;
}

std::string KeyReason(std::string_view reason) {
    std::string lower = ToLowerAscii(agent_contract::HistoryFieldText(reason));
    // The reason goes into the key lower-cased, and "Blocked" reads the same as no reason at all.
    if (lower == "blocked" || lower == "unknown") lower.clear();
    return lower;
}

}  // namespace

// The texts in the form the block history keeps them: an event carries the cloud's texts, a poll
// the history's copy of the same block, and both must give one key.
std::string BuildNotificationKey(const BlockedConnectionRecord& record) {
    std::string key = std::to_string(record.unixTimestamp);
    key += ';';
    key += std::to_string(static_cast<uint32_t>(record.direction));
    key += ';';
    AppendPart(key, agent_contract::HistoryFieldText(record.address));
    AppendPart(key, KeyHost(record.hostname));
    AppendPart(key, KeyReason(record.reason));
    AppendPart(key, ToLowerAscii(agent_contract::HistoryFieldText(record.countryCode)));
    return key;
}

void NotificationQueue::RememberWatermarkKey(const std::string& key) {
    // The linear lookup keeps the list free of duplicates; the list only ever holds keys of a
    // single second.
    if (!IsWatermarkKey(key)) watermarkKeys_.push_back(key);
}

void NotificationQueue::RememberSeenKey(const std::string& key) { seenKeys_.Remember(key); }

bool NotificationQueue::IsWatermarkKey(const std::string& key) const {
    return std::find(watermarkKeys_.begin(), watermarkKeys_.end(), key) != watermarkKeys_.end();
}

// Time and direction lead the key, so a queued record whose time or direction differs cannot
// match; only the others have their key built.
bool NotificationQueue::Contains(const Record& record, const std::string& key) const {
    for (const Record& queued : records_) {
        if (queued.unixTimestamp != record.unixTimestamp || queued.direction != record.direction) continue;
        if (BuildNotificationKey(queued) == key) return true;
    }
    return false;
}

void NotificationQueue::MarkSeen(const Record& record) {
    initialized_ = true;
    const std::string key = BuildNotificationKey(record);
    // A later second moves the watermark and drops the previous second's keys, since keys are only
    // kept for the watermark second.
    if (record.unixTimestamp > watermarkUnixSeconds_) {
        watermarkUnixSeconds_ = record.unixTimestamp;
        watermarkKeys_.clear();
    }
    // A record older than the watermark is only remembered as seen.
    if (record.unixTimestamp == watermarkUnixSeconds_) RememberWatermarkKey(key);
    RememberSeenKey(key);
}

// Sets the watermark to time and keeps the list's keys at that second; seen keys are only added
// here, never removed.
void NotificationQueue::Rebaseline(const std::vector<Record>& list, int64_t time) {
    watermarkUnixSeconds_ = time;
    watermarkKeys_.clear();
    for (const Record& record : list) {
        const std::string key = BuildNotificationKey(record);
        RememberSeenKey(key);
        if (record.unixTimestamp == time) RememberWatermarkKey(key);
    }
}

bool NotificationQueue::Append(std::vector<Record> batch, uint32_t limit) {
    if (batch.empty()) return false;
    // Sorting oldest first keeps records_ oldest first, which the trim below relies on. std::sort
    // is not stable, so records within one second may land in any order.
    std::sort(batch.begin(), batch.end(),
              [](const Record& a, const Record& b) { return a.unixTimestamp < b.unixTimestamp; });
    bool added = false;
    for (Record& record : batch) {
        Record normal = NormalizeBlockRecord(std::move(record));
        // Duplicates are checked with the normalised record's key, the same form the queue holds.
        if (Contains(normal, BuildNotificationKey(normal))) continue;
        records_.push_back(std::move(normal));
        added = true;
    }
    if (!added) return false;
    // Drops the oldest entries so the newest limit remain. A limit of 0 empties the queue, yet the
    // call still returns true because a record was added.
    if (records_.size() > limit) records_.erase(records_.begin(), records_.end() - static_cast<std::ptrdiff_t>(limit));
    // Every append that adds something points the cursor at the newest record.
    cursor_ = records_.empty() ? 0 : static_cast<uint32_t>(records_.size() - 1);
    return true;
}

bool NotificationQueue::OnAgentEvent(const agent_contract::AgentEvent& event, uint32_t limit) {
    bool changed = false;
    if (event.configuration) {
        const bool language = SetLanguage(event.configuration->languageCode);
        const bool enabled = SetEnabled(event.configuration->showBlockNotifications);
        changed = language || enabled;
    }
    if (!event.blockNotice) return changed;
    const Record& record = *event.blockNotice;
    const std::string key = BuildNotificationKey(record);
    // A key still in the bounded seen set has been handled before, by an event or a poll.
    if (seenKeys_.Contains(key)) return changed;
    // This also catches keys of the watermark second that the seen set has already forgotten.
    if (record.unixTimestamp == watermarkUnixSeconds_ && IsWatermarkKey(key)) return changed;
    const bool queued = Contains(record, key);
    // The block is marked seen even while notifications are disabled, so enabling them later does
    // not announce it.
    MarkSeen(record);
    if (queued || !notificationsEnabled_) return changed;
    const bool added = Append({record}, limit);
    return changed || added;
}

bool NotificationQueue::OnStatusPoll(const DesktopShellStatus& status, uint32_t limit, bool suppressInitialBacklog) {
    const bool language = SetLanguage(status.configuration.languageCode);
    const bool enabled = SetEnabled(status.configuration.showBlockNotifications);
    const bool changed = language || enabled;
    const std::vector<Record>& list = status.recentBlocks;
    int64_t newest = 0;
    for (const Record& record : list) newest = std::max(newest, record.unixTimestamp);

    // Only the first poll takes this branch. An event that arrives earlier sets initialized_
    // through MarkSeen, so the poll after it takes the later-poll path.
    if (!initialized_) {
        initialized_ = true;
        watermarkUnixSeconds_ = newest;
        Rebaseline(list, newest);
        if (!notificationsEnabled_) return changed;
        // A visible language or enable change already forces a redraw, and the backlog is then not
        // announced.
        if (changed) return true;
        if (suppressInitialBacklog) return false;
        // Without suppression the whole backlog goes through Append, which keeps only the newest
        // limit entries.
        return Append(list, limit);
    }
    // A list whose newest second is older than the watermark holds nothing new; an empty list has
    // newest 0.
    if (!list.empty() && newest >= watermarkUnixSeconds_) {
        if (!notificationsEnabled_) {
            // While disabled, the baseline still moves on, so these blocks are never announced
            // later.
            Rebaseline(list, newest);
            return changed;
        }
        std::vector<Record> fresh;
        for (const Record& record : list) {
            // A block is new if its second is later than the watermark, or if it shares the
            // watermark second with a key not seen there. With watermark 20 holding the keys of .2
            // and .3, a poll that adds .4 at second 20 yields only .4.
            if (record.unixTimestamp > watermarkUnixSeconds_ ||
                (record.unixTimestamp == watermarkUnixSeconds_ && !IsWatermarkKey(BuildNotificationKey(record)))) {
                fresh.push_back(record);
            }
        }
        // The baseline moves to this list regardless of what Append keeps.
        Rebaseline(list, newest);
        const bool added = Append(std::move(fresh), limit);
        return added || changed;
    }
    // The watermark never moves backwards.
    watermarkUnixSeconds_ = std::max(watermarkUnixSeconds_, newest);
    return changed;
}

bool NotificationQueue::SetLanguage(std::string_view tag) {
    std::string normal = NormalizeUiLanguage(tag);
    if (normal == languageCode_) return false;
    languageCode_ = std::move(normal);
    // A new language only needs a redraw if a popup is queued.
    return !records_.empty();
}

bool NotificationQueue::SetEnabled(bool enabled) {
    if (enabled == notificationsEnabled_) return false;
    notificationsEnabled_ = enabled;
    // Enabling announces nothing retroactively; disabling empties the queue and reports whether
    // anything was showing.
    if (enabled) return false;
    const bool visible = !records_.empty() || cursor_ != 0;
    records_.clear();
    cursor_ = 0;
    return visible;
}

bool NotificationQueue::Reset() {
    const bool changed =
        initialized_ || watermarkUnixSeconds_ != 0 || cursor_ != 0 || !notificationsEnabled_ || !records_.empty();
    *this = NotificationQueue();
    return changed;
}

bool NotificationQueue::DismissAll() {
    if (records_.empty()) return false;
    records_.clear();
    cursor_ = 0;
    return true;
}

bool NotificationQueue::DismissCurrent() {
    if (cursor_ >= records_.size()) return false;
    // After the last entry is removed, the cursor steps back onto the new last one; otherwise it
    // now points at the next newer entry.
    records_.erase(records_.begin() + cursor_);
    if (records_.empty()) {
        cursor_ = 0;
    } else if (cursor_ >= records_.size()) {
        cursor_ = static_cast<uint32_t>(records_.size() - 1);
    }
    return true;
}

bool NotificationQueue::Next() {
    // The cast comes before the addition so an empty queue cannot wrap around; the cursor stops at
    // the newest entry.
    if (static_cast<std::size_t>(cursor_) + 1 >= records_.size()) return false;
    ++cursor_;
    return true;
}

bool NotificationQueue::Previous() {
    if (cursor_ == 0) return false;
    --cursor_;
    return true;
}

NotificationPopupView NotificationQueue::GetCurrentView() const {
    const auto size = static_cast<int32_t>(records_.size());
    // An empty queue yields a default view that carries only the count.
    if (cursor_ >= records_.size()) {
        NotificationPopupView empty;
        empty.count = size;
        return empty;
    }
    // The position passed on is 1-based.
    return BuildNotificationPopupView(records_[cursor_], static_cast<int32_t>(cursor_) + 1, size, languageCode_);
}

}  // namespace qvsky::desktop
