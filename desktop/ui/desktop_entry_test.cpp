// The entry's toolkit-free steps against a scripted system: the command line's two options, the
// wait for a parent copy, the instance mutex and channel name, the foreground right and the
// restart registration, each with the texts its failures carry and no handle left open.
#include "desktop/ui/desktop_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/desktop_system/desktop_system_fake.h"

namespace qvsky::desktop {
namespace {

using platform::FakeDesktopSystem;
using platform::ProcessWait;
using platform::ProcessWaitOutcome;

// A command line as `main` gets it: the program path, then the arguments.
class CommandLine {
public:
    // The program path goes in front so that argv[0] is never an argument. The pointers point into
    // the strings of texts_ and are taken only after the insert, so neither vector may change once
    // the constructor ends.
    explicit CommandLine(std::vector<std::string> arguments) : texts_(std::move(arguments)) {
        texts_.insert(texts_.begin(), "QVSkyDesktop");
        for (const std::string& text : texts_) pointers_.push_back(text.c_str());
    }
    // Counts the program path too, so an empty argument list gives 1.
    int argc() const { return static_cast<int>(pointers_.size()); }
    const char* const* argv() const { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<const char*> pointers_;
};

// Uses each case's name field as the test name, so the names within a suite must be unique
// identifiers.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

// What a call threw: its text, or nothing.
template <typename Call>
std::optional<std::string> Thrown(Call call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

constexpr char kInvalid[] = "Invalid elevated restart parent process id";
constexpr char kDuplicate[] = "Duplicate elevated restart parent argument";

struct ParentCase {
    const char* name;
    std::vector<std::string> arguments;
    uint32_t parent;
    // The expected parent is checked only when this is null.
    const char* error;  // null: no error
};

class ElevatedRestartParentTest : public testing::TestWithParam<ParentCase> {};

TEST_P(ElevatedRestartParentTest, ParsesOrThrows) {
    const CommandLine line(GetParam().arguments);
    // Starts at a value no case expects, so a check for 0 passes only when the call really
    // returned 0.
    uint32_t parent = 0xFFFF;
    const std::optional<std::string> error =
        Thrown([&] { parent = ParseElevatedRestartParent(line.argc(), line.argv()); });
    if (GetParam().error != nullptr) {
        EXPECT_EQ(error, GetParam().error);
    } else {
        EXPECT_EQ(error, std::nullopt);
        EXPECT_EQ(parent, GetParam().parent);
    }
}

// "elevated-restart-parent=5" without the dashes, another case, and a missing "=" do not carry the
// option. "WrapsSixtyFourBits" is 2^64 + 1, which would become 1 if the parser wrapped.
// "TwiceSecondInvalid" expects a duplicate, because the second carrier is rejected before its id
// is parsed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElevatedRestartParentTest,
    testing::ValuesIn(std::vector<ParentCase>{
        {.name = "NoArguments", .arguments = {}, .parent = 0, .error = nullptr},
        {.name = "OtherArgumentsOnly",
         .arguments = {"--minimized", "elevated-restart-parent=5"},
         .parent = 0,
         .error = nullptr},
        {.name = "AnId", .arguments = {"--elevated-restart-parent=1234"}, .parent = 1234, .error = nullptr},
        {.name = "AmongOthers",
         .arguments = {"--minimized", "--elevated-restart-parent=7", "x"},
         .parent = 7,
         .error = nullptr},
        {.name = "Largest",
         .arguments = {"--elevated-restart-parent=4294967295"},
         .parent = 4294967295u,
         .error = nullptr},
        {.name = "LeadingZeros",
         .arguments = {"--elevated-restart-parent=00000000000000000042"},
         .parent = 42,
         .error = nullptr},
        {.name = "OtherCaseDoesNotCarryIt",
         .arguments = {"--Elevated-Restart-Parent=5"},
         .parent = 0,
         .error = nullptr},
        {.name = "WithoutEqualsDoesNotCarryIt",
         .arguments = {"--elevated-restart-parent"},
         .parent = 0,
         .error = nullptr},
        {.name = "PrefixAlone", .arguments = {"--elevated-restart-parent="}, .parent = 0, .error = kInvalid},
        {.name = "Zero", .arguments = {"--elevated-restart-parent=0"}, .parent = 0, .error = kInvalid},
        {.name = "Negative", .arguments = {"--elevated-restart-parent=-5"}, .parent = 0, .error = kInvalid},
        {.name = "Plus", .arguments = {"--elevated-restart-parent=+5"}, .parent = 0, .error = kInvalid},
        {.name = "LetterBehind", .arguments = {"--elevated-restart-parent=12a"}, .parent = 0, .error = kInvalid},
        {.name = "SpaceBefore", .arguments = {"--elevated-restart-parent= 12"}, .parent = 0, .error = kInvalid},
        {.name = "SpaceBehind", .arguments = {"--elevated-restart-parent=12 "}, .parent = 0, .error = kInvalid},
        {.name = "OneAboveLargest",
         .arguments = {"--elevated-restart-parent=4294967296"},
         .parent = 0,
         .error = kInvalid},
        {.name = "WrapsSixtyFourBits",
         .arguments = {"--elevated-restart-parent=18446744073709551617"},
         .parent = 0,
         .error = kInvalid},
        {.name = "TwiceTheSame",
         .arguments = {"--elevated-restart-parent=7", "--elevated-restart-parent=7"},
         .parent = 0,
         .error = kDuplicate},
        {.name = "TwiceSecondInvalid",
         .arguments = {"--elevated-restart-parent=7", "--elevated-restart-parent=x"},
         .parent = 0,
         .error = kDuplicate},
    }),
    CaseName<ParentCase>);

// With argc 1 only argv[0] is looked at, and it is the program path, so neither function reads its
// option. The second entry lies beyond argc.
TEST(ElevatedRestartParentTest, TheProgramPathIsNoArgument) {
    const char* const argv[] = {"--elevated-restart-parent=5", "--minimized=1"};
    EXPECT_EQ(ParseElevatedRestartParent(1, argv), 0u);
    EXPECT_FALSE(IsStartMinimized(1, argv));
}

struct MinimizedCase {
    const char* name;
    std::vector<std::string> arguments;
    bool minimized;
};

class StartMinimizedTest : public testing::TestWithParam<MinimizedCase> {};

// Only an argument equal to "--minimized" counts, wherever it stands among the others.
TEST_P(StartMinimizedTest, TakesOnlyTheExactWord) {
    const CommandLine line(GetParam().arguments);
    EXPECT_EQ(IsStartMinimized(line.argc(), line.argv()), GetParam().minimized);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartMinimizedTest,
                         testing::ValuesIn(std::vector<MinimizedCase>{
                             {"Alone", {"--minimized"}, true},
                             {"Last", {"--elevated-restart-parent=4", "x", "--minimized"}, true},
                             {"None", {}, false},
                             {"OtherCase", {"--Minimized"}, false},
                             {"SomethingAppended", {"--minimized=1", "--minimizedx"}, false},
                             {"SomethingBefore", {" --minimized"}, false},
                         }),
                         CaseName<MinimizedCase>);

struct HandoffCase {
    const char* name;
    std::vector<std::string> arguments;
    // When present, this is process 4242 in the fake. The first field's 5 in "OpenDenied"
    // reappears as the error number in the expected text.
    std::optional<FakeDesktopSystem::Process> parent;  // process 4242; nothing: gone
    std::vector<uint32_t> waits;                       // the waits' time-outs
    const char* error;
};

class ElevationHandoffTest : public testing::TestWithParam<HandoffCase> {};

TEST_P(ElevationHandoffTest, WaitsForTheParentOrThrows) {
    FakeDesktopSystem system;
    // Leaving the process out is how "ParentGone" gets an open that fails, and the case expects no
    // error and no wait.
    if (GetParam().parent) system.processes[4242] = *GetParam().parent;
    const CommandLine line(GetParam().arguments);
    const std::optional<std::string> error = Thrown([&] { RunElevationHandoff(system, line.argc(), line.argv()); });
    EXPECT_EQ(error, GetParam().error == nullptr ? std::nullopt : std::optional<std::string>(GetParam().error));
    // Every wait is recorded with its time-out, so a case that must not wait expects an empty
    // list, and one that waits expects the single 60,000 ms.
    EXPECT_EQ(system.waitTimeouts, GetParam().waits);
    // Checks that the process handle was closed on every path, including the timeout and
    // wait-failure throws.
    EXPECT_EQ(system.OpenHandles(), 0);
}

constexpr char kTimedOut[] = "Timed out waiting for the previous desktop process to exit";

// "NoParent" has a process 4242 but no argument names it, so nothing is opened. "WaitFails"
// expects the timeout text even though the wait failed with its own number.
INSTANTIATE_TEST_SUITE_P(Cases, ElevationHandoffTest,
                         testing::ValuesIn(std::vector<HandoffCase>{
                             {.name = "NoParent",
                              .arguments = {"--minimized"},
                              .parent = FakeDesktopSystem::Process{},
                              .waits = {},
                              .error = nullptr},
                             {.name = "ParentEnds",
                              .arguments = {"--elevated-restart-parent=4242"},
                              .parent = FakeDesktopSystem::Process{},
                              .waits = {60'000},
                              .error = nullptr},
                             {.name = "ParentGone",
                              .arguments = {"--elevated-restart-parent=4242"},
                              .parent = std::nullopt,
                              .waits = {},
                              .error = nullptr},
                             {.name = "OpenDenied",
                              .arguments = {"--elevated-restart-parent=4242"},
                              .parent = FakeDesktopSystem::Process{5, {}},
                              .waits = {},
                              .error = "Failed to open the previous desktop process (error 5)"},
                             {.name = "ParentRunsOn",
                              .arguments = {"--elevated-restart-parent=4242"},
                              .parent = FakeDesktopSystem::Process{0, ProcessWait{ProcessWaitOutcome::TimedOut, 0}},
                              .waits = {60'000},
                              .error = kTimedOut},
                             {.name = "WaitFails",
                              .arguments = {"--elevated-restart-parent=4242"},
                              .parent = FakeDesktopSystem::Process{0, ProcessWait{ProcessWaitOutcome::Failed, 6}},
                              .waits = {60'000},
                              .error = kTimedOut},
                             {.name = "InvalidId",
                              .arguments = {"--elevated-restart-parent=4242x"},
                              .parent = FakeDesktopSystem::Process{},
                              .waits = {},
                              .error = kInvalid},
                             {.name = "Duplicate",
                              .arguments = {"--elevated-restart-parent=4242", "--elevated-restart-parent=4242"},
                              .parent = FakeDesktopSystem::Process{},
                              .waits = {},
                              .error = kDuplicate},
                         }),
                         CaseName<HandoffCase>);

// Fields left out of a case are zero, false or null, so a zero error means that step succeeds.
struct InstanceCase {
    const char* name;
    bool otherCopyRuns;
    uint32_t mutexError;
    uint32_t sessionError;
    uint32_t serverNameError;
    bool primary;
    const char* error;
};

class InstanceMutexTest : public testing::TestWithParam<InstanceCase> {};

TEST_P(InstanceMutexTest, TellsPrimaryAndNamesTheChannel) {
    const InstanceCase& c = GetParam();
    FakeDesktopSystem system;
    // Session 3 is why every successful case expects a server name ending in ".3".
    system.sessionId = 3;
    // A name already listed as open makes the create report that the mutex existed, which must
    // clear primary.
    if (c.otherCopyRuns) system.openMutexes[std::string(kDesktopInstanceMutexName)] = 1;
    system.mutexError = c.mutexError;
    system.sessionError = c.sessionError;
    system.serverNameError = c.serverNameError;
    DesktopInstanceMutex taken;
    const std::optional<std::string> error = Thrown([&] { taken = TakeDesktopInstanceMutex(system); });
    if (c.error != nullptr) {
        EXPECT_EQ(error, c.error);
        // On every failure, including a server-name failure after the mutex was created, no handle
        // may remain.
        EXPECT_EQ(system.OpenHandles(), 0) << "nothing stays open after a failure";
        return;
    }
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(taken.primary, c.primary);
    EXPECT_EQ(taken.serverName, "Brindlecove.QVSkyDesktop.Activate.3");
    // Exactly one handle, the mutex, stays open on success, and CloseObject releases it.
    EXPECT_EQ(system.OpenHandles(), 1) << "the mutex is held";
    system.CloseObject(taken.mutex);
    EXPECT_EQ(system.OpenHandles(), 0);
}

// "NoPlaceForTheServer" shows that a failed server name carries the session text and its own
// number.
INSTANTIATE_TEST_SUITE_P(Cases, InstanceMutexTest,
                         testing::ValuesIn(std::vector<InstanceCase>{
                             {.name = "FirstCopy", .primary = true},
                             {.name = "SecondCopy", .otherCopyRuns = true, .primary = false},
                             {.name = "MutexFails",
                              .mutexError = 5,
                              .primary = true,
                              .error = "Failed to create the desktop instance mutex (error 5)"},
                             {.name = "SessionUnknown",
                              .sessionError = 87,
                              .primary = true,
                              .error = "Failed to determine the desktop Windows session (error 87)"},
                             {.name = "NoPlaceForTheServer",
                              .otherCopyRuns = true,
                              .serverNameError = 5,
                              .primary = false,
                              .error = "Failed to determine the desktop Windows session (error 5)"},
                         }),
                         CaseName<InstanceCase>);

TEST(InstanceNamesTest, AreTheProgramsOwn) {
    EXPECT_EQ(kDesktopInstanceMutexName, "Local\\Brindlecove.QVSkyDesktop.Instance.v1");
    EXPECT_EQ(DesktopActivationServerName(1), "Brindlecove.QVSkyDesktop.Activate.1");
    // The largest session id appears in full decimal, with no sign and no padding.
    EXPECT_EQ(DesktopActivationServerName(4294967295u), "Brindlecove.QVSkyDesktop.Activate.4294967295");
}

TEST(ForegroundTest, GoesOnlyToThePrimarysProcess) {
    struct Case {
        const char* name;
        std::optional<uint32_t> peer;
        bool allowed;
        std::vector<uint32_t> grants;
        bool granted;
    };
    const Case cases[] = {
        {.name = "PeerKnown", .peer = 812, .allowed = true, .grants = {812}, .granted = true},
        {.name = "PeerKnownGrantRefused", .peer = 812, .allowed = false, .grants = {812}, .granted = false},
        // Never to any process: that would let whatever runs take the foreground.
        {.name = "PeerUnknown", .peer = std::nullopt, .allowed = true, .grants = {}, .granted = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktopSystem system;
        // Socket 17's peer is listed only when the case knows it. Without an entry the peer cannot
        // be told.
        if (c.peer) system.socketPeers[17] = *c.peer;
        system.allowForegroundResult = c.allowed;
        EXPECT_EQ(GrantForegroundToPrimary(system, 17), c.granted);
        // A refused grant is still recorded as one attempt for 812. An unknown peer records none,
        // even though the fake would allow it.
        EXPECT_EQ(system.foregroundGrants, c.grants);
    }
}

TEST(RestartRegistrationTest, RegistersMinimizedForUpdatesOnlyOrThrowsTheStatus) {
    struct Case {
        const char* name;
        int32_t status;
        const char* error;
    };
    // 0x80070057 read as int32_t is negative, and casting it back to unsigned gives 2147942487.
    // 0x80000000 is the most negative int32_t and gives 2147483648.
    const Case cases[] = {
        {"Registered", 0, nullptr},
        {"PositiveStatusIsNoFailure", 1, nullptr},
        {"InvalidArgument", static_cast<int32_t>(0x80070057u),
         "Failed to register the desktop client for update restart (error 2147942487)"},
        {"LowestFailure", static_cast<int32_t>(0x80000000u),
         "Failed to register the desktop client for update restart (error 2147483648)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktopSystem system;
        system.restartStatus = c.status;
        const std::optional<std::string> error = Thrown([&] { RegisterDesktopRestart(system); });
        EXPECT_EQ(error, c.error == nullptr ? std::nullopt : std::optional<std::string>(c.error));
        // Exactly one registration is made per call, even when its status makes the call throw,
        // and it always carries "--minimized" with flags 11.
        ASSERT_EQ(system.registrations.size(), 1u);
        EXPECT_EQ(system.registrations[0].commandLine, "--minimized");
        EXPECT_EQ(system.registrations[0].flags, 11u);
    }
}

}  // namespace
}  // namespace qvsky::desktop
