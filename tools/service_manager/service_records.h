// The stand-in service manager's records: one file per service in "services/" of the state
// directory (display name, type, start type, command line, error control, dependencies, failure
// actions and their non-crash flag), and each service's state while the manager runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_control/service_control.h"
#include "tools/service_manager/failure_actions.h"

namespace qvsky::service_manager {

struct Service {
    std::string name;
    std::string displayName;
    uint32_t type = platform::kServiceWin32OwnProcess;
    uint32_t startType = platform::kServiceDemandStart;
    std::string binaryPath;
    uint32_t errorControl = platform::kServiceErrorNormal;
    std::vector<std::string> dependencies;
    platform::ServiceFailureActions failureActions;
    bool failureActionsOnNonCrash = false;
    bool markedForDelete = false;

    platform::ServiceStatusProcess status;
    pid_t pid = 0;
    std::vector<std::string> startArguments;  // for the program's Hello, first the service name
    int connection = -1;                      // the own-process program's control connection
    std::optional<uint32_t> controlReply;
    std::mutex controlMutex;    // one control in flight per service
    std::string standardError;  // the tail of a driver host's standard error
    bool standardErrorEnded = false;
    uint64_t run = 0;  // counts starts, so that a late reader of an earlier run changes nothing
    FailureHistory failures;
};

bool ValidName(const std::string& name);
bool ValidStartType(uint32_t type, uint32_t startType);
// Error control 0 to 3 (ignore, normal, severe, critical); dependencies are valid names.
bool ValidConfiguration(const Service& service);
// The configuration a create or change request carries: name, display name, type, start type,
// error control, binary path, dependencies. False when it is not one the manager keeps.
bool ConfigurationOf(const std::vector<std::string>& fields, Service& service);
// The configuration members of `from` copied over those of `to`, its state left alone.
void CopyConfiguration(const Service& from, Service& to);
// The failure actions a set request carries after the name: reset period, reboot message, command,
// then each action's type and delay. False when they are not ones the manager keeps.
bool FailureActionsOf(const std::vector<std::string>& fields, platform::ServiceFailureActions& actions);
// The failure actions as the reply to a query carries them.
std::vector<std::string> FailureActionFields(const platform::ServiceFailureActions& actions);
// A stopped service's status.
void ResetStatus(Service& service);

// The readable records of `folder`, by name; an unreadable one is logged and left out.
std::map<std::string, std::shared_ptr<Service>> LoadRecords(const std::string& folder);
// Written beside the record (owner-only), synced and renamed over it, and the folder synced: once it
// answers true the record survives a power cut, and a crash leaves the old or the new one.
bool SaveRecord(const std::string& folder, const Service& service);
void RemoveRecord(const std::string& folder, const std::string& name);

}  // namespace qvsky::service_manager
