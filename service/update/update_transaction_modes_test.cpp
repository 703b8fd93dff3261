// The update transaction's modes over a real installation in a temporary folder (the snapshot, the
// rollback and the record are real files) and a fake machine (services, recovery task, service
// configuration, processes): the exit code of every path and what each leaves behind.
#include "service/update/update_transaction_modes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/clock/clock_fake.h"
#include "platform/file_protection/file_protection_fake.h"
#include "platform/file_tree/file_tree.h"
#include "platform/program_names/program_names.h"
#include "platform/testing/test_support.h"
#include "service/update/testing/install_tree.h"
#include "service/update/testing/update_operations_fake.h"
#include "service/update/transaction_files.h"
#include "service/update/update_paths.h"

namespace qvsky::service {
namespace {

namespace fs = std::filesystem;
using test::FakeUpdateOperations;
using test::InstallTree;
using Phase = UpdateTransactionPhase;

// Unix seconds of the fake clock. An arm at this time records started_at 1'700'000'000 and
// deadline_at 1'700'001'200, which is the start plus kUpdateTransactionDeadlineSeconds.
constexpr int64_t kNow = 1'700'000'000;
// The setup program, parent of the process the modes run in. Its creation time in the process
// table, 1000, is what a successful arm stores as owner_started_at_100ns.
constexpr uint32_t kOwner = 400;
// A second child of the owner, created at 1500, so the process table holds more than one child
// under the owner.
constexpr uint32_t kOwnerChild = 450;
// The process the modes run in: a child of the owner, created at 2000. The owner was created at
// 1000, no later than that, so the owner counts as its parent.
constexpr uint32_t kSelf = 500;
// A process whose parent is the first process, with no link to the owner. Recovery and rollback
// rows run as it to act as some process other than the setup program's child.
constexpr uint32_t kStranger = 600;
constexpr uint32_t kSubreaper = 300;  // an older process that adopts orphans below it
// The rig passes this as programVersion, so the arm records it as expected_version and the health
// wait is checked against it.
constexpr char kNewVersion[] = "4.0.7.0";

// Program file names relative to the installation root, as the rig's tree stores them.
const std::string kProgram(platform::kServiceProgramFileName);
const std::string kSetup(platform::kSetupProgramFileName);

// The fake signer: a program file is the product's when it begins with "signed ".
bool SignedByProduct(const platform::ProgramFile& program) {
    // Seven bytes, the length of "signed ". A file shorter than that, or one that cannot be read,
    // counts as unsigned.
    uint8_t head[7] = {};
    size_t read = 0;
    // The read must fill all seven bytes before the prefix is compared, so a short read fails
    // instead of matching a partial prefix.
    return program.ReadAt(0, head, sizeof head, read) && read == sizeof head &&
           std::string(reinterpret_cast<const char*>(head), read) == "signed ";
}

// Fails the `nth` new file, folder or copy (from 1) whose path or target holds `text`; every other
// change runs.
class PathFailure final : public platform::FileChangeObserver {
public:
    // Installs itself as the file change observer only for a non-empty text. A row with
    // failingPath "" therefore runs with no observer, and only its arrange step decides the
    // outcome.
    PathFailure(std::string text, int nth) : text_(std::move(text)), nth_(nth) {
        if (!text_.empty()) platform::SetFileChangeObserver(this);
    }
    ~PathFailure() override {
        // Detaches on destruction, so file changes made after the failing scope ends are never
        // failed.
        if (!text_.empty()) platform::SetFileChangeObserver(nullptr);
    }
    PathFailure(const PathFailure&) = delete;
    PathFailure& operator=(const PathFailure&) = delete;

    // Only creations count: a new file, a new folder or a copy. Deletions and other kinds pass
    // through without moving the counter. A match on either the source path or the target is
    // enough.
    uint32_t Before(const platform::FileChange& change) override {
        using Kind = platform::FileChangeKind;
        const bool creates =
            change.kind == Kind::Create || change.kind == Kind::CreateFolder || change.kind == Kind::Copy;
        const bool matches = creates && (change.path.find(text_) != std::string_view::npos ||
                                         change.target.find(text_) != std::string_view::npos);
        // seen_ is only incremented when the change matches, because && short-circuits. With nth
        // 2, the first matching creation runs, the second is denied, and every later one runs
        // because seen_ has passed nth_.
        return matches && ++seen_ == nth_ ? platform::kErrorAccessDenied : 0;
    }
    void After(const platform::FileChange&) override {}

private:
    std::string text_;
    int nth_;
    int seen_ = 0;
};

// An installation as the setup program finds it, the new service program the setup program arms
// with, and a machine where the setup program (the owner) started the process the modes run in.
class ModesRig {
public:
    // The rig's construction fixes the setting shared by every row: signer, installed files, the
    // new program and the process chain.
    ModesRig() {
        // The rig's signature check becomes the "signed " prefix test. A file's content therefore
        // decides whether it carries the product signature.
        tree.checks.trust.productSigner = SignedByProduct;
        // Four files installed before any arm. Of them, only the engine library reaches the
        // snapshot manifest, along with the service program once it exists. The log, the cache and
        // the staged setup program are left out.
        tree.Put("bin/engine.dll", "engine 1");
        tree.Put("qvskyapi.log", "service log");
        tree.Put("cache.bin", "policy cache");
        tree.Put(kSetup, "staged setup");
        // The new service program lives outside the installation, in the setup folder. It is the
        // program the arm runs as, and the arm copies it as the recovery program.
        newProgram = setupFolder.Utf8("new-service");
        std::ofstream(platform::test::PathFromUtf8(newProgram), std::ios::binary) << "signed service program 4.0.7.0";
        // Each id maps to {parent id, creation time}. The chain is first process, then kSubreaper,
        // then kOwner, then kSelf and kOwnerChild; kStranger hangs under the first process. Rows
        // change parent ids, times or liveness here to test owner detection.
        operations.processes = {{1, {0, 10}},
                                {kSubreaper, {1, 500}},
                                {kOwner, {kSubreaper, 1000}},
                                {kOwnerChild, {kOwner, 1500}},
                                {kSelf, {kOwner, 2000}},
                                {kStranger, {1, 2500}}};
        operations.self = kSelf;
        // The arm runs as the signed new program. Later modes must switch own to the recovery
        // program or to the installed program.
        own = newProgram;
        // Every mode gets the lock unless a prelude row replaces it with a failed one.
        lock.held = true;
    }

    // Builds a fresh set of modes over the rig's shared fake machine, protection and clock. The
    // lambdas capture this and read the rig's fields when called, so a change made between two
    // mode runs (own, self, lock) is seen by the next run.
    UpdateTransactionModes Modes() {
        UpdateModeEnvironment environment(operations, protection, clock);
        environment.isLocalSystem = [this] { return localSystem; };
        environment.isElevatedAdministrator = [this] { return elevatedAdministrator; };
        // Each call records the directory it locked, so a test can check that the lock was taken
        // once, and for the installation. The returned lock is rebuilt from held and error, and
        // the rig's own lock is left unchanged for the next mode.
        environment.acquireLock = [this](const std::string& installDirectory) {
            lockedDirectories.push_back(installDirectory);
            UpdateTransactionLock copy;
            copy.held = lock.held;
            copy.error = lock.error;
            return copy;
        };
        environment.ownProgramPath = [this] { return own; };
        environment.currentProcessId = [this] { return operations.self; };
        environment.listProcesses = [this](std::vector<platform::ProcessEntry>& list) {
            return operations.ListProcesses(list);
        };
        environment.programVersion = kNewVersion;
        // The checks carry the fake signer set above. The mode's own signature checks then agree
        // with the content of the files.
        environment.checks = tree.checks;
        return UpdateTransactionModes(std::move(environment));
    }

    std::string Install() const { return tree.Path(); }
    // The recovery program sits in the transaction directory. The arm copies the running program
    // there, and the validate, rollback and recover modes must run as it.
    std::string Recovery() const { return RecoveryProgramPath(tree.Path()); }

    // The flags must match the fake services' states, which count as running unless a row sets
    // them. A mismatch makes the arm answer 5023.
    uint32_t Arm(bool serviceWasRunning = true, bool driverWasRunning = true) {
        return Modes().ArmUpdateTransaction(Install(), serviceWasRunning, driverWasRunning);
    }

    // Armed by the owner with both services running, then the setup program changed the installation;
    // later modes run from the recovery program.
    void ArmAndUpdate() {
        // The record is now Installing and owned by kOwner. Files are captured after the arm, so
        // before holds exactly what a rollback must bring back.
        ASSERT_EQ(Arm(), 0u);
        before = tree.Files();
        // Simulates the update: the service program and the engine change, a library is added, the
        // cache is removed and the log grows. A rollback must undo the first three but leave the
        // log and the cache as they are.
        tree.Put(kProgram, "signed service program 4.0.7.0");
        tree.Put("bin/engine.dll", "engine 2");
        tree.Put("bin/added.dll", "added by the update");
        fs::remove(tree.Native("cache.bin"));
        tree.Put("qvskyapi.log", "service log, grown");
        // From here, modes run as the recovery program, which the prelude rows show is the only
        // program allowed for validate, rollback and recover.
        own = Recovery();
        // Dropping the arm's calls leaves only the calls of the mode under test for the checks.
        operations.calls.clear();
    }

