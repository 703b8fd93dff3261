/*
 * Carries out one setup run's steps in a fixed order. SetupRun holds the install directory, its
 * own program path, and the payload and plan by reference. At each step's start, Run applies the
 * plan's directives for that step, then performs the step. Read-states records whether the agent
 * and driver services were running; those two flags feed the arm and stop-service steps. A failure
 * at read-states or arm ends the run with kErrorInstallFailure directly, while a later failure
 * first asks the recovery program to roll back. The temporary folder made by the arm step is
 * removed when the run object is destroyed.
 */
#include "tools/test_setup/setup_steps.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/console/console.h"
#include "platform/file_tree/file_tree.h"
#include "platform/handles/handles.h"
#include "platform/process/process.h"
#include "platform/program_names/program_names.h"
#include "platform/service_host/service_host.h"
#include "platform/testing/test_support.h"
#include "platform/win_error.h"
#include "service/common/service_names.h"
#include "service/update/update_paths.h"
#include "service/update/update_service_control.h"

namespace qvsky::test_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::test::PathFromUtf8;
using platform::test::Utf8FromPath;

// ReadStates waits at most a minute for both services to leave a pending state, querying every
// quarter second, about 240 times.
constexpr std::chrono::milliseconds kPendingPatience = 60s;
constexpr std::chrono::milliseconds kPendingPoll = 250ms;
// Put writes to the target plus this suffix first, so a partly written file never carries the
// target's name.
constexpr std::string_view kNewFileSuffix = ".qvsky-setup-new";

// Lines look like "test setup: read-states" or, with text, "test setup: read-states: failed by
// plan", which is what the tests search for.
void Say(std::string_view step, std::string_view text = {}) {
    std::string line = "test setup: ";
    line += step;
    if (!text.empty()) {
        line += ": ";
        line += text;
    }
    platform::WriteStandardErrorLine(line);
}

// Only start-pending and stop-pending count; any other state ends ReadStates' wait and is
// recorded.
bool IsPending(uint32_t state) {
    return state == platform::kServiceStartPending || state == platform::kServiceStopPending;
}

// Runs `program` with `arguments` and answers its exit code; 1067 when it cannot be started or
// waited for.
uint32_t RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
    const platform::NativeHandle process = platform::StartProcess(program, arguments);
    // Not starting and not being waited for give the same code, so the caller sees a nonzero
    // failure either way.
    if (!platform::IsUsableHandle(process)) return platform::kErrorProcessAborted;
    // No timeout: a program that never ends holds the setup run at this step.
    const std::optional<uint32_t> code = platform::WaitForProcessExit(process, platform::kInfiniteWait);
    platform::CloseNativeHandle(process);
    return code.value_or(platform::kErrorProcessAborted);
}

class SetupRun {
public:
    // Payload and plan are held by reference, so they must outlive the run; RunSetup's caller
    // keeps them for the call.
    SetupRun(const std::string& installDirectory, const std::string& ownProgram, const Payload& payload,
             const Plan& plan)
        : install_(installDirectory), ownProgram_(ownProgram), payload_(payload), plan_(plan) {}

    // tempFolder_ is set only once the arm step has created the folder, so a run failing earlier
    // removes nothing.
    ~SetupRun() {
        if (!tempFolder_.empty()) platform::RemoveFolderTree(tempFolder_);
    }

    // Not copyable: a copy would remove the same temporary folder a second time.
    SetupRun(const SetupRun&) = delete;
    SetupRun& operator=(const SetupRun&) = delete;

    uint32_t Run() {
        for (const Step step : {Step::ReadStates, Step::Arm, Step::StopService, Step::ReplaceFiles,
                                Step::ValidateDriver, Step::StartService, Step::Validate}) {
            Say(StepName(step));
            bool failByPlan = false;
            std::optional<uint32_t> exitCode;
            ApplyPlan(step, failByPlan, exitCode);
            // An exit directive ends the run at once with its code, before the step acts and
            // without a rollback, even after the arm.
            if (exitCode) {
                Say(StepName(step), "exit " + std::to_string(*exitCode) + " by plan");
                return *exitCode;
            }
            // A fail directive skips the step's work and counts as kErrorInstallFailure; after a
            // hang directive, control never gets here.
            const uint32_t result = failByPlan ? platform::kErrorInstallFailure : Perform(step);
            Say(StepName(step), failByPlan ? "failed by plan" : std::to_string(result));
            if (result == 0) continue;
            // Failures at read-states and arm end without a rollback; from stop-service on, the
            // recovery program's rollback result is only reported, and the run still ends with
            // kErrorInstallFailure.
            if (step == Step::ReadStates || step == Step::Arm) return platform::kErrorInstallFailure;
            Say("rollback");
            Say("rollback", std::to_string(RunRecoveryProgram("--rollback-update-transaction")));
            return platform::kErrorInstallFailure;
        }
        return 0;
    }

private:
    // The plan's directives for `step`, in their order, at the step's start.
    void ApplyPlan(Step step, bool& failByPlan, std::optional<uint32_t>& exitCode) {
        // Directives for the step apply in plan order: "linger X" then "exit X 0" starts the child
        // before exiting, while an exit stops any later directive for the step, such as a fail.
        for (const Directive& directive : plan_) {
            if (directive.step != step) continue;
            switch (directive.kind) {
                case DirectiveKind::Fail:
                    failByPlan = true;
                    break;
                case DirectiveKind::Hang:
                    Say(StepName(step), "hanging by plan");
                    // Never returns, so a hang is the last directive that acts.
                    SleepFarLonger();
                    break;
                case DirectiveKind::Exit:
                    exitCode = directive.code;
                    return;
                case DirectiveKind::Linger:
                    Linger(step);
                    break;
            }
        }
    }

