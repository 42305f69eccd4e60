// Tests that end their process in each way the early-exit guard and the test
// launcher must tell apart. Built with the main of every test program and run
// one test at a time by EarlyExitGuardTest; ctest never runs them itself, as
// some are meant to fail.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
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

// Ways out that run no exit handler: only the launcher can catch these.
TEST(Probe, CallsUnderscoreExit) { ::_exit(0); }

TEST(Probe, CallsStdUnderscoreExit) { std::_Exit(0); }

TEST(Probe, CallsExitGroup) { ::syscall(SYS_exit_group, 0); }

TEST(Probe, ReplacesItselfWithAProgramThatExitsZero)
{
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    ::execv("/bin/true", argv);
    FAIL() << "could not run /bin/true";
}

// Stands in for a sanitizer's report when the process ends: the run has
// finished, yet the status says the program failed.
TEST(Probe, FailsAfterTheRunEnded)
{
    std::atexit([] { ::_exit(5); });
}

TEST(Probe, IsKilledBySignal) { std::raise(SIGTERM); }

// Tells the test that runs it, through the pipe named by ZQ_PROBE_READY, that
// it runs; then waits to be stopped, saying so on a SIGTERM. The alarm bounds
// the wait should nobody stop it.
TEST(Probe, WaitsToBeStopped)
{
    std::signal(SIGTERM, [](int signal) {
        const char said[] = "asked to stop\n";
        (void)!::write(STDERR_FILENO, said, sizeof said - 1);
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    });
    ::alarm(30);
    const char* ready = std::getenv("ZQ_PROBE_READY");
    ASSERT_NE(ready, nullptr);
    const int fd = ::open(ready, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "1", 1), 1);
    ::close(fd);
    for (;;)
        ::pause();
}

TEST(Probe, ExitsInsideFastDeathTests)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(4), ::testing::ExitedWithCode(4), "");
    EXPECT_EXIT(std::quick_exit(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(::_exit(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(::syscall(SYS_exit_group, 0), ::testing::ExitedWithCode(0), "");
}

TEST(Probe, ExitsInsideThreadsafeDeathTests)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(4), ::testing::ExitedWithCode(4), "");
    EXPECT_EXIT(std::_Exit(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(::execl("/bin/true", "true", static_cast<char*>(nullptr)), ::testing::ExitedWithCode(0), "");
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

// Children that end without exit handlers, or as another program, leave the
// run's state alone too.
TEST(Probe, AChildOfTheTestEndsByOtherMeans)
{
    for (int way = 0; way < 3; ++way) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (way == 0)
                ::_exit(0);
            if (way == 1)
                ::syscall(SYS_exit_group, 0);
            ::execl("/bin/true", "true", static_cast<char*>(nullptr));
            ::_exit(9);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "way " << way;
    }
}