    bool HasRecord() const { return fs::exists(platform::test::PathFromUtf8(TransactionRecordPath(Install()))); }
    bool HasTransactionDirectory() const {
        return fs::exists(platform::test::PathFromUtf8(TransactionDirectory(Install())));
    }
    // A record that cannot be read fails the current test but still returns a default record, so
    // the caller's later checks still run.
    UpdateTransactionRecord Record() const {
        UpdateTransactionRecord record;
        EXPECT_TRUE(ReadUpdateTransaction(Install(), record));
        return record;
    }
    // A record left by an earlier transaction, started a minute before kNow, so its deadline is
    // still ahead. Owner kOwner with time 1000 matches the live setup program. Any other id (77)
    // or time (999) names a process that is gone or has been reused.
    void WriteRecord(Phase phase, uint32_t ownerId, uint64_t ownerTime, bool service = true, bool driver = true) {
        fs::create_directories(platform::test::PathFromUtf8(TransactionDirectory(Install())));
        UpdateTransactionRecord record;
        record.phase = phase;
        record.owner_pid = ownerId;
        record.owner_started_at_100ns = ownerTime;
        record.started_at = kNow - 60;
        record.deadline_at = kNow - 60 + kUpdateTransactionDeadlineSeconds;
        record.expected_version = kNewVersion;
        record.protection_was_running = service;
        record.driver_was_running = driver;
        ASSERT_TRUE(WriteUpdateTransaction(Install(), record));
    }
    // True when the fake saw the call at any position, however many times.
    bool Called(const std::string& call) const {
        return std::find(operations.calls.begin(), operations.calls.end(), call) != operations.calls.end();
    }

    InstallTree tree;
    platform::test::TempFolder setupFolder;
    std::string newProgram;
    FakeUpdateOperations operations;
    platform::FakeFileProtection protection;
    platform::FakeClock clock{kNow};
    bool localSystem = true;
    bool elevatedAdministrator = false;
    UpdateTransactionLock lock;
    // A prelude row that is refused before the lock leaves this empty. A refusal after the lock
    // still leaves exactly one entry.
    std::vector<std::string> lockedDirectories;  // what each mode took the lock for
    // What ownProgramPath answers: the program the modes believe they run as.
    std::string own;
    // The installation's files right after a successful ArmAndUpdate arm, before the simulated
    // update changed them.
    std::map<std::string, std::string> before;
    // What changes on the machine while the arm writes its snapshot manifest.
    std::function<void(ModesRig&)> whileArming;
};

// Runs the rig's `whileArming` at the first change of the snapshot manifest.
class WhileArming final : public platform::FileChangeObserver {
public:
    // Registers only when the rig has a whileArming change, so other rows keep whatever observer a
    // PathFailure installed.
    explicit WhileArming(ModesRig& rig) : rig_(rig) {
        if (rig_.whileArming) platform::SetFileChangeObserver(this);
    }
    ~WhileArming() override {
        if (rig_.whileArming) platform::SetFileChangeObserver(nullptr);
    }
    WhileArming(const WhileArming&) = delete;
    WhileArming& operator=(const WhileArming&) = delete;

