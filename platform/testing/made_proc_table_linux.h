// Test-only, Linux: a process table of the test's making for the process and job facilities, holding
// the stat lines of real processes the test names (copied as they are when it names them, a process
// group rewritten where it asks) and a boot record whose boot time and boot id the test chooses; the
// facilities read it while this object lives, and so does a fork made meanwhile (a job's keeper).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/proc_stat_linux.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform::test {

class MadeProcTable {
public:
    MadeProcTable() {
        std::filesystem::create_directories(Root() / "sys" / "kernel" / "random");
        SetProcTableRoot(folder_.Utf8());
    }
    explicit MadeProcTable(uint32_t processId) : MadeProcTable() { Copy(processId); }
    ~MadeProcTable() { SetProcTableRoot(""); }
    MadeProcTable(const MadeProcTable&) = delete;
    MadeProcTable& operator=(const MadeProcTable&) = delete;

    // Copies the process's stat line as it is now, with `group` as its process group when given; a
    // process that is gone leaves the table.
    void Copy(uint32_t processId, std::optional<int32_t> group = std::nullopt) {
        const std::filesystem::path process = Root() / std::to_string(processId);
        // Read and written, not copied: the kernel reports a size of 0 for the files of /proc.
        std::ifstream stat("/proc/" + std::to_string(processId) + "/stat", std::ios::binary);
        std::ostringstream read;
        read << stat.rdbuf();
        std::string line = read.str();
        if (line.empty()) {
            std::filesystem::remove_all(process);
            return;
        }
        if (group) {
            const std::vector<std::string_view> fields = StatFieldsAfterName(line);
            const size_t at = static_cast<size_t>(fields.at(2).data() - line.data());
            line.replace(at, fields.at(2).size(), std::to_string(*group));
        }
        std::filesystem::create_directories(process);
        std::ofstream(process / "stat", std::ios::binary | std::ios::trunc) << line;
    }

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
