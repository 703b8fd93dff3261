// Plain value records that the desktop's toolkit-free core hands to the user interface: the cached
// agent state, the presentation the window and tray render, the popup content, and the small
// decision records of the presentation helpers. They cross threads only as copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contract/records.h"
#include "desktop/texts/text_catalog.h"

namespace qvsky::desktop {

// The desktop's cached agent state; block lists newest first.
struct DesktopShellStatus {
    agent_contract::AgentStatus status;
    agent_contract::AgentConfiguration configuration;
    agent_contract::StatisticsSnapshot statistics;
    std::vector<agent_contract::BlockedConnectionRecord> recentBlocks;
    std::vector<agent_contract::BlockedConnectionRecord> blockHistory;

    friend bool operator==(const DesktopShellStatus&, const DesktopShellStatus&) = default;
};

// Tone: 0 neutral, 1 good, 2 attention, 3 problem.
struct StatusCard {
    std::string statusTitle;
    std::string statusDetail;  // lines separated by a line feed
    int32_t tone = 0;
    bool protectionEnabled = false;
    bool protectionPaused = false;
    bool protectionPauseAllowed = true;
    uint32_t protectionPauseMaxSeconds = 604800;
    bool protectionPauseIndefiniteAllowed = true;

    friend bool operator==(const StatusCard&, const StatusCard&) = default;
};

// One row of the blocked-connections page; the page reads each text under the member's name.
struct BlockHistoryRow {
    std::string timeText;
    std::string countryCode;
    std::string countryTooltip;
    std::string flagResourcePath;
    std::string address;
    std::string targetText;
    std::string reason;
    std::string directionText;
    std::string detailsText;

    friend bool operator==(const BlockHistoryRow&, const BlockHistoryRow&) = default;
};

struct DesktopPresentation {
    DesktopTextCatalog textCatalog;
    StatusCard statusCard;
    bool showBlockNotifications = true;
    std::string statisticsText;
    std::vector<BlockHistoryRow> historyRows;  // in the order of the block history
    std::string computerIdText;
    std::string fullComputerId;
    std::string agentLabel;
    std::string versionLabel;
    std::string automaticUpdatesText;
    DesktopShellStatus status;

    friend bool operator==(const DesktopPresentation&, const DesktopPresentation&) = default;
};

// What the popup shows for the notification at the queue's cursor.
struct NotificationPopupView {
    bool hasNotification = false;
    bool canShowPrevious = false;
    bool canShowNext = false;
    int32_t position = 0;  // 1-based
    int32_t count = 0;
    int32_t autoHideMilliseconds = 0;
    std::string counterText;
    std::string titleText;
    std::string flagResourcePath;
    std::string targetCaption;
    std::string targetText;
    std::string hostnameText;
    std::string reasonText;  // empty hides the row
    std::string timeText;

    friend bool operator==(const NotificationPopupView&, const NotificationPopupView&) = default;
};

// Step codes of a window, tray or popup flow, carried out first to last.
using StepList = std::vector<int32_t>;

struct TextStepPlan {
    StepList steps{};
    std::string text{};

    friend bool operator==(const TextStepPlan&, const TextStepPlan&) = default;
};

struct TextResult {
    int32_t outcome = 0;
    std::string text{};

    friend bool operator==(const TextResult&, const TextResult&) = default;
};

struct MessageTexts {
    int32_t kind = 0;  // the message box icon
    std::string title{};
    std::string text{};

    friend bool operator==(const MessageTexts&, const MessageTexts&) = default;
};

struct MessageBoxPlan {
    StepList steps{};
    std::string title{};
    std::string text{};

    friend bool operator==(const MessageBoxPlan&, const MessageBoxPlan&) = default;
};

struct ActionPlan {
    StepList steps{};
    StepList followUp{};

    friend bool operator==(const ActionPlan&, const ActionPlan&) = default;
};

struct ActionStepPlan {
    int32_t value = 0;
    StepList steps{};

    friend bool operator==(const ActionStepPlan&, const ActionStepPlan&) = default;
};

struct RefreshTimerPlan {
    StepList steps{};
    int32_t value = 0;

    friend bool operator==(const RefreshTimerPlan&, const RefreshTimerPlan&) = default;
};

struct WindowHidePlan {
    StepList steps{};
    int32_t value = 0;

    friend bool operator==(const WindowHidePlan&, const WindowHidePlan&) = default;
};

struct TrayVisibilityPlan {
    StepList steps{};
    StepList deferredSteps{};

    friend bool operator==(const TrayVisibilityPlan&, const TrayVisibilityPlan&) = default;
};

// Every block record the desktop keeps or shows is such a copy: every text trimmed.
agent_contract::BlockedConnectionRecord NormalizeBlockRecord(agent_contract::BlockedConnectionRecord record);

}  // namespace qvsky::desktop