    void Linger(Step step) {
        // The child is this same program with --linger; its handle is closed without waiting, so
        // it keeps running after the setup ends.
        const platform::NativeHandle child = platform::StartProcess(ownProgram_, {"--linger"});
        if (!platform::IsUsableHandle(child)) {
            Say(StepName(step), "lingering child not started");
            return;
        }
        Say(StepName(step), "lingering child " + std::to_string(platform::ProcessIdOf(child)));
        platform::CloseNativeHandle(child);
    }

    uint32_t Perform(Step step) {
        switch (step) {
            case Step::ReadStates:
                return ReadStates();
            case Step::Arm:
                return Arm();
            case Step::StopService:
                // A service found not running is left as it is.
                if (!serviceWasRunning_) return 0;
                return service::StopServiceProgram();
            case Step::ReplaceFiles:
                return ReplaceFiles();
            case Step::ValidateDriver:
                return RunRecoveryProgram("--validate-update-driver");
            case Step::StartService:
                // The agent service is started whatever state read-states found.
                return service::StartServiceAndWait(service::kAgentServiceName);
            case Step::Validate:
                return RunRecoveryProgram("--validate-update-transaction");
        }
        // Reached only for a Step value outside the enum.
        return platform::kErrorInvalidParameter;
    }

    uint32_t ReadStates() {
        platform::IClock& clock = platform::SystemClock();
        // The monotonic clock keeps wall-clock changes from shortening or lengthening the wait.
        const std::chrono::milliseconds deadline = clock.Monotonic() + kPendingPatience;
        while (true) {
            uint32_t serviceState = 0;
            uint32_t driverState = 0;
            // Either query failing ends the step at once without waiting; when no service manager
            // answers, this is the first step's failure.
            if (!service::QueryServiceState(service::kAgentServiceName, serviceState) ||
                !service::QueryServiceState(service::kDriverServiceName, driverState)) {
                Say("read-states", "a service cannot be queried");
                return platform::kErrorInstallFailure;
            }
            if (!IsPending(serviceState) && !IsPending(driverState)) {
                // Only kServiceRunning counts; any other settled state is recorded as not running.
                serviceWasRunning_ = serviceState == platform::kServiceRunning;
                driverWasRunning_ = driverState == platform::kServiceRunning;
                // Reports each service's name with 1 or 0, for example "NAME 1, NAME 0".
                Say("read-states", std::string(service::kAgentServiceName) + " " + (serviceWasRunning_ ? "1" : "0") +
                                       ", " + service::kDriverServiceName + " " + (driverWasRunning_ ? "1" : "0"));
                return 0;
            }
            if (clock.Monotonic() >= deadline) {
                Say("read-states", "a service stays pending");
                return platform::kErrorInstallFailure;
            }
            clock.SleepFor(kPendingPoll);
        }
    }

