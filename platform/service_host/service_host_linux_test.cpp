// The Linux service host against a fake manager: a listening SOCK_SEQPACKET socket in a temporary
// folder, playing the stand-in service manager's side of service_host_protocol.h.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>

#include "platform/handles/fd_linux.h"
#include "platform/service_host/service_host.h"
#include "platform/service_host/service_host_protocol.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

namespace protocol = service_protocol;

// Only a broken dispatcher makes the fake manager wait this long for a message.
constexpr int kPatienceMs = 30'000;

// Messages as the protocol lays them out, built here apart from the backend's own encoder.
std::string Words(std::initializer_list<uint32_t> words) {
    // Each word goes out as four bytes, low byte first, so Words({0x0102}) yields the bytes 02 01
    // 00 00. This encoder is kept separate from the backend's, so the test can catch encoding
    // mistakes in the backend.
    std::string message;
    for (const uint32_t word : words) {
        for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<char>(word >> shift));
    }
    return message;
}

// A status message is 32 bytes: the kind word, then the seven ServiceStatus fields in declaration
// order.
std::string StatusMessage(const ServiceStatus& s) {
    return Words({protocol::kStatus, s.serviceType, s.currentState, s.controlsAccepted, s.win32ExitCode,
                  s.serviceSpecificExitCode, s.checkPoint, s.waitHint});
}

// The start message: the arguments NUL-terminated after the kind.
std::string StartMessage(std::initializer_list<std::string_view> arguments) {
    // For example, StartMessage({"a"}) is the four-byte kind followed by 'a' and a NUL, six bytes
    // in all.
    std::string message = Words({protocol::kStart});
    for (const std::string_view argument : arguments) {
        message.append(argument);
        message.push_back('\0');
    }
    return message;
}

class FakeManager {
public:
    // path_ is built from folder_, which works only because folder_ is declared first and so is
    // constructed first.
    FakeManager() : path_(folder_.Utf8("control.sock")) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zero-filled and the copy stops one byte short, so sun_path always ends in
        // a NUL. A path that is too long gets truncated.
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        // The backlog of 1 is enough because each test connects only one dispatcher.
        listener_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener_.get(), 1) != 0) {
            ADD_FAILURE() << "the fake manager cannot listen on " << path_ << ": " << std::strerror(errno);
        }
    }

    const std::string& Path() const { return path_; }

    // Waits up to kPatienceMs for a pending connection before calling accept4. It returns false on
    // a timeout or a failed accept, so a dispatcher that never connects cannot hang the test.
    bool Accept() {
        if (!Readable(listener_.get())) return false;
        connection_.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(connection_);
    }

    // One send is one datagram, which is one protocol message. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of SIGPIPE.
    void Send(const std::string& message) {
        EXPECT_EQ(send(connection_.get(), message.data(), message.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(message.size()));
    }

    // Nothing once the program has closed the connection.
    std::optional<std::string> Receive() {
        // A timeout returns a readable placeholder, not nullopt, so a missing message fails the
        // comparison without looking like a closed connection.
        if (!Readable(connection_.get())) return std::string("(nothing arrived)");
        // The buffer is sized to the protocol's largest message, because SOCK_SEQPACKET drops
        // whatever part of a datagram does not fit.
        std::string buffer(protocol::kMaxMessageBytes, '\0');
        const ssize_t length = recv(connection_.get(), buffer.data(), buffer.size(), 0);
        // recv returns 0 when the peer has closed, and a negative value on error. Both count as
        // "connection gone".
        if (length <= 0) return std::nullopt;
        buffer.resize(static_cast<size_t>(length));
        return buffer;
    }

    // Closing the accepted socket is how the dispatcher sees the manager leave.
    void Disconnect() { connection_.reset(); }

private:
    // poll also reports a hung-up socket as ready, so Receive still reaches recv and sees the 0
    // that means closed.
    static bool Readable(int fd) {
        pollfd watched{fd, POLLIN, 0};
        return poll(&watched, 1, kPatienceMs) == 1;
    }

    test::TempFolder folder_;
    std::string path_;
    UniqueFd listener_;
    UniqueFd connection_;
};

class ServiceHostTest : public testing::Test {
protected:
    // manager_ is already listening when SetUp runs, so pointing the variable at its path lets the
    // dispatcher connect at once. TearDown removes the variable so it does not leak into later
    // tests.
    void SetUp() override { setenv(protocol::kControlSocketVariable, manager_.Path().c_str(), 1); }
    void TearDown() override { unsetenv(protocol::kControlSocketVariable); }

    // The dispatcher blocks until the main returns, so it runs beside the fake manager.
    std::future<uint32_t> StartDispatcher(ServiceMainFunction main) {
        // 0 when it ran, else its error.
        return std::async(std::launch::async, [this, main = std::move(main)] {
            uint32_t error = 0;
            // The error argument is only read when RunDispatcher fails, which gives 0 for success.
            return host_.RunDispatcher(u"QVSkyAPI", main, error) ? 0u : error;
        });
    }

