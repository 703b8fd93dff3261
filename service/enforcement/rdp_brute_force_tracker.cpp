// The brute-force tracker's bookkeeping: windows of failure times, bans and their driver rules.
#include "service/enforcement/rdp_brute_force_tracker.h"

#include <algorithm>
#include <limits>

#include "service/common/settings/address.h"
#include "service/enforcement/quarantine_rules.h"

namespace qvsky::service {
namespace {

// A second in the 100-ns units that every time in this file uses.
constexpr int64_t kUnitsPerSecond = 10'000'000;

// The units argument is never negative here. A ban that would end past the largest value is
// clamped to it, and QuarantineRuleExpiry then writes that as no expiry.
int64_t AddSaturating(int64_t time, int64_t units) {
    return time > std::numeric_limits<int64_t>::max() - units ? std::numeric_limits<int64_t>::max() : time + units;
}

// This clamps the window's cutoff instead of wrapping, for a `now` near the smallest value.
int64_t SubtractSaturating(int64_t time, int64_t units) {
    return time < std::numeric_limits<int64_t>::min() + units ? std::numeric_limits<int64_t>::min() : time - units;
}

// Builds log text such as "3 bans".
std::string Count(size_t count, const char* what) { return std::to_string(count) + " " + what; }

}  // namespace

// The callback may be empty, and Log checks for that.
RdpBruteForceTracker::RdpBruteForceTracker(LogCallback log) : log_(std::move(log)) {}

void RdpBruteForceTracker::Log(const std::string& text) const {
    if (log_) log_("RdpBruteForceTracker: " + text);
}

// Drops only the failure window and the last-seen time. A ban stored under the same address stays.
void RdpBruteForceTracker::Forget(const std::string& address) {
    failureTimes_.erase(address);
    lastSeen_.erase(address);
}

bool RdpBruteForceTracker::ApplySettings(const RdpBruteForceProtectionSettings& settings, const Client& client,
                                         int64_t now) {
    // Every check runs before anything is assigned, so rejected settings leave the previous ones
    // and the state untouched.
    if (settings.failureThreshold == 0 || settings.failureWindowSeconds == 0 || settings.banDurationSeconds == 0 ||
        settings.maxTrackedAddresses == 0 || settings.maxTrackedAddresses > kMaxTrackedAddressesLimit) {
        Log("Rejected settings: threshold, window, ban duration and tracked-address limit must be set (limit at most " +
            std::to_string(kMaxTrackedAddressesLimit) + ")");
        return false;
    }
    std::set<std::string> allowlist;
    for (const std::string& entry : settings.allowlistedRemoteAddresses) {
        const std::string canonical = FormatIpAddress(entry);
        if (canonical.empty()) {
            Log("Rejected settings: allow-list entry is not an address: " + entry);
            return false;
        }
        allowlist.insert(canonical);
    }
    settings_ = settings;
    allowlist_ = std::move(allowlist);
    // The method returns true even when the driver could not remove a ban. Such bans stay in bans_
    // and are removed again by a later SyncWithDriver.
    if (settings_.enabled) {
        ExpireBans(client, now);
        RemoveDisallowedBans(client);
    } else {
        failureTimes_.clear();
        lastSeen_.clear();
        // With protection off, every ban fails the keep test in RemoveDisallowedBans, so all of
        // them are removed or kept for retry.
        RemoveDisallowedBans(client);
    }
    return true;
}

bool RdpBruteForceTracker::RecordFailure(const RdpLogonFailure& failure, const Client& client, int64_t now) {
    if (!settings_.enabled || failure.logonType != kRemoteInteractiveLogonType) return false;
    const std::string address = FormatIpAddress(failure.remoteAddress);
    // Unparsable, loopback and allowlisted addresses are never counted, so they can never reach a
    // ban.
    if (address.empty() || IsLoopbackAddress(address) || allowlist_.count(address) != 0) return false;
    // Expiring first lets an address whose ban has just ended be counted again. If the driver
    // could not remove the expired rule, the stale ban stays but fails the check below, and a new
    // ban then overwrites it under the same id.
    ExpireBans(client, now);
    if (const auto ban = bans_.find(address); ban != bans_.end() && ban->second.expiresAt > now) return false;

    // Only a new address can fill the table. An address that is already tracked always gets its
    // failure recorded.
    if (failureTimes_.count(address) == 0 && failureTimes_.size() >= settings_.maxTrackedAddresses) {
        PruneTrackedAddresses();
        if (failureTimes_.size() >= settings_.maxTrackedAddresses) {
            Log("Tracked-address table full (" + Count(failureTimes_.size(), "addresses") + "); failure from " +
                address + " dropped");
            return false;
        }
    }
    lastSeen_[address] = now;
    // A time of 0 or a time in the future is counted at `now`, so it leaves the window one window
    // after `now`.
    const int64_t recorded = failure.time == 0 || failure.time > now ? now : failure.time;
    failureTimes_[address].push_back(recorded);
    // A failure already older than the window is trimmed away at once. When nothing else remains,
    // the address is forgotten and the count is 0.
    const size_t count = TrimFailureWindow(address, now);
    if (count < settings_.failureThreshold) return false;

    // When the ban table is full, the counts are forgotten as well, so the address has to reach
    // the threshold afresh later.
    if (bans_.count(address) == 0 && bans_.size() >= kMaxQuarantineBans) {
        Forget(address);
        Log("Ban table full (" + Count(bans_.size(), "bans") + "); " + address + " not quarantined");
        return false;
    }
    IpAddress parsed;
    // Turns the canonical text into the address bytes the driver rule needs.
    ParseIpAddress(address, parsed);
    RdpQuarantineBan ban;
    ban.ruleId = MakeQuarantineRuleId(address);
    ban.quarantinedAt = now;
    // For example, a 1800-second ban adds 1800 × 10,000,000 units to now.
    ban.expiresAt = AddSaturating(now, int64_t{settings_.banDurationSeconds} * kUnitsPerSecond);
    ban.lastFailureAt = recorded;
    ban.observedFailureCount = static_cast<uint32_t>(count);
    ban.failureThreshold = settings_.failureThreshold;
    ban.rule = MakeQuarantineRule(ban.ruleId, parsed, ban.expiresAt);
    // Without a client, `applied` stays false and the rule waits for SyncWithDriver.
    if (client) ban.applied = AddQuarantineRules(*client, {ban.rule});
    // The counts are cleared so that once the ban ends, the address starts again from zero
    // failures.
    Forget(address);
    const bool applied = ban.applied;
    bans_[address] = ban;
    if (applied) {
        Log("Quarantined " + address + " after " + Count(count, "failed logons") + "; block rule applied");
    } else if (client) {
        Log("Quarantined " + address + " after " + Count(count, "failed logons") +
            "; the driver refused the block rule, retried at the next poll");
    } else {
        Log("Quarantined " + address + " after " + Count(count, "failed logons") +
            "; no driver available, the block rule is pending");
    }
    return applied;
}

size_t RdpBruteForceTracker::TrimFailureWindow(const std::string& address, int64_t now) {
    const auto entry = failureTimes_.find(address);
    if (entry == failureTimes_.end()) return 0;
    // A failure exactly one window old equals the cutoff and still counts. One unit older and it
    // is removed.
    const int64_t cutoff = SubtractSaturating(now, int64_t{settings_.failureWindowSeconds} * kUnitsPerSecond);
    std::deque<int64_t>& times = entry->second;
    // The whole deque is scanned rather than only its front, because recorded times need not be in
    // order: an event's own past time can come after a later one.
    times.erase(std::remove_if(times.begin(), times.end(), [cutoff](int64_t time) { return time < cutoff; }),
                times.end());
    if (times.empty()) {
        Forget(address);
        return 0;
    }
    return times.size();
}

void RdpBruteForceTracker::PruneTrackedAddresses() {
    // First drops last-seen entries that have no failure window left.
    for (auto seen = lastSeen_.begin(); seen != lastSeen_.end();) {
        seen = failureTimes_.count(seen->first) == 0 ? lastSeen_.erase(seen) : std::next(seen);
    }
    if (failureTimes_.size() < settings_.maxTrackedAddresses) return;
    auto oldest = lastSeen_.end();
    // Picks the address seen longest ago, skipping banned ones. On equal times the first in map
    // (text) order wins, because the comparison is strict. At most one address is evicted per
    // call.
    for (auto seen = lastSeen_.begin(); seen != lastSeen_.end(); ++seen) {
        if (bans_.count(seen->first) != 0) continue;
        if (oldest == lastSeen_.end() || seen->second < oldest->second) oldest = seen;
    }
    // The key is copied because Forget erases the lastSeen_ node that holds it.
    if (oldest != lastSeen_.end()) Forget(std::string(oldest->first));
}

bool RdpBruteForceTracker::ExpireBans(const Client& client, int64_t now) {
    std::vector<uint64_t> ids;
    for (auto ban = bans_.begin(); ban != bans_.end();) {
        // A ban ending exactly at `now` counts as expired.
        if (ban->second.expiresAt > now) {
            ++ban;
        } else if (!ban->second.applied) {
            // A ban whose rule never reached the driver has nothing to remove there, so it is
            // dropped at once.
            ban = bans_.erase(ban);
        } else {
            ids.push_back(ban->second.ruleId);
            ++ban;
        }
    }
    if (ids.empty()) return true;
    // Without a client, applied expired bans stay in bans_. Readers skip them by their expiresAt.
    if (!client) return false;
    // This is all or nothing: on any refused chunk, every applied expired ban is kept and the full
    // list is retried later.
    if (!RemoveQuarantineRules(*client, ids)) {
        Log("Could not remove " + Count(ids.size(), "expired block rules") + "; retried at the next poll");
        return false;
    }
    // Erases exactly the bans that were collected, since unapplied expired ones are already gone.
    std::erase_if(bans_, [now](const auto& ban) { return ban.second.expiresAt <= now; });
    return true;
}

bool RdpBruteForceTracker::RemoveDisallowedBans(const Client& client) {
    std::vector<uint64_t> ids;
    std::vector<std::string> removable;
    for (auto ban = bans_.begin(); ban != bans_.end();) {
        const std::string& address = ban->first;
        // A ban is kept only while protection is on and its address is neither allowlisted nor
        // loopback.
        if (settings_.enabled && allowlist_.count(address) == 0 && !IsLoopbackAddress(address)) {
            ++ban;
            continue;
        }
        // Forget runs before the erase because `address` refers to the key inside the node being
        // erased.
        Forget(address);
        if (!ban->second.applied) {
            ban = bans_.erase(ban);
            continue;
        }
        ids.push_back(ban->second.ruleId);
        removable.push_back(address);
        ++ban;
    }
    if (ids.empty()) return true;
    if (!client) {
        Log("No driver available to remove " + Count(ids.size(), "disallowed block rules") +
            "; kept for the next poll");
        return false;
    }
    if (!RemoveQuarantineRules(*client, ids)) {
        Log("Could not remove " + Count(ids.size(), "disallowed block rules") + "; retried at the next poll");
        return false;
    }
    // Bans are erased only after the driver confirms the removal, so a failure leaves them all for
    // the next try.
    for (const std::string& address : removable) {
        bans_.erase(address);
        Log("Removed the quarantine of " + address + " (protection off or address allowed)");
    }
    return true;
}

bool RdpBruteForceTracker::SyncWithDriver(const Client& client, int64_t now) {
    // Both cleanups run even if the first fails, so each one gets its own attempt at every sync.
    const bool expired = ExpireBans(client, now);
    const bool disallowed = RemoveDisallowedBans(client);
    if (!client || !expired || !disallowed) return false;
    if (bans_.empty()) return true;
    std::vector<_IP_RULE> rules;
    // Every ban is sent again, not only pending ones. This way, rules the driver lost come back.
    for (const auto& [address, ban] : bans_) rules.push_back(ban.rule);
    std::vector<uint64_t> appliedIds;
    if (AddQuarantineRules(*client, rules, &appliedIds)) {
        for (auto& [address, ban] : bans_) ban.applied = true;
        return true;
    }
    // On a partial add, only bans in accepted chunks are marked applied. The rest keep their
    // earlier flag. Rules go out in address order, so which bans miss out follows that order.
    const std::set<uint64_t> applied(appliedIds.begin(), appliedIds.end());
    for (auto& [address, ban] : bans_) {
        if (applied.count(ban.ruleId) != 0) ban.applied = true;
    }
    // For example, 4096 rules with three accepted chunks log "3328 of 4096 pending".
    Log("The driver refused block rules: " + Count(rules.size() - appliedIds.size(), "of") + " " +
        std::to_string(rules.size()) + " pending, retried at the next poll");
    return false;
}

bool RdpBruteForceTracker::RemoveAllBans(const Client& client) {
    failureTimes_.clear();
    lastSeen_.clear();
    // Counts and pending bans are dropped whether or not the driver answers. Only applied bans
    // wait for its confirmation.
    std::erase_if(bans_, [](const auto& ban) { return !ban.second.applied; });
    if (bans_.empty()) return true;
    std::vector<uint64_t> ids;
    for (const auto& [address, ban] : bans_) ids.push_back(ban.ruleId);
    if (!client) {
        Log("No driver available to remove " + Count(ids.size(), "block rules"));
        return false;
    }
    if (!RemoveQuarantineRules(*client, ids)) {
        Log("Could not remove " + Count(ids.size(), "block rules"));
        return false;
    }
    bans_.clear();
    Log("Removed " + Count(ids.size(), "block rules") + " of quarantined addresses");
    return true;
}

std::vector<agent_contract::ActiveQuarantineRecord> RdpBruteForceTracker::GetActiveQuarantines(int64_t now,
                                                                                               uint32_t maxCount) {
    // Passing no client removes only unapplied expired bans. Applied expired ones remain until a
    // driver call and are skipped just below.
    ExpireBans(nullptr, now);
    std::vector<agent_contract::ActiveQuarantineRecord> records;
    for (const auto& [address, ban] : bans_) {
        if (ban.expiresAt <= now) continue;
        agent_contract::ActiveQuarantineRecord record;
        // Times are truncated to whole seconds, so bans made within the same second compare equal
        // in the sort.
        record.quarantinedAtUnixSeconds = ban.quarantinedAt / kUnitsPerSecond;
        record.expiresAtUnixSeconds = ban.expiresAt / kUnitsPerSecond;
        record.lastFailureAtUnixSeconds = ban.lastFailureAt / kUnitsPerSecond;
        record.remoteAddress = address;
        record.reasonCode = "rdp_bruteforce";
        record.reason = "Repeated failed remote interactive logons";
        record.source = "Windows Security Event Log";
        record.observedFailureCount = ban.observedFailureCount;
        record.failureThreshold = ban.failureThreshold;
        record.ruleId = ban.ruleId;
        record.enforcementApplied = ban.applied;
        records.push_back(std::move(record));
    }
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        if (a.quarantinedAtUnixSeconds != b.quarantinedAtUnixSeconds) {
            return a.quarantinedAtUnixSeconds > b.quarantinedAtUnixSeconds;
        }
        return a.remoteAddress < b.remoteAddress;
    });
    // A maxCount of 0 returns an empty list.
    if (records.size() > maxCount) records.resize(maxCount);
    return records;
}

QuarantineCounts RdpBruteForceTracker::GetCounts(int64_t now) {
    ExpireBans(nullptr, now);
    QuarantineCounts counts;
    // This counts addresses with a live failure window. A banned address is not counted, because
    // its counts were forgotten.
    counts.trackedAddresses = static_cast<uint32_t>(failureTimes_.size());
    for (const auto& [address, ban] : bans_) {
        if (ban.expiresAt <= now) continue;
        ++counts.activeBans;
        // Pending bans are a subset of the active ones, and expired bans that have not yet been
        // removed count as neither.
        if (!ban.applied) ++counts.pendingBans;
    }
    return counts;
}

}  // namespace qvsky::service
