/*
 * Tests zqChildProcess against a fake app that writes a record of what it received: its arguments,
 * environment, working directory, open descriptors and signal masks. The fixture points
 * FAKEAPP_RECORD_DIR at a temporary directory for each test, and waitForFakeAppRecords reads the
 * records back. Other FAKEAPP_ variables set the fake app's output, exit code, or make it keep
 * running. The tests cover the exact arguments and environment, descriptor and signal hygiene in
 * the child, the pipes and the Inherit mode, the exit status from wait and asyncWait, kill, and
 * the errors raised when exec fails.
 */
#include "env/zqChildProcess.h"

#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zqtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// This reads until end-of-file or an error, retrying reads cut short by a signal, and then closes
// the descriptor, so the caller hands its ownership over.
std::string readToEnd(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// The program path goes in as argv[0], ahead of the other arguments.
std::vector<std::string> argv(const std::string& first, std::vector<std::string> rest = {})
{
    rest.insert(rest.begin(), first);
    return rest;
}

// For a child whose output the test does not read.
void closeOutput(zqChildProcess& child)
{
    ::close(child.takeOutputDescriptor());
    ::close(child.takeErrorDescriptor());
}

// The test process has no children left over.
bool noChildLeft()
{
    // waitpid(-1, ..., WNOHANG) fails with ECHILD only when the process has no children at all,
    // running or unreaped. A child that is still running would give 0 instead.
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class ChildProcessTest : public ::testing::Test {
protected:
    TempDir mDir;
    // This is initialised after mDir, because it is declared after it, so the path already exists.
    ScopedEnv mRecord{"FAKEAPP_RECORD_DIR", mDir.path().string()};
};

} // namespace

TEST_F(ChildProcessTest, ChildSeesExactArgumentsEnvironmentAndDirectory)
{
    // A value containing '=' and blanks checks that the environment entry reaches the child whole,
    // without being split.
    ScopedEnv marker("CHILDPROCESS_MARKER", "a value with = and blanks");
    // This changes the test process's own working directory, which the child should inherit.
    boost::filesystem::current_path(mDir.path());
    std::string app = fakeAppPath().string();

    // The empty argument checks that empty strings are passed through, not dropped.
    auto child = zqChildProcess::launch(app, argv(app, {"-profile", "/p q", "", "--x=y"}));
    closeOutput(*child);
    EXPECT_EQ(0, child->wait());

    auto records = waitForFakeAppRecords(mDir.path(), 1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(child->getPid(), records[0].pid);
    EXPECT_THAT(records[0].arguments, ElementsAre(app, "-profile", "/p q", "", "--x=y"));
    EXPECT_TRUE(records[0].hasEnvironment("CHILDPROCESS_MARKER=a value with = and blanks"));
    // Both sides are compared in canonical form, so a link in the temporary path does not cause a
    // mismatch.
    EXPECT_EQ(boost::filesystem::canonical(mDir.path()).string(), records[0].cwd);
}

TEST_F(ChildProcessTest, ChildHasNoStandardInputAndOnlyItsTwoPipesOpen)
{
    // Descriptors of the hub, close-on-exec or not, must not reach the child.
    int inheritable = ::open("/dev/null", O_RDONLY);
    // One descriptor is inheritable and one is close-on-exec; neither, and no standard input
    // either, may show up in the child.
    int closeOnExec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(inheritable, 0);
    std::string app = fakeAppPath().string();

    auto child = zqChildProcess::launch(app, argv(app));
    closeOutput(*child);
    child->wait();

    auto records = waitForFakeAppRecords(mDir.path(), 1);
    ASSERT_EQ(1u, records.size());
    // Only descriptors 1 and 2 are open in the child, and both are pipes.
    EXPECT_THAT(records[0].descriptors, ElementsAre("1 pipe", "2 pipe"));
    ::close(inheritable);
    ::close(closeOnExec);
}

TEST_F(ChildProcessTest, ChildStartsWithDefaultSignalStateThoughTheHubBlocksAndIgnores)
{
    // The test process ignores SIGPIPE, handles SIGUSR1, and blocks SIGUSR2 and SIGCHLD. These
    // settings stay in effect for the rest of the test process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGUSR1, [](int) {});
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    std::string app = fakeAppPath().string();

    auto child = zqChildProcess::launch(app, argv(app));
    closeOutput(*child);
    child->wait();

    auto records = waitForFakeAppRecords(mDir.path(), 1);
    ASSERT_EQ(1u, records.size());
    // An all-zero mask means the child starts with no signals blocked.
    EXPECT_EQ("0000000000000000", records[0].blockedSignals);
    unsigned long long ignored = std::stoull(records[0].ignoredSignals, nullptr, 16);
    // Bit n-1 of the mask stands for signal n; for SIGPIPE = 13 that is bit 12, which must be
    // clear.
    EXPECT_EQ(0u, ignored & (1ull << (SIGPIPE - 1)));
}

TEST_F(ChildProcessTest, LaunchWorksFromAHubWhoseStandardDescriptorsAreClosed)
{
    // Fresh pipes then get descriptors 0 to 2; moving them onto 1 and 2 in
    // the child must not overwrite one with the other.
    int savedOut = ::dup(1);
    // The saved copies let standard output and error be put back after the launch.
    int savedErr = ::dup(2);
    ::close(0);
    ::close(1);
    ::close(2);
    ScopedEnv out("FAKEAPP_STDOUT", "to out\n");
    ScopedEnv err("FAKEAPP_STDERR", "to err\n");
    std::string app = fakeAppPath().string();

    auto child = zqChildProcess::launch(app, argv(app));
    // Reading the two pipes one after the other is enough here, because each output is only a few
    // bytes.
    std::string output = readToEnd(child->takeOutputDescriptor());
    std::string error = readToEnd(child->takeErrorDescriptor());
    child->wait();
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);

    EXPECT_EQ("to out\n", output);
    EXPECT_EQ("to err\n", error);
    auto records = waitForFakeAppRecords(mDir.path(), 1);
    ASSERT_EQ(1u, records.size());
    EXPECT_THAT(records[0].descriptors, ElementsAre("1 pipe", "2 pipe"));
}

TEST_F(ChildProcessTest, OutputAndErrorArriveOnTheirPipesAndWaitGivesTheStatus)
{
    ScopedEnv out("FAKEAPP_STDOUT", "line one\nline two\n");
    ScopedEnv err("FAKEAPP_STDERR", "oops");
    ScopedEnv code("FAKEAPP_EXIT_CODE", "7");
    std::string app = fakeAppPath().string();

    auto child = zqChildProcess::launch(app, argv(app));
    EXPECT_EQ("line one\nline two\n", readToEnd(child->takeOutputDescriptor()));
    EXPECT_EQ("oops", readToEnd(child->takeErrorDescriptor()));
    // A descriptor can be taken only once; after that the call gives -1.
    EXPECT_EQ(-1, child->takeOutputDescriptor());

    int status = child->wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(7, WEXITSTATUS(status));
    EXPECT_FALSE(child->isRunning());
    // A second wait returns the stored status without blocking.
    EXPECT_EQ(status, child->wait());  // a second wait answers at once
}

struct ExecFailureCase {
    const char* name;
    std::function<std::string(const boost::filesystem::path&)> makeProgram;
    const char* text;
};

// Each case must throw runtime_error with exactly the execve errno text, and must leave no child
// behind, unreaped or otherwise. Exec of a plain data file and of a directory both give
// "Permission denied".
TEST_F(ChildProcessTest, FailedExecRaisesWithItsTextAndLeavesNoChild_Mended)
{
    std::vector<ExecFailureCase> cases = {
        {"not executable",
         [](const boost::filesystem::path& dir) {
             writeFile(dir / "plain", "data");
             return (dir / "plain").string();
         },
         "boost::process::detail::posix_start: execve(2) failed: Permission denied"},
        {"missing",
         [](const boost::filesystem::path& dir) { return (dir / "missing").string(); },
         "boost::process::detail::posix_start: execve(2) failed: No such file or directory"},
        {"directory",
         [](const boost::filesystem::path& dir) { return dir.string(); },
         "boost::process::detail::posix_start: execve(2) failed: Permission denied"},
    };
    for (const auto& c : cases) {
        // The trace names the failing case, because all three run in one test.
        SCOPED_TRACE(c.name);
        std::string program = c.makeProgram(mDir.path());
        try {
            zqChildProcess::launch(program, argv(program));
            ADD_FAILURE() << "launch did not raise";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.text, std::string(e.what()));
        }
        EXPECT_TRUE(noChildLeft());
    }
}

