// The service records as files, and the rules a record must meet.
#include "tools/service_manager/service_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/service_control/service_control_protocol_linux.h"
#include "tools/service_manager/service_manager.h"

namespace qvsky::service_manager {

// A name becomes a file name in the records folder, so "/", "\\", "." and ".." are refused. "=" is
// refused so that no name can end in the temporary suffix, and "\n" so that no name can break a
// record line. "/" also separates dependencies in a record. Names are 1 to 256 characters.
bool ValidName(const std::string& name) {
    return !name.empty() && name.size() <= 256 && name.find_first_of("/\\\n=") == std::string::npos && name != "." &&
           name != "..";
}

// The start type may be at most kServiceDisabled, and a start type below kServiceAutoStart is
// allowed only for a kernel driver.
bool ValidStartType(uint32_t type, uint32_t startType) {
    return startType <= kServiceDisabled && (type == kServiceKernelDriver || startType >= kServiceAutoStart);
}

// Error control must be 0 to 3. Every dependency must be a valid name, which keeps "/" out of
// dependencies, so the joined form splits back into the same list.
bool ValidConfiguration(const Service& service) {
    if (service.errorControl > 3) return false;
    return std::all_of(service.dependencies.begin(), service.dependencies.end(), ValidName);
}

// f must hold at least six fields, since f[0] to f[5] are read without a size check. They are the
// name, display name, type, start type, error control and command, and any further fields are
// dependencies.
bool ConfigurationOf(const std::vector<std::string>& f, Service& service) {
    service.name = f[0];
    // An empty display name falls back to the service name.
    service.displayName = f[1].empty() ? f[0] : f[1];
    const auto type = control_protocol::ParseNumber(f[2]);
    const auto startType = control_protocol::ParseNumber(f[3]);
    const auto errorControl = control_protocol::ParseNumber(f[4]);
    service.binaryPath = f[5];
    service.dependencies.assign(f.begin() + 6, f.end());
    // On false, the name, display name, path and dependencies may already have been overwritten
    // while type, start type and error control have not, so a caller should parse into a Service
    // it can discard.
    if (!type || (*type != kServiceKernelDriver && *type != kServiceWin32OwnProcess) || !startType ||
        !ValidStartType(*type, *startType) || !errorControl || service.binaryPath.empty() ||
        service.binaryPath.find('\n') != std::string::npos || service.displayName.find('\n') != std::string::npos) {
        return false;
    }
    // The numbers are stored only after every check has passed.
    service.type = *type;
    service.startType = *startType;
    service.errorControl = *errorControl;
    return ValidConfiguration(service);
}

// Copies the configuration only; the name, status and failure settings of `to` are left as they
// were.
void CopyConfiguration(const Service& from, Service& to) {
    to.displayName = from.displayName;
    to.type = from.type;
    to.startType = from.startType;
    to.errorControl = from.errorControl;
    to.binaryPath = from.binaryPath;
    to.dependencies = from.dependencies;
}

// f[0] is not read. f[1] is the reset period, f[2] the reboot message and f[3] the command,
// followed by type and delay pairs. For example, 6 fields give one action, while 5 fields are
// refused.
bool FailureActionsOf(const std::vector<std::string>& f, platform::ServiceFailureActions& actions) {
    if (f.size() < 4 || (f.size() - 4) % 2 != 0) return false;
    const auto reset = control_protocol::ParseNumber(f[1]);
    if (!reset || f[2].find('\n') != std::string::npos || f[3].find('\n') != std::string::npos) return false;
    // The output is replaced once the reset period and texts pass. A bad pair found later returns
    // false with the output only partly filled.
    actions = {*reset, f[2], f[3], {}};
    for (size_t i = 4; i < f.size(); i += 2) {
        const auto type = control_protocol::ParseNumber(f[i]);
        const auto delay = control_protocol::ParseNumber(f[i + 1]);
        // Types above kScActionRunCommand are refused, and a delay must parse as a number.
        if (!type || *type > kScActionRunCommand || !delay) return false;
        actions.actions.push_back({*type, *delay});
    }
    return true;
}

// The fields FailureActionsOf reads from f[1] onward, in the same order, without the leading field
// it skips.
std::vector<std::string> FailureActionFields(const platform::ServiceFailureActions& actions) {
    std::vector<std::string> fields{std::to_string(actions.resetPeriodSeconds), actions.rebootMessage, actions.command};
    for (const platform::ServiceFailureAction& action : actions.actions) {
        fields.push_back(std::to_string(action.type));
        fields.push_back(std::to_string(action.delayMs));
    }
    return fields;
}

namespace {

// Beside a record while it is written: "=" is in no service's name, so no record ends so.
constexpr std::string_view kTemporarySuffix = "=new";

// The actions kept in the record as "type/delay" joined by ",".
std::string JoinActions(const std::vector<platform::ServiceFailureAction>& actions) {
    // For example, actions (1, 150) and (0, 0) give "1/150,0/0", and no actions give "".
    std::string joined;
    for (const platform::ServiceFailureAction& action : actions) {
        joined += (joined.empty() ? "" : ",") + std::to_string(action.type) + "/" + std::to_string(action.delayMs);
    }
    return joined;
}

// Nothing when an entry is not a known type and a delay.
std::optional<std::vector<platform::ServiceFailureAction>> SplitActions(const std::string& joined) {
    std::vector<platform::ServiceFailureAction> actions;
    // An empty string gives an empty list, not nothing, so an empty actions line reads as no
    // actions. A trailing comma ends the loop harmlessly, but an empty entry such as the one in
    // "a,,b" has no slash and fails.
    for (size_t begin = 0; begin < joined.size();) {
        // When no comma follows, find returns npos, which min clamps to the end of the string.
        const size_t end = std::min(joined.find(',', begin), joined.size());
        const std::string entry = joined.substr(begin, end - begin);
        const size_t slash = entry.find('/');
        if (slash == std::string::npos) return std::nullopt;
        const auto type = control_protocol::ParseNumber(entry.substr(0, slash));
        const auto delay = control_protocol::ParseNumber(entry.substr(slash + 1));
        if (!type || *type > kScActionRunCommand || !delay) return std::nullopt;
        actions.push_back({*type, *delay});
        begin = end + 1;
    }
    return actions;
}

// Dependencies are service names, kept in the record joined by "/" (which no name holds).
std::string JoinDependencies(const std::vector<std::string>& dependencies) {
    // For example, "BFE" and "TcpIp" give "BFE/TcpIp".
    std::string joined;
    for (const std::string& name : dependencies) joined += (joined.empty() ? "" : "/") + name;
    return joined;
}

// An empty string gives no names. "a//b" gives an empty name, which ValidConfiguration later
// refuses.
std::vector<std::string> SplitDependencies(const std::string& joined) {
    std::vector<std::string> names;
    for (size_t begin = 0; begin < joined.size();) {
        const size_t end = std::min(joined.find('/', begin), joined.size());
        names.push_back(joined.substr(begin, end - begin));
        begin = end + 1;
    }
    return names;
}

}  // namespace

// Every status field returns to its value-initialized state except the type and the stopped state,
// so each load or reset starts from a stopped service.
void ResetStatus(Service& service) {
    service.status = {};
    service.status.serviceType = service.type;
    service.status.currentState = kServiceStopped;
}

// The error_code form of the iterator means a missing or unreadable folder yields an empty map
// instead of throwing.
std::map<std::string, std::shared_ptr<Service>> LoadRecords(const std::string& folder) {
    std::map<std::string, std::shared_ptr<Service>> services;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string file = entry.path().string();
        // Only a name strictly longer than the suffix is deleted. A file named just "=new" falls
        // through and is later refused by ValidName.
        if (file.size() > kTemporarySuffix.size() &&
            file.compare(file.size() - kTemporarySuffix.size(), kTemporarySuffix.size(), kTemporarySuffix) == 0) {
            // A write that a crash cut short: the record beside it is the one that counts.
            std::remove(file.c_str());
            continue;
        }
        // Records decide what runs as root: one that others may write, or that is not root's or the
        // manager's own, is not trusted.
        struct stat status {};
        // lstat judges a symbolic link as itself, so S_ISREG refuses it instead of following it.
        if (lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (status.st_uid != 0 && status.st_uid != geteuid())) {
            Log("ignoring the unsafe record " + file);
            continue;
        }
        std::ifstream in(entry.path());
        auto service = std::make_shared<Service>();
        service->name = entry.path().filename().string();
        std::string line;
        // Becomes false when the reset or actions value fails to parse. The other numbers fall
        // back to values the checks below refuse; for example, error control 99 is above 3.
        bool actionsRead = true;
        while (std::getline(in, line)) {
            const size_t equals = line.find('=');
            // Lines without "=" and unknown keys are skipped. When a key repeats, the last value
            // wins.
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            // The line is split at its first "=", so a value may itself contain "=".
            const std::string value = line.substr(equals + 1);
            if (key == "display") service->displayName = value;
            if (key == "type") service->type = control_protocol::ParseNumber(value).value_or(0);
            if (key == "start") service->startType = control_protocol::ParseNumber(value).value_or(99);
            if (key == "command") service->binaryPath = value;
            if (key == "error") service->errorControl = control_protocol::ParseNumber(value).value_or(99);
            if (key == "depends") service->dependencies = SplitDependencies(value);
            if (key == "reset") {
                const auto reset = control_protocol::ParseNumber(value);
                actionsRead = actionsRead && reset.has_value();
                service->failureActions.resetPeriodSeconds = reset.value_or(0);
            }
            if (key == "reboot") service->failureActions.rebootMessage = value;
            if (key == "failcommand") service->failureActions.command = value;
            if (key == "actions") {
                auto actions = SplitActions(value);
                actionsRead = actionsRead && actions.has_value();
                if (actions) service->failureActions.actions = std::move(*actions);
            }
            // Any value other than "1" reads as off.
            if (key == "noncrash") service->failureActionsOnNonCrash = value == "1";
        }
        if (!ValidName(service->name) ||
            (service->type != kServiceKernelDriver && service->type != kServiceWin32OwnProcess) ||
            !ValidStartType(service->type, service->startType) || service->binaryPath.empty() ||
            !ValidConfiguration(*service) || !actionsRead) {
            Log("ignoring the unreadable record " + entry.path().string());
            continue;
        }
        // Status is never stored, so a loaded service always starts out stopped.
        ResetStatus(*service);
        services[service->name] = std::move(service);
    }
    return services;
}