    IServiceHost& host_ = SystemServiceHost();
    FakeManager manager_;
};

TEST_F(ServiceHostTest, RunsTheMainAndAnswersControlsUntilTheMainReturns) {
    const ServiceStatus startPending{kServiceWin32OwnProcess, kServiceStartPending, 0, 0, 0, 1, 3000};
    const ServiceStatus running{
        kServiceWin32OwnProcess, kServiceRunning, kServiceAcceptStop | kServiceAcceptSessionChange, 0, 0, 0, 0};
    const ServiceStatus stopPending{kServiceWin32OwnProcess, kServiceStopPending, 0, 0, 0, 2, 5000};
    const ServiceStatus stopped{kServiceWin32OwnProcess, kServiceStopped, 0, 1066, 42, 0, 0};

    // The two promises hold the main at fixed points. mayRegister lets the test send a control
    // before any handler exists, and mayFinish lets the test send controls while the service is
    // running.
    std::promise<void> mayRegister;
    std::promise<void> mayFinish;
    std::vector<std::u16string> arguments;
    std::vector<ServiceControlEvent> events;
    // The handles are written by the main's thread and read by the test thread, so they are
    // atomic.
    std::atomic<ServiceStatusHandle> handle{nullptr};
    std::atomic<ServiceStatusHandle> wrongNameHandle{nullptr};
    const ServiceControlHandler handler = [&](const ServiceControlEvent& event) -> uint32_t {
        events.push_back(event);
        // A handler may report a status itself, as a stop handler does.
        if (event.control == kServiceControlStop) {
            EXPECT_TRUE(host_.SetStatus(handle, stopPending));
        }
        // Pause gets kErrorCallNotImplemented and every other control gets 0, which is what the
        // ControlCase table below expects as replies.
        return event.control == kServiceControlPause ? kErrorCallNotImplemented : 0;
    };
    std::future<uint32_t> dispatcher = StartDispatcher([&](const std::vector<std::u16string>& received) {
        arguments = received;
        mayRegister.get_future().wait();
        // A name other than the one given to RunDispatcher must give a null handle; this is
        // checked after the run.
        wrongNameHandle = host_.RegisterHandler(u"OtherService", handler);
        handle = host_.RegisterHandler(u"QVSkyAPI", handler);
        EXPECT_TRUE(host_.SetStatus(handle, startPending));
        EXPECT_TRUE(host_.SetStatus(handle, running));
        mayFinish.get_future().wait();
        EXPECT_TRUE(host_.SetStatus(handle, stopped));
    });

    ASSERT_TRUE(manager_.Accept());
    // The hello is the kind word followed by the service name, with no terminator.
    EXPECT_EQ(manager_.Receive(), Words({protocol::kHello}) + "QVSkyAPI");
    // The two-byte UTF-8 argument must reach the main as the single UTF-16 unit checked at the
    // end.
    manager_.Send(StartMessage({"QVSkyAPI", "--console", "\xC3\xA5"}));
    // The main is still waiting on mayRegister, so no handler exists yet and the dispatcher itself
    // answers the interrogate.
    manager_.Send(Words({protocol::kControl, kServiceControlInterrogate, 0, 0}));
    EXPECT_EQ(manager_.Receive(), Words({protocol::kControlReply, kErrorServiceCannotAcceptCtrl}))
        << "no handler is registered yet";

    mayRegister.set_value();
    // Status messages must arrive in the order the main reports them.
    EXPECT_EQ(manager_.Receive(), StatusMessage(startPending));
    EXPECT_EQ(manager_.Receive(), StatusMessage(running));
    struct ControlCase {
        ServiceControlEvent event;
        uint32_t reply;
    };
    for (const ControlCase& c :
         {ControlCase{{kServiceControlPause, 0, 0}, kErrorCallNotImplemented},
          ControlCase{{kServiceControlSessionChange, 5, 7}, 0}, ControlCase{{kServiceControlStop, 0, 0}, 0}}) {
        SCOPED_TRACE(c.event.control);
        manager_.Send(Words({protocol::kControl, c.event.control, c.event.eventType, c.event.sessionId}));
        // The stop handler reports stopPending from inside the handler, so that status must arrive
        // before the control reply.
        if (c.event.control == kServiceControlStop) {
            EXPECT_EQ(manager_.Receive(), StatusMessage(stopPending));
        }
        EXPECT_EQ(manager_.Receive(), Words({protocol::kControlReply, c.reply}));
    }
    mayFinish.set_value();
    EXPECT_EQ(manager_.Receive(), StatusMessage(stopped));
    // nullopt means recv read 0 bytes, meaning the dispatcher closed its end after the main
    // returned.
    EXPECT_EQ(manager_.Receive(), std::nullopt) << "the dispatcher closes the connection at its end";
    // get() waits for the dispatcher thread, so the reads below of arguments and events see
    // everything it wrote.
    EXPECT_EQ(dispatcher.get(), 0u);

    EXPECT_EQ(arguments, (std::vector<std::u16string>{u"QVSkyAPI", u"--console", u"\u00E5"}));
    EXPECT_EQ(wrongNameHandle, nullptr);
    EXPECT_NE(handle, nullptr);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].control, kServiceControlSessionChange);
    EXPECT_EQ(events[1].eventType, 5u);
    EXPECT_EQ(events[1].sessionId, 7u);
    // After the dispatcher has returned, both registering a handler and reporting a status must
    // fail.
    EXPECT_EQ(host_.RegisterHandler(u"QVSkyAPI", handler), nullptr) << "no dispatcher runs now";
    EXPECT_FALSE(host_.SetStatus(handle, stopped));
}