TEST_F(ChildProcessTest, KillEndsARunningChildWithSigkill)
{
    // In "run" mode the fake app keeps running until it is killed.
    ScopedEnv mode("FAKEAPP_MODE", "run");
    std::string app = fakeAppPath().string();

    auto child = zqChildProcess::launch(app, argv(app));
    // Waiting for the record makes sure the fake app has started running before it is killed.
    waitForFakeAppRecords(mDir.path(), 1);
    EXPECT_TRUE(child->isRunning());
    child->kill();
    int status = child->wait();

    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
}

TEST_F(ChildProcessTest, AReapedChildIsNeverSignalled_MadeSafe)
{
    std::string app = fakeAppPath().string();
    auto child = zqChildProcess::launch(app, argv(app));
    closeOutput(*child);
    child->wait();

    // Once the child has been reaped, kill throws with the "No such process" text instead of
    // sending any signal.
    try {
        child->kill();
        FAIL() << "kill did not raise";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string("boost::process::process::terminate: kill(2) failed: No such process"), e.what());
    }
}

TEST_F(ChildProcessTest, AsyncWaitReapsOnTheLoopWithoutBlockingIt)
{
    ScopedEnv code("FAKEAPP_EXIT_CODE", "3");
    std::string app = fakeAppPath().string();
    boost::asio::io_context io;
    auto child = zqChildProcess::launch(app, argv(app));
    closeOutput(*child);

    int reported = -1;
    // The handler runs on the io_context with the raw wait status.
    child->asyncWait(io, [&](int status) { reported = status; });
    // This holds when the handler has not already run inside asyncWait itself.
    EXPECT_TRUE(child->isRunning() || reported == -1);
    // run_for returns early once no work is left, so 20 seconds is only an upper bound.
    io.run_for(std::chrono::seconds(20));

    ASSERT_TRUE(WIFEXITED(reported));
    EXPECT_EQ(3, WEXITSTATUS(reported));
    EXPECT_FALSE(child->isRunning());
    // Reaping on the loop leaves no unreaped child behind.
    EXPECT_TRUE(noChildLeft());
}

