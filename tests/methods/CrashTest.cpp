#include "methods/zqMethodCrash.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

struct ChildEnd {
    bool exited = false;     // ended by itself (before the deadline)
    int status = 0;          // waitpid status when exited
    std::string errorOutput; // what it wrote to standard error
};

// Reads the child's standard error until it closes (the child has ended) or
// the deadline passes; a child still running then is killed and reported as
// not exited.
ChildEnd awaitChild(pid_t pid, int errorFd, std::chrono::milliseconds deadline)
{
    ChildEnd end;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fd{errorFd, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[512];
        const ssize_t got = ::read(errorFd, buffer, sizeof buffer);
        if (got <= 0) {
            end.exited = true;
            break;
        }
        end.errorOutput.append(buffer, static_cast<size_t>(got));
    }
    ::close(errorFd);
    if (!end.exited)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, &end.status, 0);
    return end;
}

// Runs doCrash in a child process whose standard error goes to a pipe. The
// child has the signals' default dispositions, as a process without a crash
// handler (the sanitizers' own handlers would turn a signal into a report).
ChildEnd crashInChild(int crashType, std::chrono::milliseconds deadline)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(pipeFds[0]);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[1]);
        for (int signalNumber : {SIGSEGV, SIGFPE, SIGABRT, SIGBUS})
            ::signal(signalNumber, SIG_DFL);
        zqMethodCrash::doCrash(crashType);
        ::_exit(42);
    }
    ::close(pipeFds[1]);
    return awaitChild(pid, pipeFds[0], deadline);
}

std::string divisionLines()
{
    std::string lines;
    for (int n = 5; n >= 1; --n) {
        lines += "Compute 3 / " + std::to_string(n) + " successed. Result: " + std::to_string(3 / n) + "\n";
        lines += "Compute 3 % " + std::to_string(n) + " successed. Result: " + std::to_string(3 % n) + "\n";
    }
    return lines;
}

} // namespace

TEST(CrashTest, EachCrashTypeEndsTheProcessWithItsSignal)
{
    struct Case {
        int crashType;
        int signalNumber;
    };
    const Case cases[] = {{1, SIGABRT}, {2, SIGSEGV}, {3, SIGFPE}, {4, SIGABRT}};
    for (const Case& c : cases) {
        SCOPED_TRACE("crashType " + std::to_string(c.crashType));
        const ChildEnd end = crashInChild(c.crashType, std::chrono::seconds(20));
        ASSERT_TRUE(end.exited);
        ASSERT_TRUE(WIFSIGNALED(end.status)) << "status " << end.status << ", output: " << end.errorOutput;
        EXPECT_EQ(c.signalNumber, WTERMSIG(end.status));
    }
}

TEST(CrashTest, DivisionCrashWritesTheTenLinesBeforeTheFault)
{
    const ChildEnd end = crashInChild(3, std::chrono::seconds(20));
    ASSERT_TRUE(end.exited);
    ASSERT_TRUE(WIFSIGNALED(end.status));
    EXPECT_EQ(divisionLines(), end.errorOutput);
}

TEST(CrashTest, UncaughtExceptionGoesThroughTerminate)
{
    const ChildEnd end = crashInChild(1, std::chrono::seconds(20));
    ASSERT_TRUE(end.exited);
    EXPECT_NE(std::string::npos, end.errorOutput.find("terminate called after throwing an instance of 'int'"))
        << end.errorOutput;
}

TEST(CrashTest, HangTypeNeverReturns)
{
    const ChildEnd end = crashInChild(5, std::chrono::milliseconds(1500));
    EXPECT_FALSE(end.exited);
    ASSERT_TRUE(WIFSIGNALED(end.status));
    EXPECT_EQ(SIGKILL, WTERMSIG(end.status));
}

TEST(CrashTest, UnknownTypesReturn)
{
    for (int crashType : {0, 6, -1, 1000}) {
        SCOPED_TRACE("crashType " + std::to_string(crashType));
        const ChildEnd end = crashInChild(crashType, std::chrono::seconds(20));
        ASSERT_TRUE(end.exited);
        ASSERT_TRUE(WIFEXITED(end.status));
        EXPECT_EQ(42, WEXITSTATUS(end.status));
    }
}
