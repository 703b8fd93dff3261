#include "tools/update_crash_tables/crash_case.h"

#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/process/process.h"
#include "platform/program_names/program_names.h"
#include "platform/registry/registry.h"
#include "platform/scheduled_tasks/task_store_linux.h"
#include "platform/service_control/service_control.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/power_cut_processes.h"
#include "platform/testing/test_support.h"
#include "service/common/service_names.h"
#include "service/trust/testing/signed_programs.h"
#include "service/update/recovery_task.h"
#include "service/update/service_update_configuration.h"
#include "service/update/update_paths.h"
#include "service/update/update_service_control.h"
#include "service/update/update_transaction_store.h"

namespace qvsky::crash_tables {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::test::JournalStop;
using platform::test::OwnedHandle;
using platform::test::PathFromUtf8;

// Nothing answers here: the test cloud listens on 127.0.0.1 only.
constexpr char kClosedCloudHost[] = "127.0.0.2";
// Covers the whole update, from the monitor's start until it exits or the journal marks the power
// cut.
constexpr auto kUpdatePatience = 240s;
// Applies to each separate wait for a recovery run to end, so a case with three task runs may wait
// up to four times this.
constexpr auto kRecoveryPatience = 120s;

// Creates the parent folders, replaces any existing file, then sets its permissions; the
// filesystem calls throw on failure since no error_code is passed.
void WriteFile(const std::string& path, const std::string& bytes, fs::perms permissions) {
    fs::create_directories(PathFromUtf8(path).parent_path());
    std::ofstream(PathFromUtf8(path), std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(PathFromUtf8(path), permissions);
}

// rwxr-xr-x for programs; data files get rw-r--r--.
constexpr fs::perms kProgramPermissions = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms kDataPermissions =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// Polls every 20 ms. The condition is tried before the deadline is checked, so it runs at least
// once even with zero patience, and false comes back only after a failed try past the deadline.
bool AwaitCondition(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One case's run: its folders, the manager and monitor processes and the failures so far. The
// destructor cleans up however far the steps got.
class CaseRun {
public:
    // The runtime folder gets a unique name under the system's temporary folder, so cases never
    // share one; the journal lies in the work folder.
    CaseRun(const CrashCase& crashCase, const std::string& work, const std::string& programs,
            const std::string& manager)
        : case_(crashCase),
          work_(work),
          programs_(programs),
          managerProgram_(manager),
          install_(work + "/install"),
          journal_(JournalPath(work)),
          run_(platform::test::Utf8FromPath(fs::temp_directory_path() / platform::test::UniqueName("qvsky-crash"))) {}

    // Processes end before the handles drop, so no monitor, setup program or recovery from this
    // case runs on into the next. Failing to remove the runtime folder is ignored.
    ~CaseRun() {
        // Whatever still runs of the update ends with the case.
        platform::test::EndProcessesBelow(platform::CurrentProcessId());
        monitor_.reset();
        manager_.reset();
        std::error_code ignored;
        fs::remove_all(PathFromUtf8(run_), ignored);
    }

    // Steps short-circuit: Check runs only when preparation, update and recovery all succeeded. An
    // empty result means the case passed.
    std::vector<std::string> Run() {
        if (Prepare() && RunUpdate() && Recover()) Check();
        Say("checked");
        return failures_;
    }

private:
    // The case's steps with their time, on standard error: shown with a failed case.
    void Say(const char* step) const {
        // Milliseconds since the CaseRun was built, printed as, e.g., "crash case: 1234 ms:
        // installed".
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
        std::fprintf(stderr, "crash case: %lld ms: %s\n", static_cast<long long>(elapsed.count()), step);
    }

    // Records the text and returns false, so a step can end itself with return Fail(...).
    bool Fail(const std::string& text) {
        failures_.push_back(text);
        return false;
    }

    bool Prepare() {
        std::error_code error;
        // The old work folder is removed first; its error, as when the folder does not exist yet,
        // is dropped.
        fs::remove_all(PathFromUtf8(work_), error);
        error.clear();
        // The runtime folder in the system's temporary folder, where socket paths stay short.
        for (const std::string& folder :
             {work_, install_, work_ + "/state", run_, work_ + "/system", work_ + "/journal"}) {
            // Each folder is private to its owner (rwx------).
            fs::create_directories(PathFromUtf8(folder));
            fs::permissions(PathFromUtf8(folder), fs::perms::owner_all);
        }
        // The code-signing trust of the test run's state folder.
        const char* testState = std::getenv("QVSKY_STATE_DIR");
        // Read before the line below replaces it with the case's own state folder for everything
        // started later.
        if (testState == nullptr) return Fail("no test state folder (QVSKY_STATE_DIR) with the code-signing trust");
        if (!service::test::CopyCodeSigningTrust(testState, work_ + "/state")) {
            return Fail("cannot copy the test state folder's code-signing trust");
        }
        // The setup program unpacks what it carries below the temporary folder; a crash or a power
        // cut leaves that behind, in the case's folder.
        fs::create_directories(PathFromUtf8(work_ + "/tmp"));
        fs::permissions(PathFromUtf8(work_ + "/tmp"), fs::perms::owner_all);
        setenv("TMPDIR", (work_ + "/tmp").c_str(), 1);
        setenv("QVSKY_RUNTIME_DIR", run_.c_str(), 1);
        setenv("QVSKY_STATE_DIR", (work_ + "/state").c_str(), 1);
        setenv("QVSKY_CLOUD_HOST", kClosedCloudHost, 1);
        // A journal setting left over from a former case would record the preparation; it is set
        // only around the monitor's start.
        unsetenv("QVSKY_FILE_JOURNAL");

        for (const auto& [path, content] : OldInstallation(programs_)) {
            // Files that begin with the ELF magic get program permissions, all others data
            // permissions.
            const bool program = content.rfind(
                                     "\x7f"
                                     "ELF",
                                     0) == 0;
            WriteFile(install_ + "/" + path, content, program ? kProgramPermissions : kDataPermissions);
        }
        // The driver image lies outside the installation, in the case's system folder, so it is
        // not part of the installed set Check compares.
        driverImage_ = work_ + "/system/QVWarden64";
        WriteFile(driverImage_, ReadFileBytes(programs_ + "/" + kDriverImageFile), kProgramPermissions);

        Say("installed");
        manager_ = std::make_unique<platform::ServiceManagerProcess>(managerProgram_);
        if (!manager_->Running()) return Fail("the stand-in manager did not come up");
        platform::IServiceControl& control = platform::SystemServiceControl();
        platform::ScopedServiceControlHandle manager(control);
        if (control.OpenManager(platform::kScManagerAllAccess, manager.Out()) != 0) return Fail("no manager");
        platform::ScopedServiceControlHandle driver(control);
        platform::ScopedServiceControlHandle agent(control);
        // The driver registers as an auto-start kernel driver and the service as an auto-start
        // own-process service running the installed program. Either failure ends the case.
        if (control.Create(manager.Get(), service::kDriverServiceName, service::kDriverServiceName,
                           platform::kServiceAllAccess, platform::kServiceKernelDriver, platform::kServiceAutoStart,
                           driverImage_, driver.Out()) != 0 ||
            control.Create(manager.Get(), service::kAgentServiceName, service::kAgentServiceName,
                           platform::kServiceAllAccess, platform::kServiceWin32OwnProcess, platform::kServiceAutoStart,
                           InstalledProgram(), agent.Out()) != 0) {
            return Fail("cannot register the services");
        }
        // The false here matches the AgentServiceFailureActions(false) that
        // CheckNormalConfiguration expects, so the case starts from the configuration it must end
        // with.
        if (!service::ConfigureServiceForUpdate(control, platform::SystemRegistry(), install_, false)) {
            return Fail("cannot give the service its normal configuration");
        }
        // The services as the hand-off leaves them at the arm: the driver and the service run (the
        // setup program stops the service after the arm). The service's own files, the log and the
        // cache, are left out of every walk.
        for (const char* name : {service::kDriverServiceName, service::kAgentServiceName}) {
            // A nonzero result is the start's failure code, reported in the failure text.
            if (const uint32_t started = service::StartServiceAndWait(name); started != 0) {
                return Fail(std::string(name) + " did not start: " + std::to_string(started));
            }
        }
        Say("driver and service started");
        // A failed start or no exit within 60 s leaves code empty. That compares unequal to 0 and
        // fails like a nonzero code, printed as 4294967295.
        const OwnedHandle dormant(
            platform::StartProcess(InstalledProgram(), {"--ensure-dormant-update-recovery", install_}));
        const std::optional<uint32_t> code =
            dormant ? platform::WaitForProcessExit(dormant.get(), 60000) : std::nullopt;
        if (code != 0u) return Fail("the ensure-dormant mode answered " + std::to_string(code.value_or(0xFFFFFFFF)));
        return true;
    }

    // Also the path the dormant task's single action must name.
    std::string InstalledProgram() const { return install_ + "/" + platform::kServiceProgramFileName; }

    bool RunUpdate() {
        // Staged by the update manager, handed to a monitor copy of the installed program.
        const std::string setup = install_ + "/" + platform::kSetupProgramFileName;
        WriteFile(setup, ReadFileBytes(ReleaseFile(programs_, case_.update)), kProgramPermissions);
        // The monitor copy's name carries this process's id and a monotonic clock count, so copies
        // from successive cases differ.
        const std::string monitor =
            install_ + "/updates/QVSkyUpdateMonitor-" + std::to_string(platform::CurrentProcessId()) + "-" +
            std::to_string(platform::SystemClock().Monotonic().count()) + platform::kProgramFileExtension;
        WriteFile(monitor, ReadFileBytes(InstalledProgram()), kProgramPermissions);
        Say("recovery task dormant, update staged");
        // The journal settings exist only while the monitor starts and are cleared right after, so
        // processes started later from here carry none. A stop at change 42 reads "crash:42" for a
        // crash and "power:42" otherwise.
        setenv("QVSKY_FILE_JOURNAL", journal_.c_str(), 1);
        setenv("QVSKY_FILE_JOURNAL_FOLDER", install_.c_str(), 1);
        if (case_.stop == JournalStop::None) {
            unsetenv("QVSKY_FILE_JOURNAL_STOP");
        } else {
            const std::string stop =
                std::string(case_.stop == JournalStop::Crash ? "crash:" : "power:") + std::to_string(case_.change);
            setenv("QVSKY_FILE_JOURNAL_STOP", stop.c_str(), 1);
        }
        Say("monitor starts");
        monitor_.reset(platform::StartProcess(monitor, {"--monitor-update-file", setup}));
        unsetenv("QVSKY_FILE_JOURNAL");
        unsetenv("QVSKY_FILE_JOURNAL_FOLDER");
        unsetenv("QVSKY_FILE_JOURNAL_STOP");
        if (!monitor_) return Fail("the monitor copy did not start");

        std::optional<uint32_t> monitorCode;
        // Each try checks the monitor without waiting. With a power-cut stop, the journal's mark
        // also ends the wait while the monitor may still be running.
        const bool ended = AwaitCondition(
            [&] {
                monitorCode = platform::WaitForProcessExit(monitor_.get(), 0);
                return monitorCode.has_value() ||
                       (case_.stop == JournalStop::PowerCut && platform::test::JournalPowerCutMarked(journal_));
            },
            kUpdatePatience);
        Say("update ended");
        // Past kUpdatePatience with neither an exit nor a mark, the case fails before any
        // recovery.
        if (!ended) return Fail("the update did not end");
        // No exit code after a successful wait means the power-cut mark ended it.
        if (!monitorCode) return PowerCut();
        // Crash and power-cut runs accept any exit code.
        if (case_.stop == JournalStop::None) {
            // A Unix parent sees the low 8 bits of the exit code.
            const uint32_t expected = case_.update == Update::Good ? 0u : 1603u;
            if ((*monitorCode & 0xFF) != (expected & 0xFF)) {
                return Fail("the monitor ended with " + std::to_string(*monitorCode) + " instead of " +
                            std::to_string(expected));
            }
        }
        return true;
    }

    // Every process of the machine ends at the cut; the disk is as the cut left it; the machine starts.
    bool PowerCut() {
        // Everything under this process ends at once, as at the cut. The monitor gets up to 10 s
        // to be reaped before its handle drops.
        platform::test::EndProcessesBelow(platform::CurrentProcessId());
        platform::WaitForProcessExit(monitor_.get(), 10000);
        monitor_.reset();
        manager_.reset();
        // The installation is rebuilt from the journal as the cut left it.
        if (!platform::test::RebuildAfterPowerCut(journal_, install_)) return Fail("cannot rebuild the disk");
        std::error_code error;
        // The runtime folder is emptied but kept, since QVSKY_RUNTIME_DIR still names it; errors
        // are ignored.
        for (const auto& entry : fs::directory_iterator(PathFromUtf8(run_), error)) {
            fs::remove_all(entry.path(), error);
        }
        Say("disk rebuilt after the power cut");
        manager_ = std::make_unique<platform::ServiceManagerProcess>(managerProgram_, "boot");
        if (!manager_->Running()) return Fail("the stand-in manager did not start at boot");
        return true;
    }

    // True while any process's image is the recovery program. A failed process listing also counts
    // as running, so callers keep waiting rather than pass early.
    bool RecoveryRuns() const {
        const std::string recovery = service::RecoveryProgramPath(install_);
        std::vector<platform::ProcessEntry> processes;
        if (platform::ListProcesses(processes) != 0) return true;
        for (const platform::ProcessEntry& process : processes) {
            if (platform::ProcessImagePath(process.id) == recovery) return true;
        }
        return false;
    }

    // The armed task's run, as the system makes it (the boot's run first, when one began).
    bool Recover() {
        // When the update ended normally and nothing runs, this returns at once.
        if (!AwaitCondition([&] { return !RecoveryRuns(); }, kRecoveryPatience)) {
            return Fail("the recovery at boot did not end");
        }
        Say("recovery at boot ended");
        // A dormant task is disabled: the request changes nothing then. An armed task that did not
        // finish the transaction runs again, as its five-minute repetition makes it (a recovery at
        // the system's start can meet the service still starting).
        for (int run = 0; run < 3; ++run) {
            const OwnedHandle request(
                platform::StartProcess(managerProgram_, {"run-task", service::kRecoveryTaskName}));
            if (!request || !platform::WaitForProcessExit(request.get(), 60000)) {
                return Fail("cannot ask for the recovery task's run");
            }
            if (!AwaitCondition([&] { return !RecoveryRuns(); }, kRecoveryPatience)) {
                return Fail("the recovery did not end");
            }
            platform::StoredTask task;
            if (platform::LoadTask(service::kRecoveryTaskName, task) != 0 || !task.definition.enabled) break;
            Say("the armed task runs again");
        }
        Say("recovery ended");
        return true;
    }

    void Check() {
        service::UpdateTransactionRecord record;
        std::error_code error;
        // Existence is checked apart from reading, so an absent record and an unreadable one are
        // told apart.
        const bool recordExists = fs::exists(PathFromUtf8(service::TransactionRecordPath(install_)), error);
        const FileSet installed = InstalledSet(install_);
        const FileSet oldSet = OldInstalledSet(programs_);
        const FileSet newSet = NewInstalledSet(programs_);
        const char* expectedSet = "the old set";
        bool newExpected = false;
        // The expected set follows the record's phase. Committed expects the new set; absent,
        // Armed and RolledBack expect the old. An unreadable record or any other phase fails and
        // is still compared with the old set.
        if (recordExists) {
            if (!service::ReadUpdateTransaction(install_, record)) {
                Fail("the record is unreadable");
            } else if (record.phase == service::UpdateTransactionPhase::Committed) {
                newExpected = true;
                expectedSet = "the new set";
            } else if (record.phase == service::UpdateTransactionPhase::Armed) {
                // The machine stopped between the record and the armed task: nothing was replaced,
                // no recovery runs, and the next arm clears the record of its gone owner. The task
                // must then be dormant (checked below).
                Say("the record stays armed, its owner gone");
            } else if (record.phase != service::UpdateTransactionPhase::RolledBack) {
                Fail("the record is unfinished: phase " + std::to_string(static_cast<uint32_t>(record.phase)));
            }
        }
        // The message says which set the files match, or "a mix", and lists every installed path.
        if (installed != (newExpected ? newSet : oldSet)) {
            std::string text = std::string("the installed files are not ") + expectedSet + " (" +
                               (installed == oldSet   ? "they are the old set"
                                : installed == newSet ? "they are the new set"
                                                      : "a mix") +
                               "):";
            for (const auto& [path, content] : installed) text += " " + path;
            Fail(text);
        }
        // Only a run with no stop must leave a record; a crash or cut may come before it is
        // written.
        if (case_.stop == JournalStop::None && !recordExists) {
            Fail("the whole update left no record");
        }
        Say("files and record checked");
        // These run even after earlier failures, so one case reports all its mismatches.
        CheckDormantTask();
        CheckNormalConfiguration();
        Say("task and configuration checked");
        CheckServices();
    }

    void CheckDormantTask() {
        platform::StoredTask task;
        if (const uint32_t status = platform::LoadTask(service::kRecoveryTaskName, task); status != 0) {
            Fail("the recovery task cannot be read: " + std::to_string(status));
            return;
        }
        // Dormant means disabled, with no triggers and exactly one action that runs the installed
        // program.
        if (task.definition.enabled || !task.definition.triggers.empty() || task.definition.actions.size() != 1 ||
            task.definition.actions[0].path != InstalledProgram()) {
            Fail("the recovery task is not dormant");
        }
    }

    void CheckNormalConfiguration() {
        platform::IServiceControl& control = platform::SystemServiceControl();
        platform::ScopedServiceControlHandle manager(control);
        platform::ScopedServiceControlHandle agent(control);
        platform::ServiceConfig config;
        platform::ServiceFailureActions actions;
        bool onNonCrash = false;
        // Each query runs only if the one before succeeded; any failure ends this check with one
        // message.
        if (control.OpenManager(platform::kScManagerConnect, manager.Out()) != 0 ||
            control.Open(manager.Get(), service::kAgentServiceName, platform::kServiceAllAccess, agent.Out()) != 0 ||
            control.QueryConfig(agent.Get(), config) != 0 || control.QueryFailureActions(agent.Get(), actions) != 0 ||
            control.QueryFailureActionsOnNonCrash(agent.Get(), onNonCrash) != 0) {
            Fail("the service's configuration cannot be read");
            return;
        }
        // Normal means automatic start, the failure actions of AgentServiceFailureActions(false),
        // and the on-non-crash flag set.
        if (config.startType != platform::kServiceAutoStart || actions != service::AgentServiceFailureActions(false) ||
            !onNonCrash) {
            Fail("the service's configuration is not the normal one");
        }
    }

    uint32_t State(const char* name) {
        uint32_t state = 0;
        // A failed query gives 0 instead of ending the case, and the callers' waits try again.
        return service::QueryServiceState(name, state) ? state : 0;
    }

    void CheckServices() {
        // A start of the system starts its automatic services while the recovery runs.
        if (!AwaitCondition([&] { return State(service::kDriverServiceName) == platform::kServiceRunning; }, 60s)) {
            Fail("the driver service does not run");
        }
        // Nothing starts the service here: the monitor, the setup program or the recovery must have.
        if (!AwaitCondition([&] { return State(service::kAgentServiceName) == platform::kServiceRunning; }, 60s)) {
            Fail("the service does not run");
        }
    }

    CrashCase case_;
    std::string work_;
    std::string programs_;
    std::string managerProgram_;
    std::string install_;
    std::string journal_;
    std::string run_;
    std::string driverImage_;
    // Replaced on a power cut and reset in the destructor, after the processes have ended.
    std::unique_ptr<platform::ServiceManagerProcess> manager_;
    OwnedHandle monitor_;
    // The time base of Say, taken when the CaseRun is built.
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::vector<std::string> failures_;
};

}  // namespace

// The journal file in the journal folder that Prepare creates; work folder /w gives
// /w/journal/journal.
std::string JournalPath(const std::string& workFolder) { return workFolder + "/journal/journal"; }

std::vector<std::string> RunCrashCase(const CrashCase& crashCase, const std::string& workFolder,
                                      const std::string& programsFolder, const std::string& managerProgram) {
    // The temporary CaseRun is destroyed after Run's failures are returned. Its destructor ends
    // the case's processes and removes its runtime folder.
    return CaseRun(crashCase, workFolder, programsFolder, managerProgram).Run();
}

}  // namespace qvsky::crash_tables