    uint32_t Before(const platform::FileChange& change) override {
        // Fires once, at the first change whose path holds "snapshot.json". By then the arm has
        // already found its parent, so the change models the setup program ending in the middle of
        // the arm.
        if (!done_ && change.path.find("snapshot.json") != std::string_view::npos) {
            done_ = true;
            rig_.whileArming(rig_);
        }
        // Never fails the change; it only changes the machine around it.
        return 0;
    }
    void After(const platform::FileChange&) override {}

private:
    ModesRig& rig_;
    bool done_ = false;
};

// The UTF-8 full path of a file below the installation, in the form the modes get their arguments
// and own path.
std::string InstallPath(const ModesRig& rig, const std::string& relative) {
    return platform::test::Utf8FromPath(rig.tree.Native(relative));
}

// ---- The prelude and the checks of the running program, for every mode. -------------------------

enum class Mode { Arm, ValidateDriver, Validate, Rollback, Recover, EnsureDormant, Remove };

// Runs one mode on a fresh set of modes. The arm always passes both flags as running, which
// matches the fake's default service states.
uint32_t RunMode(ModesRig& rig, Mode mode, const std::string& argument) {
    UpdateTransactionModes modes = rig.Modes();
    switch (mode) {
        case Mode::Arm:
            return modes.ArmUpdateTransaction(argument, true, true);
        case Mode::ValidateDriver:
            return modes.ValidateUpdateDriver(argument);
        case Mode::Validate:
            return modes.ValidateUpdateTransaction(argument);
        case Mode::Rollback:
            return modes.RecoverUpdateTransaction(argument, true);
        case Mode::Recover:
            return modes.RecoverUpdateTransaction(argument, false);
        case Mode::EnsureDormant:
            return modes.EnsureDormantUpdateRecovery(argument);
        case Mode::Remove:
            return modes.RemoveUpdateRecovery(argument);
    }
    // Reached only by a value outside the enumeration.
    return 0;
}

struct PreludeCase {
    std::string name;
    std::function<void(ModesRig&)> arrange;
    std::function<std::string(const ModesRig&)> argument;  // none: the installation
    // The mode's expected answer: 0 only for the elevated administrator's arm row.
    uint32_t exitCode;
};

struct PreludeParam {
    Mode mode;
    std::string modeName;
    PreludeCase prelude;
};

// The program each mode is run with in a normal run.
void RunAsExpected(ModesRig& rig, Mode mode) {
    if (mode == Mode::EnsureDormant || mode == Mode::Remove) {
        rig.tree.Put(kProgram, "signed installed service program");
        rig.own = InstallPath(rig, kProgram);
    } else if (mode != Mode::Arm) {
        fs::create_directories(platform::test::PathFromUtf8(TransactionDirectory(rig.Install())));
        std::ofstream(platform::test::PathFromUtf8(rig.Recovery()), std::ios::binary) << "signed recovery program";
        rig.own = rig.Recovery();
    }
}

// Seven prelude cases across seven modes give 49 rows. Then come 8 program rows for the four
// transaction modes, 4 for the two task modes, and the administrator arm: 62 in all.
std::vector<PreludeParam> PreludeCases() {
    const std::vector<PreludeCase> cases = {
        {"NeitherSystemNorAdministrator", [](ModesRig& r) { r.localSystem = false; }, nullptr, 5},
        {"LockTimedOut",
         [](ModesRig& r) {
             // A lock that is not held carries its error as the mode's exit code: 170 here, 6 two
             // rows below.
             r.lock = {{}, false, 170};
         },
         nullptr, 170},
        {"LockFailedWithoutError",
         [](ModesRig& r) {
             // A failed lock with no error still answers a nonzero code, 31, so a failure never
             // reads as success.
             r.lock = {{}, false, 0};
         },
         nullptr, 31},
        {"LockFailedWithError",
         [](ModesRig& r) {
             r.lock = {{}, false, 6};
         },
         nullptr, 6},
        {"RelativeDirectory", [](ModesRig&) {}, [](const ModesRig&) { return std::string("relative"); }, 87},
        {"MissingDirectory", [](ModesRig&) {}, [](const ModesRig& r) { return r.Install() + "-missing"; }, 87},
        {"AFileForTheDirectory", [](ModesRig&) {}, [](const ModesRig& r) { return InstallPath(r, "cache.bin"); }, 87},
    };
    // Listed in the order of the Mode enumeration, because the loops below index this vector by
    // the enum's value.
    const std::vector<std::pair<Mode, std::string>> modes = {
        {Mode::Arm, "Arm"},           {Mode::ValidateDriver, "ValidateDriver"},
        {Mode::Validate, "Validate"}, {Mode::Rollback, "Rollback"},
        {Mode::Recover, "Recover"},   {Mode::EnsureDormant, "EnsureDormant"},
        {Mode::Remove, "Remove"}};
    std::vector<PreludeParam> params;
    for (const auto& [mode, name] : modes) {
        for (const PreludeCase& prelude : cases) params.push_back({mode, name, prelude});
    }
    // The checks of the running program.
    const auto runFrom = [](std::function<std::string(ModesRig&)> path) {
        return [path](ModesRig& r) { r.own = path(r); };
    };
    const auto installed = [](ModesRig& r) { return InstallPath(r, kProgram); };
    const auto recovery = [](ModesRig& r) { return r.Recovery(); };
    // The transaction modes refuse both the installed service program and the new program outside
    // the installation. Each refusal answers 87 after the lock has been taken.
    for (const Mode mode : {Mode::ValidateDriver, Mode::Validate, Mode::Rollback, Mode::Recover}) {
        const std::string name = modes[static_cast<size_t>(mode)].second;
        params.push_back({mode, name, {"FromTheInstalledProgram", runFrom(installed), nullptr, 87}});
        params.push_back(
            {mode, name, {"FromAnUnknownProgram", runFrom([](ModesRig& r) { return r.newProgram; }), nullptr, 87}});
    }
    // The task modes refuse the recovery program and an installed program without the signature
    // prefix, also with 87.
    for (const Mode mode : {Mode::EnsureDormant, Mode::Remove}) {
        const std::string name = modes[static_cast<size_t>(mode)].second;
        params.push_back({mode, name, {"FromTheRecoveryProgram", runFrom(recovery), nullptr, 87}});
        params.push_back({mode,
                          name,
                          {"FromAnUnsignedInstalledProgram",
                           [installed](ModesRig& r) {
                               r.tree.Put(kProgram, "service program 4.0.6.0");
                               r.own = installed(r);
                           },
                           nullptr, 87}});
    }
    // The only prelude row that succeeds: a caller that is not LocalSystem but is an elevated
    // administrator may still arm.
    params.push_back({Mode::Arm,
                      "Arm",
                      {"AnElevatedAdministrator",
                       [](ModesRig& r) {
                           r.localSystem = false;
                           r.elevatedAdministrator = true;
                       },
                       nullptr, 0}});
    return params;
}

// Gives gtest a readable value name instead of a byte dump of the parameter.
void PrintTo(const PreludeParam& param, std::ostream* out) { *out << param.modeName << " " << param.prelude.name; }

class PreludeTest : public testing::TestWithParam<PreludeParam> {};

TEST_P(PreludeTest, EndsBeforeTheModeChangesAnything) {
    const PreludeParam& param = GetParam();
    ModesRig rig;
    RunAsExpected(rig, param.mode);
    // Applied after RunAsExpected, so a row can override the program set there.
    param.prelude.arrange(rig);
    const std::string argument = param.prelude.argument ? param.prelude.argument(rig) : rig.Install();
    EXPECT_EQ(RunMode(rig, param.mode, argument), param.prelude.exitCode);
    // The lock lies in the installation: it is taken once the caller is let in and the argument names
    // an installation, before the running program is checked.
    const bool locks = param.prelude.exitCode != 5 && argument == rig.Install();
    EXPECT_EQ(rig.lockedDirectories.size(), locks ? 1u : 0u);
    if (param.prelude.exitCode != 0) {
        // The streamed front() runs only when the expectation fails, which means calls is not
        // empty then.
        EXPECT_TRUE(rig.operations.calls.empty()) << rig.operations.calls.front();
        // The fake's task starts out dormant, so a refused mode leaves it dormant.
        EXPECT_EQ(rig.operations.task, "dormant");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, PreludeTest, testing::ValuesIn(PreludeCases()),
                         [](const testing::TestParamInfo<PreludeParam>& param) {
                             return param.param.modeName + "_" + param.param.prelude.name;
                         });

// ---- Which running program may validate, roll back and recover. ---------------------------------

struct ProgramCase {
    std::string name;
    std::string relative;  // below the installation
    std::string content;
    bool trusted;
};

// Upper-cases byte by byte. The cast to unsigned char keeps std::toupper from seeing a negative
// value for bytes above 127.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Trusted: the signed recovery program in the transaction folder, and signed monitor copies that
// sit directly in updates and carry both number parts, in any letter case. A copy elsewhere, a
// copy without its numbers, another program name, or the installed service program is not trusted.
std::vector<ProgramCase> ProgramCases() {
    const std::string extension = platform::kProgramFileExtension;
    const std::string updates = "updates/";
    return {
        {"RecoveryProgram", "updates/transaction/" + std::string(platform::kRecoveryProgramFileName), "signed r", true},
        {"UnsignedRecoveryProgram", "updates/transaction/" + std::string(platform::kRecoveryProgramFileName),
         "recovery", false},
        {"MonitorCopy", updates + "QVSkyUpdateMonitor-12-345" + extension, "signed m", true},
        {"MonitorCopyInOtherCase", updates + "qvskyUPDATEmonitor-12-345" + Upper(extension), "signed m", true},
        {"MonitorCopyWithoutItsNumbers", updates + "QVSkyUpdateMonitor-" + extension, "signed m", false},
        {"UnsignedMonitorCopy", updates + "QVSkyUpdateMonitor-12-345" + extension, "monitor", false},
        {"MonitorCopyOutsideUpdates", "QVSkyUpdateMonitor-12-345" + extension, "signed m", false},
        {"MonitorCopyInASubfolderOfUpdates", updates + "deeper/QVSkyUpdateMonitor-12-345" + extension, "signed m",
         false},
        {"OtherProgramInUpdates", updates + "QVSkyHelper-12-345" + extension, "signed m", false},
        {"InstalledServiceProgram", kProgram, "signed service program", false},
    };
}

void PrintTo(const ProgramCase& param, std::ostream* out) { *out << param.name; }

class TrustedRecoveryProgramTest : public testing::TestWithParam<ProgramCase> {};

TEST_P(TrustedRecoveryProgramTest, AcceptsOnlyTheRecoveryProgramAndMonitorCopies) {
    ModesRig rig;
    rig.tree.Put(GetParam().relative, GetParam().content);
    // The running program is the file just placed, so only its location and its content decide the
    // answer.
    rig.own = platform::test::Utf8FromPath(rig.tree.Native(GetParam().relative));
    EXPECT_EQ(rig.Modes().IsTrustedRecoveryProgram(rig.Install()), GetParam().trusted);
}

// With no program path, neither the recovery check nor the installed-program check can pass.
TEST(TrustedRecoveryProgramTest, AnUnknownRunningProgramIsNotTrusted) {
    ModesRig rig;
    rig.own.clear();
    EXPECT_FALSE(rig.Modes().IsTrustedRecoveryProgram(rig.Install()));
    EXPECT_FALSE(rig.Modes().IsInstalledServiceProgramRunning(rig.Install()));
}

INSTANTIATE_TEST_SUITE_P(Programs, TrustedRecoveryProgramTest, testing::ValuesIn(ProgramCases()),
                         [](const testing::TestParamInfo<ProgramCase>& param) { return param.param.name; });

// ---- Arming. -------------------------------------------------------------------------------------

TEST(ArmUpdateTransactionTest, ArmsWithTheOwnerASnapshotTheArmedTaskAndTheUpdateForm) {
    ModesRig rig;
    // The driver is stopped and the arm passes driverWasRunning false to match. Only service
    // states equal to the flags let the arm go on.
    rig.operations.serviceStates["QVWarden"] = platform::kServiceStopped;
    const std::map<std::string, std::string> installed = rig.tree.Files();
    ASSERT_EQ(rig.Arm(true, false), 0u) << ::testing::PrintToString(rig.operations.calls);

    const UpdateTransactionRecord record = rig.Record();
    EXPECT_EQ(record.phase, Phase::Installing);
    EXPECT_EQ(record.owner_pid, kOwner);
    // The owner's creation time is read from the fake process table at the start of the arm.
    EXPECT_EQ(record.owner_started_at_100ns, 1000u);
    EXPECT_EQ(record.started_at, kNow);
    EXPECT_EQ(record.deadline_at, kNow + 1200);
    EXPECT_EQ(record.expected_version, kNewVersion);
    EXPECT_TRUE(record.protection_was_running);
    EXPECT_FALSE(record.driver_was_running);

    EXPECT_EQ(rig.operations.task, "armed");
    // The task is armed to run the recovery program in the transaction directory, not the program
    // that armed it.
    EXPECT_EQ(rig.operations.taskProgram, rig.Recovery());
    EXPECT_EQ(rig.operations.serviceForm, "update");
    // The file protection is applied to the transaction directory and to no other folder.
    EXPECT_EQ(rig.protection.FolderPaths(), std::vector<std::string>{TransactionDirectory(rig.Install())});
    // The recovery program is a byte copy of the arming program.
    EXPECT_EQ(InstallTree::Read(platform::test::PathFromUtf8(rig.Recovery())), "signed service program 4.0.7.0");
    std::vector<SnapshotEntry> entries;
    ASSERT_TRUE(ReadSnapshotManifest(rig.Install(), entries));
    std::vector<std::string> paths;
    for (const SnapshotEntry& entry : entries) paths.push_back(entry.path);
    // The manifest lists the service program first, then the engine library. The log, the cache
    // and the staged setup program are not snapshotted.
    EXPECT_EQ(paths, (std::vector<std::string>{kProgram, "bin/engine.dll"}));
    // The snapshot, record and recovery program all go into the transaction directory, which the
    // tree's file map does not show.
    EXPECT_EQ(rig.tree.Files(), installed) << "arming changes no installed file";
    // Task and configuration change only after the record is on disk.
    const std::vector<std::string> expected = {"QueryServiceState QVSkyAPI", "QueryServiceState QVWarden",
                                               "IsOwnerProcessAlive", "RegisterRecoveryTask armed",
                                               "ConfigureServiceForUpdate update"};
    // The exact order: both service states, then the owner check, then the task, then the update
    // form. A reordering that arms the task before the record is written fails this check.
    EXPECT_EQ(rig.operations.calls, expected);
}

struct PreviousCase {
    std::string name;
    std::function<void(ModesRig&)> arrange;
    // Passed as both arm flags, so the rows that stop both services arm with false.
    bool servicesRunning;  // the flags the setup program passes, matching the services
    uint32_t exitCode;
    std::vector<std::string> expectedCalls;  // in order, before the new arm's own
    bool oldDirectoryKept;
};

// A file put into the transaction directory of the earlier transaction. Its survival shows whether
// the new arm removed that directory.
const std::string kMarker = "old-marker";

void PutMarker(ModesRig& rig) {
    std::ofstream(platform::test::PathFromUtf8(JoinUpdatePath(TransactionDirectory(rig.Install()), kMarker)))
        << "from the previous transaction";
}

std::vector<PreviousCase> PreviousCases() {
    // Writes an earlier record and the marker, with the owner id and creation time the row
    // chooses.
    const auto record = [](Phase phase, uint32_t owner, uint64_t time, bool service = true, bool driver = true) {
        return [=](ModesRig& r) {
            r.WriteRecord(phase, owner, time, service, driver);
            PutMarker(r);
        };
    };
    // How a finished earlier transaction is retired: the task is made dormant, then the service
    // configuration goes back to normal.
    const std::vector<std::string> cleanup = {"EnsureDormantRecoveryTask", "ConfigureServiceForUpdate normal"};
    // An abandoned Armed record also starts the services it recorded as running: the driver first,
    // then the service.
    std::vector<std::string> restart = cleanup;
    restart.push_back("StartServiceAndWait QVWarden");
    restart.push_back("StartServiceAndWait QVSkyAPI");
    const auto stopped = [](ModesRig& r) {
        r.operations.serviceStates = {{"QVSkyAPI", platform::kServiceStopped}, {"QVWarden", platform::kServiceStopped}};
    };
    const auto then = [](std::function<void(ModesRig&)> first, std::function<void(ModesRig&)> second) {
        return [=](ModesRig& r) {
            first(r);
            second(r);
        };
    };
    return {
        {"Committed", record(Phase::Committed, kOwner, 1000), true, 0, cleanup, false},
        {"RolledBack", record(Phase::RolledBack, 77, 1), true, 0, cleanup, false},
        {"InstallingWithLiveOwner", record(Phase::Installing, kOwner, 1000), true, 170, {}, true},
        {"InstallingWithOwnerGone", record(Phase::Installing, 77, 1), true, 170, {}, true},
        {"ValidatingWithOwnerGone", record(Phase::Validating, 77, 1), true, 170, {}, true},
        {"ArmedWithLiveOwner", record(Phase::Armed, kOwner, 1000), true, 170, {}, true},
        {"ArmedWithReusedOwnerId", then(stopped, record(Phase::Armed, kOwner, 999)), false, 0, restart, false},
        {"ArmedAbandonedStartsItsServicesFirst", then(stopped, record(Phase::Armed, 77, 1)), false, 0, restart, false},
        {"ArmedAbandonedWithOnlyTheDriverRunning",
         then(stopped, record(Phase::Armed, 77, 1, false, true)),
         false,
         0,
         {"EnsureDormantRecoveryTask", "ConfigureServiceForUpdate normal", "StartServiceAndWait QVWarden"},
         false},
        {"ArmedAbandonedWhoseDriverDoesNotStart",
         then(then(stopped, record(Phase::Armed, 77, 1)),
              [](ModesRig& r) { r.operations.startErrors["QVWarden"] = 1053; }),
         false,
         1062,
         {"EnsureDormantRecoveryTask", "ConfigureServiceForUpdate normal", "StartServiceAndWait QVWarden"},
         true},
        {"ArmedAbandonedWhoseServiceDoesNotStart",
         then(then(stopped, record(Phase::Armed, 77, 1)),
              [](ModesRig& r) { r.operations.startErrors["QVSkyAPI"] = 1067; }),
         false, 1062, restart, true},
        {"FinishedWhoseTaskCannotBeMadeDormant",
         then(record(Phase::Committed, kOwner, 1000),
              [](ModesRig& r) { r.operations.failing.insert("EnsureDormantRecoveryTask"); }),
         true,
         1603,
         {"EnsureDormantRecoveryTask"},
         true},
        {"FinishedWhoseConfigurationCannotBeMadeNormal",
         then(record(Phase::Committed, kOwner, 1000),
              [](ModesRig& r) { r.operations.failing.insert("ConfigureServiceForUpdate normal"); }),
         true, 1603, cleanup, true},
        {"UnreadableRecord",
         [](ModesRig& r) {
             fs::create_directories(platform::test::PathFromUtf8(TransactionDirectory(r.Install())));
             std::ofstream(platform::test::PathFromUtf8(TransactionRecordPath(r.Install()))) << "{\"schema\":";
             PutMarker(r);
         },
         true,
         170,
         {},
         true},
        {"StaleDirectoryWithoutRecord",
         [](ModesRig& r) {
             fs::create_directories(platform::test::PathFromUtf8(TransactionDirectory(r.Install())));
             PutMarker(r);
         },
         true,
         0,
         {"EnsureDormantRecoveryTask"},
         false},
        {"StaleDirectoryWhoseTaskCannotBeMadeDormant",
         [](ModesRig& r) {
             fs::create_directories(platform::test::PathFromUtf8(TransactionDirectory(r.Install())));
             PutMarker(r);
             r.operations.failing.insert("EnsureDormantRecoveryTask");
         },
         true,
         170,
         {"EnsureDormantRecoveryTask"},
         true},
    };
}

void PrintTo(const PreviousCase& param, std::ostream* out) { *out << param.name; }

class ArmOverPreviousTransactionTest : public testing::TestWithParam<PreviousCase> {};

TEST_P(ArmOverPreviousTransactionTest, CleansUpOnlyFinishedAndAbandonedTransactions) {
    const PreviousCase& param = GetParam();
    ModesRig rig;
    param.arrange(rig);
    EXPECT_EQ(rig.Arm(param.servicesRunning, param.servicesRunning), param.exitCode);
    std::vector<std::string> calls = rig.operations.calls;
    // State queries and owner checks come from the new arm's own prelude, so they are dropped
    // before the comparison.
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const std::string& call) {
                                   return call.rfind("QueryServiceState", 0) == 0 || call == "IsOwnerProcessAlive";
                               }),
                calls.end());
    // Truncating the actual calls to the expected length makes this a prefix check. A row that
    // expects {} compares nothing, and calls after the expected ones are not checked.
    calls.resize(std::min(calls.size(), param.expectedCalls.size()));
    EXPECT_EQ(calls, param.expectedCalls);
    const bool marker =
        fs::exists(platform::test::PathFromUtf8(JoinUpdatePath(TransactionDirectory(rig.Install()), kMarker)));
    EXPECT_EQ(marker, param.oldDirectoryKept);
    // After a successful arm the new transaction owns the directory: Installing, owned by kOwner,
    // with the task armed.
    if (param.exitCode == 0) {
        EXPECT_EQ(rig.Record().phase, Phase::Installing);
        EXPECT_EQ(rig.Record().owner_pid, kOwner);
        EXPECT_EQ(rig.operations.task, "armed");
    }
}

