// Test-only, Linux: a process table of the test's making for the process facility, holding one real
// process's stat line and a boot record whose boot time and boot id the test chooses; the facility
// reads it while this object lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process/proc_stat_linux.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform::test {

class MadeProcTable {
public:
    explicit MadeProcTable(uint32_t processId) {
        const std::filesystem::path process = Root() / std::to_string(processId);
        std::filesystem::create_directories(process);
        // Read and written, not copied: the kernel reports a size of 0 for the files of /proc.
        std::ifstream stat("/proc/" + std::to_string(processId) + "/stat", std::ios::binary);
        std::ofstream(process / "stat", std::ios::binary) << stat.rdbuf();
        std::filesystem::create_directories(Root() / "sys" / "kernel" / "random");
        SetProcTableRoot(folder_.Utf8());
    }
    ~MadeProcTable() { SetProcTableRoot(""); }
    MadeProcTable(const MadeProcTable&) = delete;
    MadeProcTable& operator=(const MadeProcTable&) = delete;

    // The boot as the system's record gives it: the boot time in Unix seconds (which the kernel
    // moves when the wall clock is set) and the boot's id.
    void SetBoot(uint64_t bootTime, const std::string& bootId) {
        std::ofstream(Root() / "stat", std::ios::trunc)
            << "cpu  1 2 3 4 5 6 7 0 0 0\nintr 0\nctxt 0\nbtime " << bootTime << "\nprocesses 1\n";
        std::ofstream(Root() / "sys" / "kernel" / "random" / "boot_id", std::ios::trunc) << bootId << "\n";
    }

private:
    std::filesystem::path Root() const { return PathFromUtf8(folder_.Utf8()); }

    TempFolder folder_;
};

}  // namespace qvsky::platform::test
