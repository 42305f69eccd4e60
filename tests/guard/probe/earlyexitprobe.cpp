// Tests that end their process in each way the early-exit guard must tell
// apart. Built with the main of every test program and run one test at a
// time by EarlyExitGuardTest; ctest never runs them itself, as some are
// meant to fail.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

TEST(Probe, ReachesItsEnd) { SUCCEED(); }

TEST(Probe, CallsExit) { exit(0); }

TEST(Probe, CallsStdExitWithAFailureStatus) { std::exit(3); }

TEST(Probe, CallsQuickExit) { std::quick_exit(0); }

TEST(Probe, CallsExitOnAnotherThread)
{
    std::thread([] { std::exit(0); }).join();
}

TEST(Probe, ExitsInsideFastDeathTests)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(4), ::testing::ExitedWithCode(4), "");
    EXPECT_EXIT(std::quick_exit(0), ::testing::ExitedWithCode(0), "");
}

TEST(Probe, ExitsInsideThreadsafeDeathTests)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(4), ::testing::ExitedWithCode(4), "");
}

TEST(Probe, ADeathTestThatDoesNotExitStillFails)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT({}, ::testing::ExitedWithCode(0), "");
}

TEST(Probe, AChildOfTheTestExits)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        std::exit(6);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 6);
}