INSTANTIATE_TEST_SUITE_P(Previous, ArmOverPreviousTransactionTest, testing::ValuesIn(PreviousCases()),
                         [](const testing::TestParamInfo<PreviousCase>& param) { return param.param.name; });

// What a failed arm leaves: the exit code, and whether the task, the configuration and the
// transaction directory were put back.
struct ArmFailureCase {
    std::string name;
    std::function<void(ModesRig&)> arrange;
    bool serviceFlag;
    bool driverFlag;
    std::string failingPath;  // a file change below the installation that fails ("" none)
    // Counts from 1 among the creations whose path or target holds failingPath.
    int failingNth;
    uint32_t exitCode;
    bool touchedTaskAndConfiguration;  // the undo made the task dormant and the form normal
};

std::vector<ArmFailureCase> ArmFailureCases() {
    // Each helper returns an arrange step: a call made to fail, a service state set, or nothing.
    const auto fail = [](std::string call) { return [call](ModesRig& r) { r.operations.failing.insert(call); }; };
    const auto state = [](std::string service, uint32_t value) {
        return [=](ModesRig& r) { r.operations.serviceStates[service] = value; };
    };
    const auto nothing = [](ModesRig&) {};
    // At the manifest write, the owner stops running and the arm's process gets the adopter as its
    // new parent. The parent found at the start no longer matches.
    const auto adoptedBy = [](uint32_t adopter) {
        return [adopter](ModesRig& r) {
            r.whileArming = [adopter](ModesRig& rig) {
                rig.operations.processes[kOwner].alive = false;
                rig.operations.processes[kSelf].parentId = adopter;
            };
        };
    };
    return {
        {"UnsignedRunningProgram", [](ModesRig& r) { r.own = InstallPath(r, "cache.bin"); }, true, true, "", 0,
         0x800B0004, false},
        {"UntrustedInstalledServiceProgram", [](ModesRig& r) { r.tree.Put(kProgram, "someone else's program"); }, true,
         true, "", 0, 0x800B0004, false},
        {"DriverStoppedThoughRunning", state("QVWarden", platform::kServiceStopped), true, true, "", 0, 5023, false},
        {"ServiceStopPending", state("QVSkyAPI", platform::kServiceStopPending), true, true, "", 0, 5023, false},
        {"DriverStopPending", state("QVWarden", platform::kServiceStopPending), true, true, "", 0, 5023, false},
        {"DriverStopPendingThoughStopped", state("QVWarden", platform::kServiceStopPending), true, false, "", 0, 5023,
         false},
        {"ServiceRunningThoughStopped", nothing, false, true, "", 0, 5023, false},
        {"ServiceStateUnreadable", fail("QueryServiceState QVWarden"), true, true, "", 0, 5023, false},
        {"DirectoryNotProtected",
         [](ModesRig& r) {
             r.protection.SetFolderResult({platform::FileProtectionStatus::ApplyFailed, 5});
         },
         true, true, "", 0, 5, false},
        {"DirectoryNotCreated", nothing, true, true, "transaction", 1, 5, false},
        {"RecoveryProgramNotCopied", nothing, true, true, platform::kRecoveryProgramFileName, 1, 0x800B0004, false},
        {"SnapshotNotTaken", nothing, true, true, "rollback-snapshot", 2, 29, false},
        {"ManifestNotWritten", nothing, true, true, "snapshot.json", 1, 29, false},
        {"ParentGone", [](ModesRig& r) { r.operations.processes.erase(kOwner); }, true, true, "", 0, 29, true},
        {"StartedByTheFirstProcess", [](ModesRig& r) { r.operations.processes[kSelf].parentId = 1; }, true, true, "", 0,
         29, true},
        // The setup program ends while the arm runs: the arm is adopted by the first process, or by a
        // subreaper such as the update monitor, neither of which is the transaction's owner.
        {"AdoptedByTheFirstProcess", adoptedBy(1), true, true, "", 0, 29, true},
        {"AdoptedByASubreaper", adoptedBy(kSubreaper), true, true, "", 0, 29, true},
        {"ParentIdReusedByALaterProcess", [](ModesRig& r) { r.operations.processes[kOwner].creationTime = 3000; }, true,
         true, "", 0, 29, true},
        // Two processes started in one clock tick carry the same time: the parent is still the owner.
        {"ParentCreatedInTheSameTick", [](ModesRig& r) { r.operations.processes[kOwner].creationTime = 2000; }, true,
         true, "", 0, 0, false},
        {"OwnerCreationTimeUnreadable", [](ModesRig& r) { r.operations.processes[kOwner].creationTime = 0; }, true,
         true, "", 0, 29, true},
        {"RecordNotWritten", nothing, true, true, "transaction.json", 1, 29, true},
        {"TaskNotArmed", fail("RegisterRecoveryTask armed"), true, true, "", 0, 29, true},
        {"UpdateFormNotSet", fail("ConfigureServiceForUpdate update"), true, true, "", 0, 1061, true},
        {"InstallingNotWritten", nothing, true, true, "transaction.json", 2, 29, true},
        {"UndoWhoseTaskStaysArmed",
         [](ModesRig& r) {
             r.operations.failing.insert("ConfigureServiceForUpdate update");
             r.operations.failing.insert("EnsureDormantRecoveryTask");
         },
         true, true, "", 0, 82, true},
        {"UndoWhoseConfigurationStaysInTheUpdateForm",
         [](ModesRig& r) {
             r.operations.failing.insert("RegisterRecoveryTask armed");
             r.operations.failing.insert("ConfigureServiceForUpdate normal");
         },
         true, true, "", 0, 82, true},
    };
}

