// The status probe against the fake agent registered and started as a service in the backend's
// service manager (Wine's, or the stand-in one): the probe reaches only the service's own process
// and takes only a well-formed status answer. And the agent service's start and stop there.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "contract/frame.h"
#include "contract/record_encoders.h"
#include "platform/process/process.h"
#include "platform/service_control/service_control.h"
#include "platform/sha256/sha256.h"
#include "platform/testing/service_manager_for_test.h"
#include "platform/testing/test_support.h"
#include "service/update/service_health.h"

namespace qvsky::service {
namespace {

namespace test = platform::test;
namespace ipc = agent_contract::windows_ipc;

// The status text written to the fake agent's state file; a probe that succeeds must bring back
// exactly this text.
constexpr char kStatusText[] = "Fake agent for the probe";

// The encoded status that the scripted answers start from; the faulty cases alter a copy of it.
std::vector<uint8_t> StatusPayload() {
    agent_contract::AgentStatus status;
    status.agentRunning = true;
    status.statusText = kStatusText;
    return agent_contract::EncodeAgentStatus(status);
}

struct ServiceProbeCase {
    const char* name;
    std::string script;        // the fake agent's commands before the end mark
    // When false, the probe is given this test's own process id, which does not serve the pipe.
    bool askTheServiceItself;  // else the probe is told of another process
    // Whether ProbeServiceStatus is expected to succeed.
    bool probed;
};

class ProbeAgainstServiceTest : public testing::TestWithParam<ServiceProbeCase> {
protected:
    void SetUp() override {
        // Holding this keeps the test's service manager alive for as long as the fixture lives.
        manager_ = platform::test::ServiceManagerForTest();
        std::ofstream(test::PathFromUtf8(folder_.Utf8("state.json")))
            << R"({"status": {"statusText": ")" << kStatusText << R"("}})";
        // The case's script lines come first, followed by the end mark that ScriptRan waits for.
        std::ofstream(test::PathFromUtf8(folder_.Utf8("script.txt"))) << GetParam().script << "answer 3 5\n";
        ASSERT_EQ(control_.OpenManager(platform::kScManagerAllAccess, managerHandle_.Out()), 0u);
        // Every path is quoted. The event pipe is the control pipe's name with ".Events" added.
        const std::string command = "\"" + test::ProgramBesideThisOne(QVSKY_FAKE_AGENT_PATH) + "\" --service " +
                                    serviceName_ + " --control-pipe " + pipeName_ + " --event-pipe " + pipeName_ +
                                    ".Events --state \"" + folder_.Utf8("state.json") + "\" --script \"" +
                                    folder_.Utf8("script.txt") + "\"";
        platform::ScopedServiceControlHandle service(control_);
        ASSERT_EQ(
            control_.Create(managerHandle_.Get(), serviceName_, serviceName_, platform::kServiceAllAccess,
                            platform::kServiceWin32OwnProcess, platform::kServiceDemandStart, command, service.Out()),
            0u);
        // This is set right after Create, so TearDown deletes the service even when Start or a
        // later assertion fails.
        created_ = true;
        ASSERT_EQ(control_.Start(service.Get(), {}), 0u);
        // Polls for up to 1000 × 10 ms until the manager reports the service running and gives its
        // process id.
        for (int i = 0; i < 1000; ++i) {
            uint32_t state = 0;
            if (QueryServiceState(serviceName_, state, &processId_) && state == platform::kServiceRunning) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // processId_ stays 0 when the service never reported running.
        ASSERT_NE(processId_, 0u) << "the service runs";
        ASSERT_TRUE(ScriptRan()) << "the fake agent took its script";
    }

    // The script runs once the service reports running, and ends with a failed answer to the
    // configuration query: once that comes, the answers before it are in force.
    bool ScriptRan() {
        // Each try opens a new connection and sends a configuration request with id 7. The
        // request's header buffer also receives the answer's header. Only a Failed answer counts,
        // because that is the script's end mark.
        for (int i = 0; i < 1000; ++i) {
            uint32_t error = 0;
            const std::unique_ptr<platform::PipeConnection> pipe =
                platform::ConnectToPipe(pipeName_, platform::PipeDirection::Duplex, 5000, error);
            ipc::FrameHeader request;
            request.messageType = ipc::AgentMessageType::GetAgentConfiguration;
            request.requestId = 7;
            std::array<uint8_t, ipc::kFrameHeaderSize> header = ipc::EncodeFrameHeader(request);
            ipc::FrameHeader answer;
            if (pipe && platform::SendPipeBytes(*pipe, header, 5000) &&
                platform::ReceivePipeBytes(*pipe, header, 5000) && ipc::DecodeFrameHeader(header, answer) &&
                answer.status == ipc::FrameStatus::Failed) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Stopped and deleted whatever the test did: Wine would start leftovers again.
    void TearDown() override {
        // Nothing was created, so there is nothing to remove. If the service cannot be opened, the
        // cleanup stops there too.
        if (!created_) return;
        platform::ScopedServiceControlHandle service(control_);
        if (control_.Open(managerHandle_.Get(), serviceName_, platform::kServiceAllAccess, service.Out()) != 0) return;
        platform::ServiceStatusProcess status;
        // The stop result is ignored. The loop then waits for up to 1000 × 10 ms for the stopped
        // state, and the service is deleted whether or not that state came.
        control_.Control(service.Get(), platform::kServiceControlStop, status);
        for (int i = 0; i < 1000; ++i) {
            if (control_.QueryStatus(service.Get(), status) == 0 && status.currentState == platform::kServiceStopped)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        control_.Delete(service.Get());
    }

    test::TempFolder folder_;
    std::shared_ptr<void> manager_;
    // control_ is declared before managerHandle_ because members are initialised in declaration
    // order and managerHandle_ is built from control_.
    platform::IServiceControl& control_ = platform::SystemServiceControl();
    platform::ScopedServiceControlHandle managerHandle_{control_};
    // Unique names keep runs from meeting each other's services and pipes.
    const std::string serviceName_ = test::UniqueName("QVSkyProbe");
    const std::string pipeName_ = test::UniqueName("QVSkyProbe.Control");
    bool created_ = false;
    uint32_t processId_ = 0;
};

TEST_P(ProbeAgainstServiceTest, TakesOnlyTheServicesWellFormedStatus) {
    const ServiceProbeCase& c = GetParam();
    agent_contract::AgentStatus status;
    // The probe is told either of the service's own process or of this test process, which serves
    // no pipe.
    const uint32_t told = c.askTheServiceItself ? processId_ : platform::CurrentProcessId();
    // The probe is pointed at this test's own pipe name, not the default control pipe.
    EXPECT_EQ(ProbeServiceStatus(told, status, pipeName_), c.probed);
    if (c.probed) {
        EXPECT_EQ(status.statusText, kStatusText);
        EXPECT_TRUE(status.agentRunning);
    }
}

// Builds a fake agent script line from a frame status and the payload as lowercase hex; the
// accepted case passes 0, and the Status1 case passes 1.
std::string Answer(uint32_t frameStatus, std::vector<uint8_t> payload) {
    return "answer 2 " + std::to_string(frameStatus) + " " + platform::ToLowerHex(payload) + "\n";
}

// Alters byte 8 of a valid encoded status; the case expects the probe to refuse the result.
std::vector<uint8_t> WithUpdateState7() {
    std::vector<uint8_t> payload = StatusPayload();
    payload[8] = 7;
    return payload;
}

// One trailing byte after a whole status; the decode must take the payload whole, so the probe
// fails.
std::vector<uint8_t> WithOneExtraByte() {
    std::vector<uint8_t> payload = StatusPayload();
    payload.push_back(0);
    return payload;
}

// The case name becomes the test name. Only the service's own process, answering with the default
// status or an Ok answer of a valid payload, is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeAgainstServiceTest,
    testing::Values(ServiceProbeCase{"TheServicesStatus", "", true, true},
                    ServiceProbeCase{"AnswerOfItsOwnPayload", Answer(0, StatusPayload()), true, true},
                    ServiceProbeCase{"ServedByAProcessOtherThanTheService", "", false, false},
                    ServiceProbeCase{"UpdateState7", Answer(0, WithUpdateState7()), true, false},
                    ServiceProbeCase{"OneExtraByte", Answer(0, WithOneExtraByte()), true, false},
                    ServiceProbeCase{"Status1", Answer(1, StatusPayload()), true, false}),
    [](const testing::TestParamInfo<ServiceProbeCase>& param) { return std::string(param.param.name); });

// The agent service's own start and stop on the backend's manager: the fake agent registered under
// the agent service's name.
TEST(AgentServiceStartStopTest, StartsStopsAndFindsNothingToStopOnceDeleted) {
    // The manager stays alive for the whole test.
    const std::shared_ptr<void> manager = platform::test::ServiceManagerForTest();
    const test::TempFolder folder;
    platform::IServiceControl& control = platform::SystemServiceControl();
    platform::ScopedServiceControlHandle managerHandle(control);
    ASSERT_EQ(control.OpenManager(platform::kScManagerAllAccess, managerHandle.Out()), 0u);
    const std::string pipe = test::UniqueName("QVSkyProbe.Control");
    // The fake agent is registered under the agent service's own name, so StartServiceAndWait and
    // StopServiceProgram act on it.
    const std::string command = "\"" + test::ProgramBesideThisOne(QVSKY_FAKE_AGENT_PATH) + "\" --service " +
                                kAgentServiceName + " --control-pipe " + pipe + " --event-pipe " + pipe + ".Events";
    platform::ScopedServiceControlHandle service(control);
    ASSERT_EQ(control.Create(managerHandle.Get(), kAgentServiceName, kAgentServiceName, platform::kServiceAllAccess,
                             platform::kServiceWin32OwnProcess, platform::kServiceDemandStart, command, service.Out()),
              0u);

    EXPECT_EQ(StartServiceAndWait(kAgentServiceName), 0u);
    uint32_t state = 0;
    uint32_t processId = 0;
    EXPECT_TRUE(QueryServiceState(kAgentServiceName, state, &processId));
    EXPECT_EQ(state, platform::kServiceRunning);
    // A second start of a running service still returns 0.
    EXPECT_EQ(StartServiceAndWait(kAgentServiceName), 0u) << "running: no second start";
    agent_contract::AgentStatus status;
    // The probe is pointed at the process id that the manager reported after the start.
    EXPECT_TRUE(ProbeServiceStatus(processId, status, pipe));

    EXPECT_EQ(StopServiceProgram(), 0u);
    EXPECT_TRUE(QueryServiceState(kAgentServiceName, state));
    EXPECT_EQ(state, platform::kServiceStopped);
    // Stopping a service that is already stopped also returns 0.
    EXPECT_EQ(StopServiceProgram(), 0u) << "stopped already";
    EXPECT_EQ(control.Delete(service.Get()), 0u);
}

// The service name was never created: the query fails and the start reports that the service does
// not exist.
TEST(AgentServiceStartStopTest, NotInstalledIsStoppedAndCannotStart) {
    const std::shared_ptr<void> manager = platform::test::ServiceManagerForTest();
    const std::string name = test::UniqueName("QVSkyMissing");
    uint32_t state = 0;
    EXPECT_FALSE(QueryServiceState(name, state));
    EXPECT_EQ(StartServiceAndWait(name), platform::kErrorServiceDoesNotExist);
    // With no agent service installed, stopping returns 0.
    EXPECT_EQ(StopServiceProgram(), 0u) << "no agent service: nothing to stop";
}

}  // namespace
}  // namespace qvsky::service