    // The carried service program, written to a fresh folder of root's alone outside the install
    // directory, arms the transaction with the states as found.
    uint32_t Arm() {
        const PayloadEntry* program = nullptr;
        for (const PayloadEntry& entry : payload_.entries) {
            // With several put entries for the service program file, the last one wins; delete
            // entries for it are not considered.
            if (entry.kind == EntryKind::Put && entry.path == platform::kServiceProgramFileName) program = &entry;
        }
        if (program == nullptr) return platform::kErrorFileNotFound;
        // The name joins this process id and the monotonic count, so each run gets its own folder
        // name.
        const fs::path folder =
            fs::temp_directory_path() / ("qvsky-setup-" + std::to_string(platform::CurrentProcessId()) + "-" +
                                         std::to_string(platform::SystemClock().Monotonic().count()));
        std::error_code error;
        // An existing folder, or a failure to check, is refused rather than reused.
        if (fs::exists(folder, error) || error) return platform::kErrorAlreadyExists;
        const std::string folderPath = Utf8FromPath(folder);
        if (const uint32_t created = platform::CreateFolderWithParents(folderPath, platform::FolderAccess::OwnerOnly);
            created != 0) {
            return created;
        }
        // Recorded right after creation, so the destructor removes the folder on any later
        // failure.
        tempFolder_ = folderPath;
        const fs::path programPath = folder / PathFromUtf8(platform::kServiceProgramFileName);
        {
            // The inner scope closes the stream before the permissions change and the program
            // runs.
            std::ofstream out(programPath, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(program->content.data()),
                      static_cast<std::streamsize>(program->content.size()));
            if (!out.flush()) return platform::kErrorWriteFault;
        }
        // Replaces all permission bits with owner read, write and execute, so only the owner can
        // run or change the copy.
        fs::permissions(programPath, fs::perms::owner_all, fs::perm_options::replace, error);
        if (error) return platform::kErrorAccessDenied;
        // The install directory is passed inside double quotes, followed by the two recorded
        // states as "1" or "0"; the program's exit code becomes the arm step's result.
        return RunProgram(Utf8FromPath(programPath), {"--arm-update-transaction", "\"" + install_ + "\"",
                                                      serviceWasRunning_ ? "1" : "0", driverWasRunning_ ? "1" : "0"});
    }

    uint32_t ReplaceFiles() {
        for (const PayloadEntry& entry : payload_.entries) {
            // Entries apply in payload order, and the first failure stops the rest, leaving the
            // entries before it applied.
            const uint32_t result = entry.kind == EntryKind::Put ? Put(entry) : Delete(entry);
            if (result != 0) {
                Say("replace-files", entry.path + ": " + std::to_string(result));
                return result;
            }
        }
        return 0;
    }

    std::string Target(const PayloadEntry& entry) const {
        // make_preferred converts the separators to the platform's own.
        return Utf8FromPath((PathFromUtf8(install_) / PathFromUtf8(entry.path)).make_preferred());
    }

    // Written beside the old file, flushed, then renamed over it.
    uint32_t Put(const PayloadEntry& entry) {
        const std::string target = Target(entry);
        const std::string parent = Utf8FromPath(PathFromUtf8(target).parent_path());
        // Missing parent folders are created first, so an entry like added/deep/added.dat can land
        // in a new folder.
        if (const uint32_t created = platform::CreateFolderWithParents(parent); created != 0) return created;
        const std::string fresh = target + std::string(kNewFileSuffix);
        platform::WriteThroughFile file;
        const std::string_view content(reinterpret_cast<const char*>(entry.content.data()), entry.content.size());
        uint32_t result = file.Create(fresh);
        // Empty content skips Write, leaving the empty file Create made.
        if (result == 0 && !content.empty()) result = file.Write(content);
        if (result == 0) result = file.Flush();
        // Close runs even after a failure, and its error is kept only when nothing failed before
        // it.
        if (const uint32_t closed = file.Close(); result == 0) result = closed;
        // Execute bits are added on the fresh file before the rename, so the target never appears
        // without them.
        if (result == 0 && entry.executable) {
            std::error_code error;
            fs::permissions(PathFromUtf8(fresh), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add, error);
            if (error) result = platform::kErrorAccessDenied;
        }
        // Only a fully written, flushed and closed file is moved over the target.
        if (result == 0) result = platform::MoveFileWriteThrough(fresh, target);
        return result;
    }

    uint32_t Delete(const PayloadEntry& entry) {
        const uint32_t result = platform::RemoveFile(Target(entry));
        // A file already gone is what the update wants.
        return result == platform::kErrorFileNotFound || result == platform::kErrorPathNotFound ? 0 : result;
    }

    uint32_t RunRecoveryProgram(const std::string& option) {
        // The recovery program's path is derived from the install directory; it gets the option
        // and the install directory as its two arguments.
        return RunProgram(service::RecoveryProgramPath(install_), {option, install_});
    }

    const std::string install_;
    const std::string ownProgram_;
    const Payload& payload_;
    const Plan& plan_;
    std::string tempFolder_;
    bool serviceWasRunning_ = false;
    bool driverWasRunning_ = false;
};

}  // namespace

uint32_t RunSetup(const std::string& installDirectory, const std::string& ownProgram, const Payload& payload,
                  const Plan& plan) {
    // A fresh SetupRun per call; its temporary folder is removed when it leaves scope at the
    // return.
    SetupRun run(installDirectory, ownProgram, payload, plan);
    return run.Run();
}

// Sleeps in 24-hour slices forever; only ending the process from outside stops it.
void SleepFarLonger() {
    while (true) platform::SystemClock().SleepFor(std::chrono::hours(24));
}

}  // namespace qvsky::test_setup