void PrintTo(const ArmFailureCase& param, std::ostream* out) { *out << param.name; }

class ArmFailureTest : public testing::TestWithParam<ArmFailureCase> {};

TEST_P(ArmFailureTest, LeavesNoTransactionBehind) {
    const ArmFailureCase& param = GetParam();
    ModesRig rig;
    param.arrange(rig);
    // Captured after arrange, so a row that rewrites the installed service program compares
    // against its own version of the tree.
    const std::map<std::string, std::string> installed = rig.tree.Files();
    {
        // Both observers live only for the arm. They detach before the checks below read the
        // installation.
        PathFailure failure(param.failingPath, param.failingNth);
        WhileArming change(rig);
        EXPECT_EQ(rig.Arm(param.serviceFlag, param.driverFlag), param.exitCode)
            << ::testing::PrintToString(rig.operations.calls);
    }
    // However the arm fails, installed files are never changed. Only the transaction directory and
    // the machine state are put back.
    EXPECT_EQ(rig.tree.Files(), installed);
    EXPECT_EQ(rig.Called("EnsureDormantRecoveryTask"), param.touchedTaskAndConfiguration);
    EXPECT_EQ(rig.Called("ConfigureServiceForUpdate normal"), param.touchedTaskAndConfiguration);
    // Only ParentCreatedInTheSameTick expects 0 here.
    if (param.exitCode == 0) {  // a row that must not fail: armed as usual
        EXPECT_EQ(rig.Record().phase, Phase::Installing);
        EXPECT_EQ(rig.operations.task, "armed");
        return;
    }
    // A failed undo may leave the task armed or the form in the update setting, so the clean-state
    // checks are skipped.
    if (param.exitCode == 82) return;  // the undo itself failed: what it could not do stays
    EXPECT_FALSE(rig.HasTransactionDirectory());
    EXPECT_EQ(rig.operations.task, "dormant");
    EXPECT_EQ(rig.operations.serviceForm, "normal");
}

INSTANTIATE_TEST_SUITE_P(Steps, ArmFailureTest, testing::ValuesIn(ArmFailureCases()),
                         [](const testing::TestParamInfo<ArmFailureCase>& param) { return param.param.name; });

// ---- Validation. -----------------------------------------------------------------------------------

struct ValidateCase {
    std::string name;
    std::function<void(ModesRig&)> arrange;
    uint32_t exitCode;
    Phase phaseAfter;
    std::string taskAfter;
    std::string formAfter;
};

std::vector<ValidateCase> ValidateCases() {
    const auto fail = [](std::string call) { return [call](ModesRig& r) { r.operations.failing.insert(call); }; };
    // Rewrites the armed record with another phase before validation runs.
    const auto phase = [](Phase value) {
        return [value](ModesRig& r) {
            UpdateTransactionRecord record = r.Record();
            record.phase = value;
            ASSERT_TRUE(WriteUpdateTransaction(r.Install(), record));
        };
    };
    return {
        {"Healthy", [](ModesRig&) {}, 0, Phase::Committed, "dormant", "normal"},
        {"FromArmedAndValidating", phase(Phase::Validating), 0, Phase::Committed, "dormant", "normal"},
        {"FromArmed", phase(Phase::Armed), 0, Phase::Committed, "dormant", "normal"},
        // Another version, or protection off: the health wait's 90 s end without a healthy service.
        {"NeverHealthy", fail("WaitForHealthyService"), 1603, Phase::Validating, "armed", "update"},
        {"NormalFormNotSet", fail("ConfigureServiceForUpdate normal"), 1603, Phase::Validating, "armed", "update"},
        {"TaskNotMadeDormant", fail("EnsureDormantRecoveryTask"), 29, Phase::Committed, "armed", "normal"},
        {"Committed", phase(Phase::Committed), 13, Phase::Committed, "armed", "update"},
        {"RolledBack", phase(Phase::RolledBack), 13, Phase::RolledBack, "armed", "update"},
    };
}

void PrintTo(const ValidateCase& param, std::ostream* out) { *out << param.name; }