TEST_F(ChildProcessTest, AsyncWaitOnAKilledChildReportsTheSignal)
{
    ScopedEnv mode("FAKEAPP_MODE", "run");
    std::string app = fakeAppPath().string();
    boost::asio::io_context io;
    auto child = zqChildProcess::launch(app, argv(app));

    int reported = -1;
    // The handler is registered while the child is still running, before it is killed.
    child->asyncWait(io, [&](int status) { reported = status; });
    waitForFakeAppRecords(mDir.path(), 1);
    child->kill();
    io.run_for(std::chrono::seconds(20));

    ASSERT_TRUE(WIFSIGNALED(reported));
    EXPECT_EQ(SIGKILL, WTERMSIG(reported));
}

TEST_F(ChildProcessTest, InheritingChildWritesToTheHubsOwnOutput)
{
    boost::filesystem::path outFile = mDir.path() / "out.txt";
    // Standard output of the test process is pointed at a file, so that output the child inherits
    // ends up there.
    int file = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int savedOut = ::dup(1);
    ::dup2(file, 1);
    ::close(file);
    ScopedEnv out("FAKEAPP_STDOUT", "inherited\n");
    std::string app = fakeAppPath().string();

    auto child = zqChildProcess::launch(app, argv(app), zqChildProcess::Output::Inherit);
    // In Inherit mode there are no pipes, so both takes give -1.
    EXPECT_EQ(-1, child->takeOutputDescriptor());
    EXPECT_EQ(-1, child->takeErrorDescriptor());
    child->wait();
    ::dup2(savedOut, 1);

    EXPECT_EQ("inherited\n", readFile(outFile));
    auto records = waitForFakeAppRecords(mDir.path(), 1);
    ASSERT_EQ(1u, records.size());
    ASSERT_EQ(2u, records[0].descriptors.size());
    EXPECT_EQ("1 file", records[0].descriptors[0]);
    // Descriptor 2 is whatever the test process's own standard error is, so only its number is
    // checked.
    EXPECT_THAT(records[0].descriptors[1], ::testing::StartsWith("2 "));
}
