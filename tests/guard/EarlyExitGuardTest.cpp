// The guard that every test program carries, and the launcher that every
// test command runs through: a test that ends its process fails, naming
// itself, while death tests and the test's own children keep their exit
// statuses. The tests under watch are those of the probe program
// tests/guard/probe/earlyexitprobe.cpp, each run through the launcher as a
// process of its own, with the arguments ctest gives it.

#include "support/EarlyExitGuard.h"
#include "support/ProgramRun.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zqtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char kEndedEarly[] = ": the process was ended (exit called) while the test ran";
const char kEndedBeforeTheFramework[] =
    ": the test program ended with status 0 before the test framework finished";

struct ProbeRun {
    int status;
    std::string output;
    std::string error;
};

std::vector<std::string> probeCommand(const std::string& filter)
{
    return {(testBinaryDir() / "earlyexitprobe").string(), "--gtest_filter=" + filter,
            "--gtest_also_run_disabled_tests"};
}

ProbeRun runThroughLauncher(const std::vector<std::string>& command)
{
    ProgramRun launcher(testBinaryDir() / "testlauncher", command);
    const int status = launcher.waitExit();
    return {status, launcher.standardOutput(), launcher.standardError()};
}

ProbeRun runProbe(const std::string& filter) { return runThroughLauncher(probeCommand(filter)); }

struct EndedEarly {
    const char* test;
};

void PrintTo(const EndedEarly& c, std::ostream* os) { *os << c.test; }

std::string nameOf(const ::testing::TestParamInfo<EndedEarly>& info)
{
    return std::string(info.param.test).substr(std::string("Probe.").size());
}

// The run fails with 1, and the verdict names the test that ended it.
void expectFailsNamingItself(const std::string& test, const std::string& verdict)
{
    const ProbeRun run = runProbe(test);
    EXPECT_EQ(run.status, 1) << run.output << run.error;
    EXPECT_THAT(run.error, HasSubstr("[  FAILED  ] " + test + verdict));
    EXPECT_THAT(run.output, HasSubstr("[ RUN      ] " + test));
}

class EarlyExitGuardTest : public ::testing::TestWithParam<EndedEarly> {};

// No handler runs in the program on these ways out; the launcher sees the
// test framework's run left unfinished behind a status of 0.
class TestLauncherTest : public ::testing::TestWithParam<EndedEarly> {};

} // namespace

TEST_P(EarlyExitGuardTest, ATestThatEndsItsProcessFailsNamingItself)
{
    expectFailsNamingItself(GetParam().test, kEndedEarly);
}

INSTANTIATE_TEST_SUITE_P(EveryWayOut, EarlyExitGuardTest,
                         ::testing::Values(EndedEarly{"Probe.CallsExit"},
                                           EndedEarly{"Probe.CallsStdExitWithAFailureStatus"},
                                           EndedEarly{"Probe.CallsQuickExit"},
                                           EndedEarly{"Probe.CallsExitOnAnotherThread"}),
                         nameOf);

TEST_P(TestLauncherTest, ATestThatEndsItsProcessWithoutExitHandlersFailsNamingItself)
{
    expectFailsNamingItself(GetParam().test, kEndedBeforeTheFramework);
}

INSTANTIATE_TEST_SUITE_P(EveryWayOut, TestLauncherTest,
                         ::testing::Values(EndedEarly{"Probe.CallsUnderscoreExit"},
                                           EndedEarly{"Probe.CallsStdUnderscoreExit"},
                                           EndedEarly{"Probe.CallsExitGroup"},
                                           EndedEarly{"Probe.ReplacesItselfWithAProgramThatExitsZero"}),
                         nameOf);

TEST(EarlyExitGuard, ATestThatEndsItsProcessStopsAWholeRunThatThenFails)
{
    const ProbeRun run = runProbe("Probe.CallsExit:Probe.ReachesItsEnd");
    EXPECT_EQ(run.status, 1) << run.output << run.error;
    EXPECT_THAT(run.error, HasSubstr(std::string("[  FAILED  ] Probe.CallsExit") + kEndedEarly));

    const std::string unnoticed = "Probe.CallsUnderscoreExit:Probe.ReachesItsEnd";
    const ProbeRun quiet = runProbe(unnoticed);
    EXPECT_EQ(quiet.status, 1) << quiet.output << quiet.error;
    EXPECT_THAT(quiet.error, HasSubstr("[  FAILED  ] " + unnoticed + kEndedBeforeTheFramework));
    EXPECT_THAT(quiet.output, Not(HasSubstr("test suite ran.")));
}

