// The service and the desktop program on Linux, end to end, as root: QVSkyAPI under a stand-in
// service manager of the test's own, with the driver host and the test cloud, and a sessions file
// that signs the unprivileged user nobody in on an X server the test starts. The service's launcher
// starts the real, signed QVSkyDesktop in that session, minimised and as nobody; a DNS query for a
// listed name, refused by the driver, reaches the desktop's popup (a mapped window of the popup's
// size, whose screenshot shows the flag of the country the cloud names) and the history the desktop
// reads over the control pipe; a second copy shows the first copy's window, whose Blocks page shows
// the block with its flag. The service's stop leaves the desktop running; the stop mode ends it.
// Every wait is for a condition, with a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/program_names/program_names.h"
#include "platform/testing/as_unprivileged_user_linux.h"
#include "platform/testing/test_support.h"
#include "tests/end_to_end/testing/service_program_fixture.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;
using testing::Await;
using testing::kListedName;
using testing::kServiceName;
using testing::RunCommand;

// The popup's fixed size on a screen of 96 dots per inch.
constexpr int kPopupWidth = 320;
constexpr int kPopupHeight = 176;
const std::string kNobody = std::to_string(p::test::kNobodyId);

std::string ProcText(uint32_t processId, const char* name) {
    std::ifstream in("/proc/" + std::to_string(processId) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The real user id of a process, from its status.
std::optional<uint32_t> RealUserId(uint32_t processId) {
    std::smatch match;
    const std::string status = ProcText(processId, "status");
    static const std::regex uidLine("\\nUid:\\s+([0-9]+)\\s");
    if (!std::regex_search(status, match, uidLine)) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(match[1].str()));
}

// The number after `label` in xwininfo's description of a window; 0 when there is none.
int Dimension(const std::string& info, const std::string& label) {
    std::smatch match;
    if (!std::regex_search(info, match, std::regex("\\n\\s+" + label + ":\\s+([0-9]+)"))) return 0;
    return std::stoi(match[1].str());
}

// What a screenshot shows: its colours, and how many of its pixels are the red of the German flag
// (the listed name's country), which nothing else the program draws uses.
struct Picture {
    size_t colours = 0;
    uint64_t flagRedPixels = 0;
};

struct MappedWindow {
    std::string id;
    int width = 0;
    int height = 0;
};

class DesktopEndToEndTest : public testing::ServiceProgramFixture {
protected:
    DesktopEndToEndTest() : ServiceProgramFixture(p::test::FolderOfThisProgram()) {}

    void SetUp() override {
        if (!p::test::IsRoot()) GTEST_SKIP() << "needs root to start the desktop as another user";
        const std::string signedDesktop = p::test::ProgramBesideThisOne("desktop_signed");
        if (!std::filesystem::exists(signedDesktop)) GTEST_SKIP() << "no test signing PKI";
        // The trust of the code-signing stand-in: the test state folder's roots and revocation lists.
        const char* testState = std::getenv("QVSKY_STATE_DIR");
        if (testState == nullptr || !std::filesystem::exists(std::string(testState) + "/code-signing-roots.pem")) {
            GTEST_SKIP() << "no code-signing roots in the test state folder (QVSKY_STATE_DIR)";
        }
        const std::string trustFrom = testState;
        ServiceProgramFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;

        // Starts come only from folders root alone may change; nobody reaches the pipes.
        std::filesystem::permissions(moduleFolder_.Utf8(), std::filesystem::perms(0755));
        std::filesystem::permissions(folder_.Utf8(), std::filesystem::perms(0755));
        desktop_ = apiFolder_ + "/" + p::kDesktopProgramFileName;
        std::filesystem::copy_file(signedDesktop, desktop_);
        std::filesystem::permissions(desktop_, std::filesystem::perms(0755));
        const std::string state = folder_.Utf8("state");
        std::filesystem::create_directories(state);
        std::filesystem::copy(trustFrom + "/code-signing-roots.pem", state);
        if (std::filesystem::exists(trustFrom + "/code-signing-crls")) {
            std::filesystem::copy(trustFrom + "/code-signing-crls", state + "/code-signing-crls",
                                  std::filesystem::copy_options::recursive);
        }

        // An X server of the test's own on a free display, which the session's user may use.
        const std::string displayFile = folder_.Utf8("display");
        const testing::Output started =
            RunCommand("Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 -dpi 96 3>" + displayFile +
                       " >" + folder_.Utf8("xvfb.log") + " 2>&1 & echo $!");
        xvfb_ = started.text.substr(0, started.text.find('\n'));
        ASSERT_TRUE(Await(
            [&] {
                std::error_code error;
                const auto size = std::filesystem::file_size(displayFile, error);
                return !error && size > 0;
            },
            10s))
            << RunCommand("cat " + folder_.Utf8("xvfb.log")).text;
        std::ifstream(displayFile) >> display_;
        display_ = ":" + display_;
        std::ofstream(state + "/user_sessions") << "nobody\tactive\t" << display_ << "\n";
    }

    void TearDown() override {
        if (!desktop_.empty()) RunCommand(programPath_ + " --stop-desktop-for-user-sessions " + desktop_ + " 2>&1");
        if (!xvfb_.empty()) RunCommand("kill " + xvfb_);
        ServiceProgramFixture::TearDown();
    }

    // The running copies of the service's desktop executable.
    std::vector<uint32_t> Desktops() {
        std::vector<p::ProcessEntry> processes;
        EXPECT_EQ(p::ListProcesses(processes), 0u);
        std::vector<uint32_t> found;
        for (const p::ProcessEntry& process : processes) {
            if (p::ProcessImagePath(process.id) == desktop_) found.push_back(process.id);
        }
        return found;
    }

    std::string X(const std::string& command) { return RunCommand("DISPLAY=" + display_ + " " + command).text; }

    // The top-level windows of the process that the X server shows (the toolkit puts the process id
    // on each of them).
    std::vector<MappedWindow> MappedWindows(uint32_t processId) {
        std::vector<MappedWindow> windows;
        const std::string children = X("xwininfo -root -children 2>/dev/null");
        static const std::regex windowLine("\\n\\s+(0x[0-9a-f]+) ");
        for (auto it = std::sregex_iterator(children.begin(), children.end(), windowLine); it != std::sregex_iterator();
             ++it) {
            const std::string id = (*it)[1].str();
            const std::string pid = X("xprop -id " + id + " _NET_WM_PID 2>/dev/null");
            if (pid.find(" = " + std::to_string(processId) + "\n") == std::string::npos) continue;
            const std::string info = X("xwininfo -id " + id + " 2>/dev/null");
            if (info.find("IsViewable") == std::string::npos) continue;
            windows.push_back({id, Dimension(info, "Width"), Dimension(info, "Height")});
        }
        return windows;
    }

    std::optional<MappedWindow> Popup(uint32_t processId) {
        for (const MappedWindow& window : MappedWindows(processId)) {
            if (window.width == kPopupWidth && window.height == kPopupHeight) return window;
        }
        return std::nullopt;
    }

    // Saves the window as the X server shows it (as build/.../screenshots/NAME.png) and reads it back.
    Picture Screenshot(const MappedWindow& window, const std::string& name) {
        const std::string folder = QVSKY_SCREENSHOT_DIR;
        std::filesystem::create_directories(folder);
        const std::string file = folder + "/" + name + ".png";
        Picture picture;
        if (!X("xwd -silent -id " + window.id + " | xwdtopnm 2>/dev/null | pnmtopng >" + file + " && echo saved")
                 .starts_with("saved")) {
            return picture;
        }
        // One line per colour: red, green, blue, luminance, pixels.
        std::istringstream lines(RunCommand("pngtopnm " + file + " | ppmhist -noheader").text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            int red = 0, green = 0, blue = 0, luminance = 0;
            uint64_t pixels = 0;
            if (!(fields >> red >> green >> blue >> luminance >> pixels)) continue;
            ++picture.colours;
            if (red == 255 && green == 0 && blue == 0) picture.flagRedPixels += pixels;
        }
        return picture;
    }

    // A command as the session's user, with the environment the launcher gives it.
    std::string AsNobody(const std::string& command) {
        const std::string runtime = "/run/user/" + kNobody;
        return "setpriv --reuid=" + kNobody + " --regid=" + kNobody + " --clear-groups env -i HOME=/ USER=nobody" +
               " PATH=/usr/bin:/bin DISPLAY=" + display_ + " QVSKY_RUNTIME_DIR=" + folder_.Utf8("run") +
               " QVSKY_STATE_DIR=" + folder_.Utf8("state") +
               (std::filesystem::exists(runtime) ? " XDG_RUNTIME_DIR=" + runtime : std::string()) +
               " ASAN_OPTIONS=detect_leaks=0 " + command;
    }

    std::string desktop_;
    std::string display_;
    std::string xvfb_;
};

TEST_F(DesktopEndToEndTest, TheLaunchedDesktopShowsABlockInItsPopupAndHistoryAndTheStopModeEndsIt) {
    ASSERT_EQ(Send(kServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceRunning));
    ASSERT_TRUE(AwaitStatusText("Protected")) << Ask("status").text;

    // The service started the desktop in nobody's session, minimised, from its own module folder.
    std::vector<uint32_t> desktops;
    ASSERT_TRUE(Await([&] { return (desktops = Desktops()).size() == 1; })) << Ask("status").text;
    const uint32_t desktop = desktops[0];
    EXPECT_EQ(RealUserId(desktop), p::test::kNobodyId);
    EXPECT_EQ(p::ProcessSessionId(desktop), p::test::kNobodyId);
    EXPECT_EQ(ProcText(desktop, "cmdline"), desktop_ + '\0' + "--minimized" + '\0');
    const std::string nul(1, '\0');
    EXPECT_NE((nul + ProcText(desktop, "environ")).find(nul + "DISPLAY=" + display_ + nul), std::string::npos);
    EXPECT_TRUE(MappedWindows(desktop).empty()) << "a minimised start showed a window";

    // Queries for the listed name, refused by the driver (which may get the list a moment after
    // "Protected"), until the desktop, whose subscription to the event pipe the test cannot see,
    // shows the block in its popup.
    ASSERT_TRUE(ConnectInjection());
    ASSERT_TRUE(Await([&] { return !NamePermitted(kListedName); }));
    std::optional<MappedWindow> popup = Popup(desktop);
    for (int query = 0; query < 30 && !popup; ++query) {
        EXPECT_FALSE(NamePermitted(kListedName));
        Await([&] { return (popup = Popup(desktop)).has_value(); }, 1s);
    }
    ASSERT_TRUE(popup) << "no popup window of " << kPopupWidth << " x " << kPopupHeight;
    Picture picture;
    EXPECT_TRUE(Await([&] { return (picture = Screenshot(*popup, "end-to-end-popup")).flagRedPixels > 0; }, 10s))
        << "the popup shows no German flag; colours: " << picture.colours;

    // The history as the desktop reads it, over the control pipe as nobody.
    const std::string blocks = RunCommand(AsNobody(std::string(QVSKY_PIPE_CLIENT_PROGRAM) + " recent-blocks 10")).text;
    EXPECT_NE(blocks.find(std::string("hostname=") + kListedName), std::string::npos) << blocks;
    EXPECT_NE(blocks.find("country=DE"), std::string::npos) << blocks;

    // A second copy in the session hands over to the first, which shows its window; the window's
    // Blocks page (Alt+3) lists the block with its flag.
    const testing::Output second = RunCommand(AsNobody(desktop_ + " 2>&1"));
    EXPECT_TRUE(second.ok) << second.text;
    std::optional<MappedWindow> window;
    EXPECT_TRUE(Await([&] {
        for (const MappedWindow& shown : MappedWindows(desktop)) {
            if (shown.width > kPopupWidth) window = shown;
        }
        return window.has_value();
    }));
    if (window) {
        EXPECT_TRUE(Await([&] { return (picture = Screenshot(*window, "end-to-end-window")).colours > 16; }))
            << "the window stays blank";
        EXPECT_EQ(picture.flagRedPixels, 0u) << "the start page shows a flag";
        X("timeout 10 xdotool windowfocus --sync " + window->id + " key alt+3");
        EXPECT_TRUE(Await([&] { return (picture = Screenshot(*window, "end-to-end-blocks")).flagRedPixels > 0; }))
            << "the Blocks page shows no German flag; colours: " << picture.colours;
    }
    EXPECT_EQ(Desktops(), desktops);

    // The service's stop leaves the user's desktop alone; the stop mode ends it.
    injection_.reset();
    ASSERT_EQ(Send(kServiceName, p::kServiceControlStop), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceStopped));
    EXPECT_EQ(Desktops(), desktops);
    const testing::Output stopped =
        RunCommand(programPath_ + " --stop-desktop-for-user-sessions " + desktop_ + " 2>&1");
    EXPECT_TRUE(stopped.ok) << stopped.text;
    EXPECT_TRUE(Await([&] { return Desktops().empty(); }, 10s));
}

}  // namespace
}  // namespace qvsky::service