// Writes the whole record to the "=new" file, syncs it, renames it over the record, and then syncs
// the folder. A crash before the rename leaves only the "=new" file, which LoadRecords deletes, so
// the previous record still counts.
bool SaveRecord(const std::string& folder, const Service& service) {
    const std::string path = folder + "/" + service.name;
    const std::string temporary = path + std::string(kTemporarySuffix);
    std::ostringstream text;
    text << "display=" << service.displayName << "\ntype=" << service.type << "\nstart=" << service.startType
         << "\ncommand=" << service.binaryPath << "\nerror=" << service.errorControl
         << "\ndepends=" << JoinDependencies(service.dependencies)
         << "\nreset=" << service.failureActions.resetPeriodSeconds
         << "\nreboot=" << service.failureActions.rebootMessage << "\nfailcommand=" << service.failureActions.command
         << "\nactions=" << JoinActions(service.failureActions.actions)
         << "\nnoncrash=" << (service.failureActionsOnNonCrash ? 1 : 0) << "\n";
    const std::string bytes = text.str();
    // O_NOFOLLOW refuses a symbolic link at the temporary path, and O_TRUNC empties any leftover
    // from an earlier write.
    UniqueFd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
    if (!out) return false;
    // open's mode applies only when it creates the file and is reduced by the umask, so fchmod
    // sets 0600 in every case. close(out.release()) lets the close result be checked without the
    // fd being closed twice.
    const bool written = fchmod(out.get(), S_IRUSR | S_IWUSR) == 0 && WriteAll(out.get(), bytes) &&
                         fsync(out.get()) == 0 && close(out.release()) == 0;
    // On any failure the temporary file is removed and the previous record stays as it was.
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    const UniqueFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Returns false when the folder cannot be synced, even though the rename has already replaced
    // the record.
    return directory && fsync(directory.get()) == 0;
}

// Reports no errors; a record that does not exist is simply ignored.
void RemoveRecord(const std::string& folder, const std::string& name) {
    std::remove((folder + "/" + name).c_str());
    const UniqueFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) fsync(directory.get());
}

}  // namespace qvsky::service_manager
