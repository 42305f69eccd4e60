// The guard that every test program carries: a test that ends its process
// fails, naming itself, while death tests and the test's own children keep
// their exit statuses. The tests under watch are those of the probe program
// tests/guard/probe/earlyexitprobe.cpp, each run as a process of its own.

#include "support/ProgramRun.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace zqtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char kEndedEarly[] = ": the process was ended (exit called) while the test ran";

struct ProbeRun {
    int status;
    std::string output;
    std::string error;
};

ProbeRun runProbe(const std::string& filter)
{
    ProgramRun probe(testBinaryDir() / "earlyexitprobe", {"--gtest_filter=" + filter});
    const int status = probe.waitExit();
    return {status, probe.standardOutput(), probe.standardError()};
}

struct EndedEarly {
    const char* test;
};

void PrintTo(const EndedEarly& c, std::ostream* os) { *os << c.test; }

class EarlyExitGuardTest : public ::testing::TestWithParam<EndedEarly> {};

} // namespace

TEST_P(EarlyExitGuardTest, ATestThatEndsItsProcessFailsNamingItself)
{
    const std::string test = GetParam().test;
    const ProbeRun run = runProbe(test);
    EXPECT_EQ(run.status, 1) << run.output << run.error;
    EXPECT_THAT(run.error, HasSubstr("[  FAILED  ] " + test + kEndedEarly));
    EXPECT_THAT(run.output, HasSubstr("[ RUN      ] " + test));
}

INSTANTIATE_TEST_SUITE_P(EveryWayOut, EarlyExitGuardTest,
                         ::testing::Values(EndedEarly{"Probe.CallsExit"},
                                           EndedEarly{"Probe.CallsStdExitWithAFailureStatus"},
                                           EndedEarly{"Probe.CallsQuickExit"},
                                           EndedEarly{"Probe.CallsExitOnAnotherThread"}),
                         [](const ::testing::TestParamInfo<EndedEarly>& info) {
                             return std::string(info.param.test).substr(std::string("Probe.").size());
                         });

TEST(EarlyExitGuard, ATestThatEndsItsProcessStopsAWholeRunThatThenFails)
{
    const ProbeRun run = runProbe("Probe.CallsExit:Probe.ReachesItsEnd");
    EXPECT_EQ(run.status, 1) << run.output << run.error;
    EXPECT_THAT(run.error, HasSubstr(std::string("[  FAILED  ] Probe.CallsExit") + kEndedEarly));
}

TEST(EarlyExitGuard, DeathTestsAndChildProcessesKeepTheirOwnExitStatus)
{
    for (const char* test : {"Probe.ReachesItsEnd", "Probe.ExitsInsideFastDeathTests",
                             "Probe.ExitsInsideThreadsafeDeathTests", "Probe.AChildOfTheTestExits"}) {
        SCOPED_TRACE(test);
        const ProbeRun run = runProbe(test);
        EXPECT_EQ(run.status, 0) << run.output << run.error;
        EXPECT_THAT(run.output, HasSubstr("[  PASSED  ] 1 test."));
        EXPECT_THAT(run.error, Not(HasSubstr(kEndedEarly)));
    }
}

TEST(EarlyExitGuard, ADeathTestWhoseStatementReturnsStillFailsAsItDid)
{
    const ProbeRun run = runProbe("Probe.ADeathTestThatDoesNotExitStillFails");
    EXPECT_EQ(run.status, 1) << run.output << run.error;
    EXPECT_THAT(run.output, HasSubstr("[  FAILED  ] Probe.ADeathTestThatDoesNotExitStillFails"));
    EXPECT_THAT(run.error, Not(HasSubstr(kEndedEarly)));
}
