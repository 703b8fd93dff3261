/*
 * Tests ServiceStatusReporter against the fake service host using two tables of cases. The
 * sequence table sends one thread's reports after registration. It then compares each recorded
 * status (state, exit code and check point) with the expected list, which shows the check point
 * counting pending reports and every report after a stopped one being dropped. The concurrency
 * table has the test thread and a second thread report at once with different wait hints. It
 * checks that each recorded status belongs whole to one thread, that check points rise by one in
 * the merged order, and that a stopped report comes last with check point 0.
 */
#include "service/core/service_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/service_host/service_host_fake.h"

namespace qvsky::service {
namespace {

using platform::FakeServiceHost;
using platform::kServiceRunning;
using platform::kServiceStartPending;
using platform::kServiceStopped;
using platform::kServiceStopPending;

// One call to Report as a case gives it; the wait hint comes from the test body, 0 in the sequence
// test and one value per thread in the concurrency test.
struct Report {
    uint32_t state;
    uint32_t exitCode;
};

// A status the fake manager is expected to have recorded, with the check point the reporter should
// have put in it.
struct Sent {
    uint32_t state;
    uint32_t exitCode;
    uint32_t checkPoint;
};

struct SequenceCase {
    const char* caseName;
    std::vector<Report> reports;
    std::vector<Sent> sent;
};

// In StartAndStop the two start-pending reports get check points 1 and 2, running resets to 0, and
// the stop-pending after it counts again from 1. NothingAfterStopped expects only two statuses
// because the three reports after the stopped one are dropped.
const SequenceCase kSequenceCases[] = {
    {"StartAndStop",
     {{kServiceStartPending, 0},
      {kServiceStartPending, 0},
      {kServiceRunning, 0},
      {kServiceStopPending, 0},
      {kServiceStopped, 0}},
     {{kServiceStartPending, 0, 1},
      {kServiceStartPending, 0, 2},
      {kServiceRunning, 0, 0},
      {kServiceStopPending, 0, 1},
      {kServiceStopped, 0, 0}}},
    {"NothingAfterStopped",
     {{kServiceStartPending, 0},
      {kServiceStopped, 1066},
      {kServiceStopPending, 0},
      {kServiceRunning, 0},
      {kServiceStopped, 0}},
     {{kServiceStartPending, 0, 1}, {kServiceStopped, 1066, 0}}},
    {"StopPendingAfterRunningCountsAgain",
     {{kServiceRunning, 0}, {kServiceStopPending, 0}, {kServiceStopPending, 0}, {kServiceStopped, 0}},
     {{kServiceRunning, 0, 0}, {kServiceStopPending, 0, 1}, {kServiceStopPending, 0, 2}, {kServiceStopped, 0, 0}}},
};

class ServiceStatusSequenceTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(ServiceStatusSequenceTest, ReportsSent) {
    const SequenceCase& c = GetParam();
    FakeServiceHost manager;
    ServiceStatusReporter reporter(manager);
    reporter.Report(kServiceStartPending, 0, 0);  // before registration: dropped
    ASSERT_TRUE(reporter.Register(u"QVSkyAPI", [](const platform::ServiceControlEvent&) { return 0u; }));
    for (const Report& report : c.reports) reporter.Report(report.state, report.exitCode, 0);
    const auto statuses = manager.Statuses();
    // The expected lists leave out the pre-registration report, and the size is checked first so
    // the indexed loop never reads past either list.
    ASSERT_EQ(statuses.size(), c.sent.size());
    for (size_t i = 0; i < statuses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(statuses[i].currentState, c.sent[i].state);
        EXPECT_EQ(statuses[i].win32ExitCode, c.sent[i].exitCode);
        EXPECT_EQ(statuses[i].checkPoint, c.sent[i].checkPoint);
    }
}

// The name generator makes each caseName the test's name, so case names must be unique, valid test
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceStatusSequenceTest, testing::ValuesIn(kSequenceCases),
                         [](const auto& param) { return std::string(param.param.caseName); });

// The service thread and the control thread report at once: every report is sent whole, the check
// points grow by one from report to report in the order sent, and a stopped report is the last.
struct ConcurrentCase {
    const char* caseName;
    std::vector<Report> serviceThread;
    std::vector<Report> controlThread;
    bool endsStopped;
};

// Builds `count` copies of `report`, optionally followed by one final report; e.g. 300
// stop-pending copies plus a stopped last report gives 301 reports.
std::vector<Report> Repeated(Report report, size_t count, std::optional<Report> last = std::nullopt) {
    std::vector<Report> reports(count, report);
    if (last) reports.push_back(*last);
    return reports;
}

// The last two cases end the service thread's script with a stopped report, so control-thread
// reports arriving after it must be dropped; the first case has no stop, so all 1000 reports must
// be recorded.
const ConcurrentCase kConcurrentCases[] = {
    {"PendingFromBothThreads", Repeated({kServiceStartPending, 0}, 500), Repeated({kServiceStopPending, 0}, 500),
     false},
    {"StopPendingRacesTheStop", Repeated({kServiceStopPending, 0}, 300, Report{kServiceStopped, 0}),
     Repeated({kServiceStopPending, 0}, 500), true},
    {"FailedStartRacesTheStopControl", Repeated({kServiceStartPending, 0}, 200, Report{kServiceStopped, 1066}),
     Repeated({kServiceStopPending, 0}, 500), true},
};

class ServiceStatusConcurrencyTest : public testing::TestWithParam<ConcurrentCase> {};

TEST_P(ServiceStatusConcurrencyTest, ReportsStayWholeAndInOrder) {
    const ConcurrentCase& c = GetParam();
    FakeServiceHost manager;
    ServiceStatusReporter reporter(manager);
    ASSERT_TRUE(reporter.Register(u"QVSkyAPI", [](const platform::ServiceControlEvent&) { return 0u; }));
    // Both threads run this loop; the wait hint each passes (10000 for the control thread, 3000
    // for this one) is how a recorded status is traced back to its sender.
    const auto run = [&reporter](const std::vector<Report>& reports, uint32_t waitHint) {
        for (const Report& report : reports) reporter.Report(report.state, report.exitCode, waitHint);
    };
    // std::cref hands the case's vector to the thread by reference instead of copying it.
    std::thread control(run, std::cref(c.controlThread), 10000u);
    run(c.serviceThread, 3000u);
    control.join();

    const auto statuses = manager.Statuses();
    ASSERT_FALSE(statuses.empty());
    // The check point starts at 0 after registration, so the first recorded pending report must
    // carry 1.
    uint32_t previous = 0;
    for (size_t i = 0; i < statuses.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& status = statuses[i];
        // The wait hint tells which thread sent the report: its state must be that thread's.
        const bool fromControl = status.waitHint == 10000;
        if (fromControl) {
            EXPECT_EQ(status.currentState, kServiceStopPending);
        } else {
            EXPECT_EQ(status.waitHint, 3000u);
        }
        // A stopped report carries check point 0 and must be the last status recorded; nothing
        // follows it, so the running count is skipped.
        if (status.currentState == kServiceStopped) {
            EXPECT_EQ(i, statuses.size() - 1) << "a report was sent after the stopped one";
            EXPECT_EQ(status.checkPoint, 0u);
            continue;
        }
        EXPECT_EQ(status.checkPoint, previous + 1);
        previous = status.checkPoint;
    }
    EXPECT_EQ(statuses.back().currentState == kServiceStopped, c.endsStopped);
    if (!c.endsStopped) {
        // Without a stop nothing is dropped: 500 + 500 reports give 1000 statuses.
        EXPECT_EQ(statuses.size(), c.serviceThread.size() + c.controlThread.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceStatusConcurrencyTest, testing::ValuesIn(kConcurrentCases),
                         [](const auto& param) { return std::string(param.param.caseName); });

}  // namespace
}  // namespace qvsky::service
