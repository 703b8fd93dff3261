// The service records as files, and the rules a record must meet.
#include "tools/service_manager/service_records.h"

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
        }
        if (!ValidName(service->name) || (service->type != kServiceKernelDriver &&
                                          service->type != kServiceWin32OwnProcess) ||
            !ValidStartType(service->type, service->startType) || service->binaryPath.empty()) {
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
            << "\ncommand=" << service.binaryPath << "\n";
        out.flush();
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

void RemoveRecord(const std::string& folder, const std::string& name) { std::remove((folder + "/" + name).c_str()); }

}  // namespace qvsky::service_manager