class ValidateUpdateTransactionTest : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateUpdateTransactionTest, CommitsOnlyAHealthyUpdate) {
    const ValidateCase& param = GetParam();
    ModesRig rig;
    rig.ArmAndUpdate();
    param.arrange(rig);
    EXPECT_EQ(rig.Modes().ValidateUpdateTransaction(rig.Install()), param.exitCode);
    EXPECT_EQ(rig.Record().phase, param.phaseAfter);
    EXPECT_EQ(rig.operations.task, param.taskAfter);
    EXPECT_EQ(rig.operations.serviceForm, param.formAfter);
    // Validation waits for a healthy service but never starts it.
    EXPECT_FALSE(rig.Called("StartServiceAndWait QVSkyAPI")) << "the setup program starts the service itself";
    if (param.exitCode != 13) {
        // Every row except the finished ones waits exactly once, with the record already
        // Validating and the expected version from the arm.
        ASSERT_EQ(rig.operations.healthWaits.size(), 1u);
        EXPECT_EQ(rig.operations.healthWaits[0].phase, Phase::Validating);
        EXPECT_EQ(rig.operations.healthWaits[0].expected_version, kNewVersion);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ValidateUpdateTransactionTest, testing::ValuesIn(ValidateCases()),
                         [](const testing::TestParamInfo<ValidateCase>& param) { return param.param.name; });

TEST(ValidateUpdateTransactionTest, WithoutARecordIsInvalidData) {
    ModesRig rig;
    // The transaction directory and the recovery program exist, but there is no record.
    RunAsExpected(rig, Mode::Validate);
    EXPECT_EQ(rig.Modes().ValidateUpdateTransaction(rig.Install()), 13u);
    EXPECT_EQ(rig.Modes().ValidateUpdateDriver(rig.Install()), 13u);
}

struct DriverCase {
    std::string name;
    std::function<void(ModesRig&)> arrange;
    uint32_t exitCode;
};

void PrintTo(const DriverCase& param, std::ostream* out) { *out << param.name; }

class ValidateUpdateDriverTest : public testing::TestWithParam<DriverCase> {};

TEST_P(ValidateUpdateDriverTest, ChecksTheDriverOfAnInstallingTransaction) {
    ModesRig rig;
    rig.ArmAndUpdate();
    GetParam().arrange(rig);
    EXPECT_EQ(rig.Modes().ValidateUpdateDriver(rig.Install()), GetParam().exitCode);
    // Driver validation never moves the record's phase or the task, whether it passes or fails.
    EXPECT_EQ(rig.operations.task, "armed") << "the record and the task stay as they were";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateUpdateDriverTest,
    testing::ValuesIn(std::vector<DriverCase>{
        {"Installing", [](ModesRig&) {}, 0},
        {"DriverFileDiffers", [](ModesRig& r) { r.operations.failing.insert("VerifyInstalledDriverFile"); }, 1306},
        {"Validating",
         [](ModesRig& r) {
             UpdateTransactionRecord record = r.Record();
             record.phase = Phase::Validating;
             ASSERT_TRUE(WriteUpdateTransaction(r.Install(), record));
         },
         13},
        {"UnreadableRecord",
         [](ModesRig& r) { std::ofstream(platform::test::PathFromUtf8(TransactionRecordPath(r.Install()))) << "[]"; },
         13},
    }),
    [](const testing::TestParamInfo<DriverCase>& param) { return param.param.name; });

// ---- Rollback and recovery. ------------------------------------------------------------------------

struct RecoverCase {
    std::string name;
    bool rollback;
    std::function<void(ModesRig&)> arrange;
    uint32_t exitCode;
    bool restored;      // the old installation is back and the record rolled back
    bool ownerRunning;  // the setup program still runs afterwards
};

std::vector<RecoverCase> RecoverCases() {
    const auto fail = [](std::string call) { return [call](ModesRig& r) { r.operations.failing.insert(call); }; };
    // One second past started_at plus the 1200-second deadline.
    const auto afterDeadline = [](ModesRig& r) { r.clock.SetUnixSeconds(kNow + 1201); };
    const auto ownerGone = [](ModesRig& r) { r.operations.processes[kOwner].alive = false; };
    // Changes which process the modes run as, and with it the parent that FindParent sees.
    const auto runAs = [](uint32_t id) { return [id](ModesRig& r) { r.operations.self = id; }; };
    const auto then = [](std::function<void(ModesRig&)> first, std::function<void(ModesRig&)> second) {
        return [=](ModesRig& r) {
            first(r);
            second(r);
        };
    };
    return {
        {"RecoveryWithinTheDeadline", false, runAs(kStranger), 0, false, true},
        {"RecoveryAfterTheDeadline", false, then(runAs(kStranger), afterDeadline), 0, true, false},
        {"RecoveryWithTheOwnerGone", false, then(runAs(kStranger), ownerGone), 0, true, false},
        {"RollbackAskedByTheSetupProgramsChild", true, runAs(kSelf), 0, true, true},
        {"RollbackAskedByAnotherProcess", true, runAs(kStranger), 0, true, false},
        {"RollbackAskedByTheOwnerItself", true, runAs(kOwner), 1067, false, true},
        {"OwnerCannotBeEnded", true, then(runAs(kStranger), fail("TerminateOwnerProcessTree")), 1067, false, true},
        {"UpdateFormNotSet", true, fail("ConfigureServiceForUpdate update"), 1061, false, true},
        {"ServiceDoesNotStop", true, [](ModesRig& r) { r.operations.stopError = 1053; }, 1053, false, true},
        {"DesktopProgramsCannotBeEnded", true, fail("TerminateDesktopPrograms"), 1067, false, true},
        {"NormalFormNotSet", true, fail("ConfigureServiceForUpdate normal"), 1603, false, true},
        {"DriverDoesNotStart", true, [](ModesRig& r) { r.operations.startErrors["QVWarden"] = 1058; }, 1058, false,
         true},
        {"ServiceDoesNotStart", true, [](ModesRig& r) { r.operations.startErrors["QVSkyAPI"] = 1062; }, 1062, false,
         true},
    };
}

void PrintTo(const RecoverCase& param, std::ostream* out) { *out << param.name; }

class RecoverUpdateTransactionTest : public testing::TestWithParam<RecoverCase> {};

TEST_P(RecoverUpdateTransactionTest, RestoresTheOldInstallationOrLeavesTheTransactionOpen) {
    const RecoverCase& param = GetParam();
    ModesRig rig;
    rig.ArmAndUpdate();
    const std::map<std::string, std::string> updated = rig.tree.Files();
    param.arrange(rig);
    EXPECT_EQ(rig.Modes().RecoverUpdateTransaction(rig.Install(), param.rollback), param.exitCode)
        << ::testing::PrintToString(rig.operations.calls);
    // Whether the owner was ended, per the rollback's caller as laid out in the rows.
    EXPECT_EQ(rig.operations.Alive(kOwner), param.ownerRunning);
    const Phase phase = rig.Record().phase;
    // The staged setup program is removed only by a finished restore, so its presence marks an
    // unfinished one.
    const bool setupProgramLeft = fs::exists(rig.tree.Native(kSetup));
    // A finished restore brings back the files at arm time. The log keeps its grown text, the
    // removed cache stays removed and the staged setup program goes. Both services end up running.
    if (param.restored) {
        std::map<std::string, std::string> expected = rig.before;
        // The left-out files are the installation's own business: the log keeps growing, the
        // policy cache that the update removed stays removed, the staged setup program goes.
        expected["qvskyapi.log"] = "service log, grown";
        expected.erase("cache.bin");
        expected.erase(kSetup);
        EXPECT_EQ(rig.tree.Files(), expected);
        EXPECT_EQ(phase, Phase::RolledBack);
        EXPECT_EQ(rig.operations.task, "dormant");
        EXPECT_EQ(rig.operations.serviceForm, "normal");
        EXPECT_FALSE(setupProgramLeft);
        EXPECT_EQ(rig.operations.serviceStates["QVSkyAPI"], platform::kServiceRunning);
        EXPECT_EQ(rig.operations.serviceStates["QVWarden"], platform::kServiceRunning);
        return;
    }
    // Unfinished: the record stays open, so that the armed task tries again.
    EXPECT_NE(phase, Phase::RolledBack);
    EXPECT_TRUE(setupProgramLeft);
    // These codes end before the restore touches a file. The other failure codes stop later, so
    // the installation is not compared for them.
    if (param.exitCode == 0 || param.exitCode == 1067 || param.exitCode == 1061) {
        EXPECT_EQ(rig.tree.Files(), updated) << "nothing of the installation was touched";
        EXPECT_EQ(rig.operations.task, "armed");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecoverUpdateTransactionTest, testing::ValuesIn(RecoverCases()),
                         [](const testing::TestParamInfo<RecoverCase>& param) { return param.param.name; });

// The installation is back and the record says so; the task that stays armed finds a finished
// record on its next run and makes itself dormant then.
TEST(RecoverUpdateTransactionTest, ATaskThatStaysArmedAfterTheRestoreIsWriteFault) {
    ModesRig rig;
    rig.ArmAndUpdate();
    rig.operations.failing.insert("EnsureDormantRecoveryTask");
    // The restore and the RolledBack record are in place. The task that could not be made dormant
    // answers 29.
    EXPECT_EQ(rig.Modes().RecoverUpdateTransaction(rig.Install(), true), 29u);
    EXPECT_EQ(rig.Record().phase, Phase::RolledBack);
    EXPECT_EQ(rig.operations.task, "armed");
    rig.operations.failing.clear();
    // A later plain recovery run finds the finished record and only makes the task dormant.
    EXPECT_EQ(rig.Modes().RecoverUpdateTransaction(rig.Install(), false), 0u);
    EXPECT_EQ(rig.operations.task, "dormant");
}

// A rollback the setup program or the monitor asks for starts the services that ran at arming; the
// armed task's recovery, which runs when nobody else is left to start the service, starts it in any
// case. A service that does not start leaves the transaction open for the next run.
TEST(RecoverUpdateTransactionTest, StartsTheServicesThatRanAtArmingAndTheTaskAlsoTheService) {
    struct Case {
        std::string name;
        bool task;  // the armed task's recovery (its owner gone), else a rollback asked for
        bool service;
        bool driver;
        uint32_t serviceStartError;
        std::vector<std::string> starts;
        uint32_t exitCode;
    };
    const std::string driverStart = "StartServiceAndWait QVWarden";
    const std::string serviceStart = "StartServiceAndWait QVSkyAPI";
    // A rollback starts only what ran at arm time. The task's recovery starts the driver if it
    // ran, and always starts the service. The driver always starts before the service.
    const std::vector<Case> cases = {
        {"RollbackBothRan", false, true, true, 0, {driverStart, serviceStart}, 0},
        {"RollbackDriverRan", false, false, true, 0, {driverStart}, 0},
        {"RollbackServiceRan", false, true, false, 0, {serviceStart}, 0},
        {"RollbackNeitherRan", false, false, false, 0, {}, 0},
        {"TaskBothRan", true, true, true, 0, {driverStart, serviceStart}, 0},
        {"TaskDriverRan", true, false, true, 0, {driverStart, serviceStart}, 0},
        {"TaskNeitherRan", true, false, false, 0, {serviceStart}, 0},
        {"TaskWhoseServiceDoesNotStart", true, false, false, 1062, {serviceStart}, 1062},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModesRig rig;
        // The service states match the flags, so the arm succeeds with either flag false.
        rig.operations.serviceStates = {{"QVSkyAPI", c.service ? platform::kServiceRunning : platform::kServiceStopped},
                                        {"QVWarden", c.driver ? platform::kServiceRunning : platform::kServiceStopped}};
        ASSERT_EQ(rig.Arm(c.service, c.driver), 0u);
        rig.own = rig.Recovery();
        rig.operations.calls.clear();
        // A dead owner is what lets a plain recovery act before the deadline.
        if (c.task) rig.operations.processes[kOwner].alive = false;
        if (c.serviceStartError != 0) rig.operations.startErrors["QVSkyAPI"] = c.serviceStartError;
        // Task rows run a plain recovery; the other rows run a rollback.
        ASSERT_EQ(rig.Modes().RecoverUpdateTransaction(rig.Install(), !c.task), c.exitCode);
        std::vector<std::string> starts;
        for (const std::string& call : rig.operations.calls) {
            if (call.rfind("StartServiceAndWait", 0) == 0) starts.push_back(call);
        }
        EXPECT_EQ(starts, c.starts);
        // A service that does not start leaves the record Installing, so the next run tries again.
        EXPECT_EQ(rig.Record().phase, c.exitCode == 0 ? Phase::RolledBack : Phase::Installing);
    }
}

TEST(RecoverUpdateTransactionTest, AChangedSnapshotStopsBeforeTheInstallationIsTouched) {
    ModesRig rig;
    rig.ArmAndUpdate();
    const std::map<std::string, std::string> updated = rig.tree.Files();
    // A snapshot file changed after the arm no longer matches its manifest. The recovery answers
    // 1603 before any installed file, the record or the task changes.
    std::ofstream(platform::test::PathFromUtf8(RollbackSnapshotDirectory(rig.Install())) / "bin" / "engine.dll")
        << "engine 1, changed after arming";
    EXPECT_EQ(rig.Modes().RecoverUpdateTransaction(rig.Install(), true), 1603u);
    EXPECT_EQ(rig.tree.Files(), updated);
    EXPECT_EQ(rig.Record().phase, Phase::Installing);
    EXPECT_EQ(rig.operations.task, "armed");
}

// Every combination of finished phase and task failure: only the task changes. The answer is 29
// when it cannot be made dormant, and the files and phase stay put.
TEST(RecoverUpdateTransactionTest, AFinishedTransactionOnlyGetsADormantTask) {
    for (const Phase phase : {Phase::Committed, Phase::RolledBack}) {
        for (const bool taskFails : {false, true}) {
            SCOPED_TRACE(std::string(UpdateTransactionPhaseText(phase)) + (taskFails ? " task fails" : ""));
            ModesRig rig;
            rig.ArmAndUpdate();
            UpdateTransactionRecord record = rig.Record();
            record.phase = phase;
            ASSERT_TRUE(WriteUpdateTransaction(rig.Install(), record));
            const std::map<std::string, std::string> files = rig.tree.Files();
            if (taskFails) rig.operations.failing.insert("EnsureDormantRecoveryTask");
            EXPECT_EQ(rig.Modes().RecoverUpdateTransaction(rig.Install(), false), taskFails ? 29u : 0u);
            std::vector<std::string> calls = rig.operations.calls;
            // Owner checks are dropped, leaving the dormant task as the only call that may appear.
            calls.erase(std::remove(calls.begin(), calls.end(), "IsOwnerProcessAlive"), calls.end());
            EXPECT_EQ(calls, std::vector<std::string>{"EnsureDormantRecoveryTask"});
            EXPECT_EQ(rig.tree.Files(), files);
            EXPECT_EQ(rig.Record().phase, phase);
        }
    }
}

// A record still armed: the arm never finished, so the setup program replaced nothing. It is retired
// as the arm retires it (dormant task, normal form, the services that ran started, the directory
// gone); nothing is restored, so what was written since the arm stays. The task, which runs when no
// monitor is left to start the service, starts it also when it did not run at the arm.
TEST(RecoverUpdateTransactionTest, AStaleArmedRecordIsRetiredWithoutARestore) {
    struct Case {
        const char* name;
        bool rollback;
        std::function<void(ModesRig&)> arrange;
        bool serviceRanAtTheArm = true;
        uint32_t serviceAfter = platform::kServiceRunning;
    };
    // Designated initializers leave both service defaults as running, so only the rows that did
    // not run the service override them.
    const Case cases[] = {
        {.name = "RollbackRequest", .rollback = true, .arrange = [](ModesRig&) {}},
        {.name = "TaskAfterTheDeadline",
         .rollback = false,
         .arrange = [](ModesRig& r) { r.clock.SetUnixSeconds(kNow + 1201); }},
        {.name = "TaskWithTheOwnerGone",
         .rollback = false,
         .arrange = [](ModesRig& r) { r.operations.processes[kOwner].alive = false; }},
        {.name = "RollbackRequestWhenTheServiceDidNotRun",
         .rollback = true,
         .arrange = [](ModesRig&) {},
         .serviceRanAtTheArm = false,
         .serviceAfter = platform::kServiceStopped},
        {.name = "TaskWhenTheServiceDidNotRun",
         .rollback = false,
         .arrange = [](ModesRig& r) { r.operations.processes[kOwner].alive = false; },
         .serviceRanAtTheArm = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModesRig rig;
        ASSERT_EQ(rig.Arm(), 0u);
        UpdateTransactionRecord record = rig.Record();
        // Rewinds the record to Armed, as if the arm had stopped before the setup program began to
        // change files.
        record.phase = Phase::Armed;
        record.protection_was_running = c.serviceRanAtTheArm;
        ASSERT_TRUE(WriteUpdateTransaction(rig.Install(), record));
        // A file written after the arm. It must survive, because an Armed record is retired
        // without a restore.
        rig.tree.Put("qvskyapi_config.json", "{\"clientCredential\":\"written after the arm\"}");
        rig.operations.serviceStates = {{"QVSkyAPI", platform::kServiceStopped},
                                        {"QVWarden", platform::kServiceStopped}};
        rig.own = rig.Recovery();
        // Runs as a process that is neither the owner nor its child.
        rig.operations.self = kStranger;
        c.arrange(rig);
        const std::map<std::string, std::string> files = rig.tree.Files();
        rig.operations.calls.clear();

        EXPECT_EQ(rig.Modes().RecoverUpdateTransaction(rig.Install(), c.rollback), 0u)
            << ::testing::PrintToString(rig.operations.calls);
        EXPECT_EQ(rig.tree.Files(), files) << "nothing is restored";
        EXPECT_FALSE(rig.HasTransactionDirectory());
        EXPECT_EQ(rig.operations.task, "dormant");
        EXPECT_EQ(rig.operations.serviceForm, "normal");
        // The driver ran at the arm in every row, so it is always started. The service is started
        // unless a rollback finds it did not run at the arm.
        EXPECT_EQ(rig.operations.serviceStates["QVSkyAPI"], c.serviceAfter);
        EXPECT_EQ(rig.operations.serviceStates["QVWarden"], platform::kServiceRunning);
        // Retiring an Armed record never stops the service program.
        EXPECT_FALSE(rig.Called("StopServiceProgram"));
    }
}

TEST(RecoverUpdateTransactionTest, AMissingOrUnreadableRecord) {
    struct Case {
        std::string name;
        std::string recordText;  // "" for no record
        uint32_t exitCode;
    };
    // No record answers 2. A truncated or whitespace-only record answers 13. Both answers are the
    // same for rollback and recovery, and no machine call is made.
    for (const Case& c : std::vector<Case>{{"none", "", 2}, {"unreadable", "{\"phase\":", 13}, {"empty", "\n", 13}}) {
        SCOPED_TRACE(c.name);
        ModesRig rig;
        // Creates the transaction directory and the recovery program, but writes no record.
        RunAsExpected(rig, Mode::Recover);
        if (!c.recordText.empty()) {
            std::ofstream(platform::test::PathFromUtf8(TransactionRecordPath(rig.Install()))) << c.recordText;
        }
        for (const bool rollback : {false, true}) {
            EXPECT_EQ(rig.Modes().RecoverUpdateTransaction(rig.Install(), rollback), c.exitCode);
        }
        EXPECT_TRUE(rig.operations.calls.empty());
    }
}

// ---- The dormant task and its removal. -------------------------------------------------------------

// ---- Read-only files of the installation. --------------------------------------------------------

// Marks installed files read-only, and clears every read-only file below the installation again when
// the test ends, so that its folder can go.
class ReadOnlyFiles {
public:
    // Keeps a reference to the rig. Declared after the rig, it is destroyed first, while the
    // installation still exists.
    explicit ReadOnlyFiles(const ModesRig& rig) : rig_(rig) {}
    ~ReadOnlyFiles() {
        // Walks the whole tree under the installation, including the transaction directory. A
        // snapshot copy of a read-only file keeps the attribute there too.
        const std::string root = rig_.Install();
        platform::WalkFolderTree(root, [&](const platform::TreeEntry& entry) {
            if (entry.kind == platform::TreeEntryKind::File) {
                platform::SetAttributes(JoinUpdatePath(root, entry.relativePath), 0x80);
            }
            return platform::WalkStep::Continue;
        });
    }
    ReadOnlyFiles(const ReadOnlyFiles&) = delete;
    ReadOnlyFiles& operator=(const ReadOnlyFiles&) = delete;

    // Fails the current test at once if the attribute cannot be set, and the caller goes on
    // without it.
    void Mark(const std::string& relative) {
        ASSERT_EQ(platform::SetAttributes(InstallPath(rig_, relative), platform::kFileAttributeReadOnly), 0u);
    }

private:
    const ModesRig& rig_;
};

// The snapshot copies a read-only file with its attribute; the next arm still removes that snapshot.
TEST(ReadOnlyInstallationTest, ArmsAgainAfterACommitOverAReadOnlyFile) {
    ModesRig rig;
    ReadOnlyFiles readOnly(rig);
    // A read-only file the arm snapshots, so the snapshot holds a read-only copy.
    rig.tree.Put("bin/read-only.dll", "kept read-only");
    readOnly.Mark("bin/read-only.dll");
    ASSERT_EQ(rig.Arm(), 0u);
    rig.own = rig.Recovery();
    // Validation commits, leaving the transaction directory and its read-only snapshot copy
    // behind.
    ASSERT_EQ(rig.Modes().ValidateUpdateTransaction(rig.Install()), 0u);
    ASSERT_EQ(rig.Record().phase, Phase::Committed);
    // The second arm runs from the same program as the first one.
    rig.own = rig.newProgram;
    // The committed transaction is retired and its directory removed, including the read-only
    // snapshot copy, before a fresh Installing record is written.
    EXPECT_EQ(rig.Arm(), 0u);
    EXPECT_EQ(rig.Record().phase, Phase::Installing);
}

// A rollback deletes a read-only file the update added and puts back one it replaced and left
// read-only.
TEST(ReadOnlyInstallationTest, RollsBackReadOnlyFilesOfTheUpdate) {
    ModesRig rig;
    ReadOnlyFiles readOnly(rig);
    rig.ArmAndUpdate();
    // An added file marked read-only must still be deleted. A replaced file left read-only must
    // still be overwritten with its old content.
    rig.tree.Put("bin/added-read-only.dll", "added by the update");
    readOnly.Mark("bin/added-read-only.dll");
    readOnly.Mark("bin/engine.dll");
    EXPECT_EQ(rig.Modes().RecoverUpdateTransaction(rig.Install(), true), 0u)
        << ::testing::PrintToString(rig.operations.calls);
    // The same expectation as a finished restore: the state at arm time, except the log, the cache
    // and the staged setup program.
    std::map<std::string, std::string> expected = rig.before;
    expected["qvskyapi.log"] = "service log, grown";
    expected.erase("cache.bin");
    expected.erase(kSetup);
    EXPECT_EQ(rig.tree.Files(), expected);
    EXPECT_EQ(rig.Record().phase, Phase::RolledBack);
}

TEST(RecoveryTaskModesTest, EnsureDormantAndRemove) {
    struct Case {
        std::string name;
        Mode mode;
        std::string taskBefore;
        std::string failing;
        uint32_t exitCode;
        std::string taskAfter;
    };
    // EnsureDormant gives a dormant task from armed or from none, and answers 29 with the task
    // unchanged when it fails. Remove first registers a dormant task, then removes it, and answers
    // 29 when either step fails.
    const std::vector<Case> cases = {
        {"DormantOverArmed", Mode::EnsureDormant, "armed", "", 0, "dormant"},
        {"DormantWhereNone", Mode::EnsureDormant, "none", "", 0, "dormant"},
        {"DormantFails", Mode::EnsureDormant, "armed", "EnsureDormantRecoveryTask", 29, "armed"},
        {"RemoveDormant", Mode::Remove, "dormant", "", 0, "none"},
        {"RemoveWithoutATask", Mode::Remove, "none", "", 0, "none"},
        {"RemoveWhoseRegistrationFails", Mode::Remove, "none", "EnsureDormantRecoveryTask", 29, "none"},
        {"RemoveFails", Mode::Remove, "dormant", "RemoveRecoveryTask", 29, "dormant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModesRig rig;
        RunAsExpected(rig, c.mode);
        rig.operations.task = c.taskBefore;
        if (!c.failing.empty()) rig.operations.failing.insert(c.failing);
        EXPECT_EQ(RunMode(rig, c.mode, rig.Install()), c.exitCode);
        EXPECT_EQ(rig.operations.task, c.taskAfter);
        // A Remove that succeeds makes exactly these two calls in this order, even when no task
        // existed before.
        if (c.mode == Mode::Remove && c.failing.empty()) {
            EXPECT_EQ(rig.operations.calls,
                      (std::vector<std::string>{"EnsureDormantRecoveryTask", "RemoveRecoveryTask"}));
        }
    }
}

// ---- The pending test of the update monitor. --------------------------------------------------------

TEST(IsUpdateTransactionPendingTest, OpenRecordsAndUnreadableOnesArePending) {
    struct Case {
        std::string name;
        std::string recordText;  // "" for none
        bool pending;
    };
    // Serializes a real record in the given phase, so the pending check reads the same format the
    // modes write.
    const auto text = [](Phase phase) {
        UpdateTransactionRecord record;
        record.phase = phase;
        record.owner_pid = kOwner;
        record.owner_started_at_100ns = 1000;
        record.started_at = kNow;
        record.deadline_at = kNow + 1200;
        record.expected_version = kNewVersion;
        std::string json, error;
        // On failure the error text is printed with the expectation.
        EXPECT_TRUE(SerializeUpdateTransaction(record, json, error)) << error;
        return json;
    };
    // Armed, Installing and Validating are pending; Committed and RolledBack are not. A record
    // that cannot be read counts as pending, and no record counts as not pending.
    const std::vector<Case> cases = {
        {"NoRecord", "", false},
        {"Armed", text(Phase::Armed), true},
        {"Installing", text(Phase::Installing), true},
        {"Validating", text(Phase::Validating), true},
        {"Committed", text(Phase::Committed), false},
        {"RolledBack", text(Phase::RolledBack), false},
        {"Unreadable", "{\"schema\":2}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModesRig rig;
        // The directory exists in every row, so only the record file decides.
        fs::create_directories(platform::test::PathFromUtf8(TransactionDirectory(rig.Install())));
        if (!c.recordText.empty()) {
            std::ofstream(platform::test::PathFromUtf8(TransactionRecordPath(rig.Install()))) << c.recordText;
        }
        EXPECT_EQ(IsUpdateTransactionPending(rig.Install()), c.pending);
    }
    // An argument that names no install directory is never pending, with no lock or caller check
    // involved.
    EXPECT_FALSE(IsUpdateTransactionPending("relative"));
    EXPECT_FALSE(IsUpdateTransactionPending(""));
}

}  // namespace
}  // namespace qvsky::service
