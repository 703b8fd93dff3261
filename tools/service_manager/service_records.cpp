// The service records as files, and the rules a record must meet.
#include "tools/service_manager/service_records.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/service_control/service_control_protocol_linux.h"
#include "tools/service_manager/service_manager.h"

namespace qvsky::service_manager {

bool ValidName(const std::string& name) {
    return !name.empty() && name.size() <= 256 && name.find_first_of("/\\\n=") == std::string::npos &&
           name != "." && name != "..";
}

bool ValidStartType(uint32_t type, uint32_t startType) {
    return startType <= kServiceDisabled && (type == kServiceKernelDriver || startType >= kServiceAutoStart);
}

bool ValidConfiguration(const Service& service) {
    if (service.errorControl > 3) return false;
    return std::all_of(service.dependencies.begin(), service.dependencies.end(), ValidName);
}

bool ConfigurationOf(const std::vector<std::string>& f, Service& service) {
    service.name = f[0];
    service.displayName = f[1].empty() ? f[0] : f[1];
    const auto type = control_protocol::ParseNumber(f[2]);
    const auto startType = control_protocol::ParseNumber(f[3]);
    const auto errorControl = control_protocol::ParseNumber(f[4]);
    service.binaryPath = f[5];
    service.dependencies.assign(f.begin() + 6, f.end());
    if (!type || (*type != kServiceKernelDriver && *type != kServiceWin32OwnProcess) || !startType ||
        !ValidStartType(*type, *startType) || !errorControl || service.binaryPath.empty() ||
        service.binaryPath.find('\n') != std::string::npos || service.displayName.find('\n') != std::string::npos) {
        return false;
    }
    service.type = *type;
    service.startType = *startType;
    service.errorControl = *errorControl;
    return ValidConfiguration(service);
}

void CopyConfiguration(const Service& from, Service& to) {
    to.displayName = from.displayName;
    to.type = from.type;
    to.startType = from.startType;
    to.errorControl = from.errorControl;
    to.binaryPath = from.binaryPath;
    to.dependencies = from.dependencies;
}

namespace {

// Dependencies are service names, kept in the record joined by "/" (which no name holds).
std::string JoinDependencies(const std::vector<std::string>& dependencies) {
    std::string joined;
    for (const std::string& name : dependencies) joined += (joined.empty() ? "" : "/") + name;
    return joined;
}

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

void ResetStatus(Service& service) {
    service.status = {};
    service.status.serviceType = service.type;
    service.status.currentState = kServiceStopped;
}

std::map<std::string, std::shared_ptr<Service>> LoadRecords(const std::string& folder) {
    std::map<std::string, std::shared_ptr<Service>> services;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::ifstream in(entry.path());
        auto service = std::make_shared<Service>();
        service->name = entry.path().filename().string();
        std::string line;
        while (std::getline(in, line)) {
            const size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            const std::string value = line.substr(equals + 1);
            if (key == "display") service->displayName = value;
            if (key == "type") service->type = control_protocol::ParseNumber(value).value_or(0);
            if (key == "start") service->startType = control_protocol::ParseNumber(value).value_or(99);
            if (key == "command") service->binaryPath = value;
            if (key == "error") service->errorControl = control_protocol::ParseNumber(value).value_or(99);
            if (key == "depends") service->dependencies = SplitDependencies(value);
        }
        if (!ValidName(service->name) || (service->type != kServiceKernelDriver &&
                                          service->type != kServiceWin32OwnProcess) ||
            !ValidStartType(service->type, service->startType) || service->binaryPath.empty() ||
            !ValidConfiguration(*service)) {
            Log("ignoring the unreadable record " + entry.path().string());
            continue;
        }
        ResetStatus(*service);
        services[service->name] = std::move(service);
    }
    return services;
}

bool SaveRecord(const std::string& folder, const Service& service) {
    const std::string path = folder + "/" + service.name;
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "display=" << service.displayName << "\ntype=" << service.type << "\nstart=" << service.startType
            << "\ncommand=" << service.binaryPath << "\nerror=" << service.errorControl
            << "\ndepends=" << JoinDependencies(service.dependencies) << "\n";
        out.flush();
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

void RemoveRecord(const std::string& folder, const std::string& name) { std::remove((folder + "/" + name).c_str()); }

}  // namespace qvsky::service_manager