TEST(EarlyExitGuard, DeathTestsAndChildProcessesKeepTheirOwnExitStatus)
{
    for (const char* test : {"Probe.ReachesItsEnd", "Probe.ExitsInsideFastDeathTests",
                             "Probe.ExitsInsideThreadsafeDeathTests", "Probe.AChildOfTheTestExits",
                             "Probe.AChildOfTheTestEndsByOtherMeans"}) {
        SCOPED_TRACE(test);
        const ProbeRun run = runProbe(test);
        EXPECT_EQ(run.status, 0) << run.output << run.error;
        EXPECT_THAT(run.output, HasSubstr("[  PASSED  ] 1 test."));
        EXPECT_THAT(run.error, Not(HasSubstr(kEndedEarly)));
        EXPECT_THAT(run.error, Not(HasSubstr(kEndedBeforeTheFramework)));
    }
}

TEST(EarlyExitGuard, ADeathTestWhoseStatementReturnsStillFailsAsItDid)
{
    const ProbeRun run = runProbe("Probe.ADeathTestThatDoesNotExitStillFails");
    EXPECT_EQ(run.status, 1) << run.output << run.error;
    EXPECT_THAT(run.output, HasSubstr("[  FAILED  ] Probe.ADeathTestThatDoesNotExitStillFails"));
    EXPECT_THAT(run.error, Not(HasSubstr(kEndedEarly)));
}

// The launcher is put in front of the tests by a build property; were a
// build to drop it, every early end would pass again unnoticed.
TEST(TestLauncher, CtestRunsEveryTestThroughIt)
{
    if (std::getenv("ZQ_TEST_UNDER_CTEST") == nullptr)
        GTEST_SKIP() << "run directly, not by ctest";
    EXPECT_TRUE(zqtest::EarlyExitGuard::startedWithExitFile());
}

TEST(TestLauncher, ListsTheTestsForCtest)
{
    const ProbeRun run =
        runThroughLauncher({(testBinaryDir() / "earlyexitprobe").string(), "--gtest_list_tests"});
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_THAT(run.output, HasSubstr("Probe.\n  ReachesItsEnd\n"));
    EXPECT_EQ(run.error, "");
}

// A failure that shows only in the status, such as a sanitizer's report at
// exit, and a program killed by a signal, end the launcher the same way.
TEST(TestLauncher, PassesOnHowTheProgramEnded)
{
    const ProbeRun failed = runProbe("Probe.FailsAfterTheRunEnded");
    EXPECT_EQ(failed.status, 5) << failed.output << failed.error;
    EXPECT_THAT(failed.output, HasSubstr("[  PASSED  ] 1 test."));
    EXPECT_THAT(failed.error, Not(HasSubstr(kEndedBeforeTheFramework)));

    const ProbeRun killed = runProbe("Probe.IsKilledBySignal");
    EXPECT_EQ(killed.status, 128 + SIGTERM) << killed.output << killed.error;
}

TEST(TestLauncher, ARunThatCannotStartFails)
{
    const ProbeRun run = runThroughLauncher({(testBinaryDir() / "no-such-test-program").string()});
    EXPECT_EQ(run.status, 127);
    EXPECT_THAT(run.error, HasSubstr("cannot run"));
}

// ctest ends a test that runs too long by stopping the launcher; the test
// program must not be left running. A SIGTERM reaches the program itself; a
// SIGKILL, which the launcher cannot pass on, takes the program with it.
TEST(TestLauncher, AStoppedLauncherTakesItsTestProgramAlong)
{
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        const boost::filesystem::path ready = dir.path() / "ready";
        ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
        const int readyFd = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(readyFd, 0);
        ScopedEnv readyName("ZQ_PROBE_READY", ready.string());
        // A killed launcher cannot remove its private directory; it goes with ours.
        ScopedEnv temporary("TMPDIR", dir.path().string());

        ProgramRun launcher(testBinaryDir() / "testlauncher", probeCommand("Probe.WaitsToBeStopped"));
        pollfd waiting{readyFd, POLLIN, 0};
        const int woken = ::poll(&waiting, 1, 20000);
        ::close(readyFd);
        ASSERT_EQ(woken, 1) << "the probe never said it runs";

        ::kill(launcher.pid(), signal);
        // Ends only once the probe, which shares the launcher's output, is gone too.
        EXPECT_EQ(launcher.waitExit(), 128 + signal) << launcher.standardError();
        if (signal == SIGTERM) {
            EXPECT_THAT(launcher.standardError(), HasSubstr("asked to stop"));
        }
    }
}