TEST_F(ServiceHostTest, AManagerThatLeavesLetsTheMainEnd) {
    std::promise<void> managerGone;
    // The flag starts true, so a main that never reaches the SetStatus call also fails the final
    // check.
    std::atomic<bool> reportedAfterLeaving{true};
    std::future<uint32_t> dispatcher = StartDispatcher([&](const std::vector<std::u16string>&) {
        const ServiceStatusHandle handle =
            host_.RegisterHandler(u"QVSkyAPI", [](const ServiceControlEvent&) { return 0u; });
        EXPECT_NE(handle, nullptr);
        managerGone.get_future().wait();
        reportedAfterLeaving = host_.SetStatus(handle, ServiceStatus{});
    });
    ASSERT_TRUE(manager_.Accept());
    // This reads and discards the hello.
    EXPECT_TRUE(manager_.Receive());
    manager_.Send(StartMessage({"QVSkyAPI"}));
    // The manager disconnects before the main is released, so the main's SetStatus runs on a
    // closed connection. The dispatcher must still return 0 once the main returns.
    manager_.Disconnect();
    managerGone.set_value();
    EXPECT_EQ(dispatcher.get(), 0u);
    EXPECT_FALSE(reportedAfterLeaving);
}

// Ways the dispatcher ends before the service starts: the main never runs.
struct EarlyEndCase {
    const char* name;
    // Manager keeps the fixture's socket path, Unset removes the variable, and NothingListens
    // points it at a path where no socket exists.
    enum class Variable { Manager, Unset, NothingListens } variable;
    std::function<void(FakeManager&)> manager;
    uint32_t result;
};

class ServiceHostEarlyEndTest : public ServiceHostTest, public testing::WithParamInterface<EarlyEndCase> {};

TEST_P(ServiceHostEarlyEndTest, ReturnsTheErrorWithoutRunningTheMain) {
    const EarlyEndCase& c = GetParam();
    // This undoes the fixture's SetUp for this case. TearDown unsets the variable again, which
    // does no harm.
    if (c.variable == EarlyEndCase::Variable::Unset) unsetenv(protocol::kControlSocketVariable);
    // The folder is declared outside the if so that it outlives the dispatcher run that uses its
    // path.
    const test::TempFolder empty;
    if (c.variable == EarlyEndCase::Variable::NothingListens) {
        setenv(protocol::kControlSocketVariable, empty.Utf8("nothing.sock").c_str(), 1);
    }
    std::atomic<bool> mainRan{false};
    std::future<uint32_t> dispatcher = StartDispatcher([&](const std::vector<std::u16string>&) { mainRan = true; });
    // The manager's side of the exchange runs on the test thread while the dispatcher waits for
    // it. Cases with no manager leave this null.
    if (c.manager) c.manager(manager_);
    EXPECT_EQ(dispatcher.get(), c.result);
    EXPECT_FALSE(mainRan);
}

// ASSERT_TRUE inside a void helper only returns from the helper, not from the test.
void AcceptHello(FakeManager& manager) {
    ASSERT_TRUE(manager.Accept());
    EXPECT_EQ(manager.Receive(), Words({protocol::kHello}) + "QVSkyAPI");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceHostEarlyEndTest,
    testing::Values(EarlyEndCase{"NotStartedAsAService", EarlyEndCase::Variable::Unset, nullptr, 1063},
                    EarlyEndCase{"NothingListens", EarlyEndCase::Variable::NothingListens, nullptr, 1063},
                    EarlyEndCase{"Refused", EarlyEndCase::Variable::Manager,
                                 [](FakeManager& manager) {
                                     AcceptHello(manager);
                                     // A Refuse carries its own error number, and the expected
                                     // dispatcher result is that same number, passed through
                                     // unchanged.
                                     manager.Send(Words({protocol::kRefuse, 1060}));
                                 },
                                 1060},
                    EarlyEndCase{"ClosedBeforeStart", EarlyEndCase::Variable::Manager,
                                 [](FakeManager& manager) {
                                     AcceptHello(manager);
                                     // Closing after the hello, with no Start, must give the same
                                     // result as the two cases where no manager is reachable.
                                     manager.Disconnect();
                                 },
                                 1063}),
    [](const testing::TestParamInfo<EarlyEndCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvsky::platform
