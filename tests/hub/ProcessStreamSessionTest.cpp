/*
 * Exercises zqProcessStreamSession over real pipes and one real child process. Each test opens a
 * session on a pipe's read end, writes to the write end and closes it. It then turns the hub's
 * io_context until the session logs end of file for its pid, and compares the stream's log file
 * with what was written. A RecordingTarget registered as "#blockers" journals each blockersChanged
 * announcement, showing that every session holds one hub blocker until its stream ends.
 */
#include "hub/zqProcessStreamSession.h"

#include "env/zqChildProcess.h"
#include "env/zqDirectories.h"
#include "hub/zqHub.h"

#include "support/EnvInstallation.h"
#include "support/LogCapture.h"
#include "support/ProcessFixture.h"
#include "support/RouterTestSupport.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <poll.h>

#include <unistd.h>

using namespace zqtest;
using ::testing::ElementsAre;
namespace fs = boost::filesystem;

namespace {

// The hub log line for a stream of this pid reaching end of file; runUntilEnded waits until it
// appears exactly once.
std::string endOfStreamLine(int pid)
{
    return "zqProcessStreamSession::handleRead msg: asio.misc:2, End of file, value: 2, pid: " + std::to_string(pid);
}

// Keeps writing the rest after short writes, and returns silently on an error or a zero-byte
// write, so a short write goes unreported.
void writeText(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Writes all of text unless the reader stops taking it before the deadline.
bool writeWithin(int fd, const std::string& text, std::chrono::milliseconds deadline)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // O_NONBLOCK, set just above, turns a reader that stops draining into EAGAIN; each EAGAIN
    // waits up to 50 ms for room, and any other error, or EAGAIN past the deadline, returns false.
    auto end = std::chrono::steady_clock::now() + deadline;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno != EAGAIN || std::chrono::steady_clock::now() >= end)
            return false;
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, 50);
    }
    return true;
}

class ProcessStreamSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mInstall.init();
        mHub = zqHub::create(mIo, std::make_shared<FakeClients>());
        mHub->registerTarget(std::make_shared<RecordingTarget>("#blockers", &mJournal));
        mJournal.clear();
    }

    // A started session on a fresh pipe; the test keeps the write end. Only
    // the session's pending read holds the session.
    int openSession(const std::string& name, bool withLogFile, int pid,
                    const std::shared_ptr<zqChildProcess>& child = std::shared_ptr<zqChildProcess>())
    {
        int fds[2];
        // O_CLOEXEC keeps this pipe out of any child launched during the test, where an inherited
        // write end would hold off end of file.
        EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC));
        auto session = zqProcessStreamSession::create(mIo, mHub, name, withLogFile, pid, child);
        session->descriptor().assign(fds[0]);
        session->start();
        return fds[1];
    }

    // Runs the hub's loop until the condition holds; the loop stops on its
    // own whenever the last blocker goes.
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20))
    {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            // run_for returns at once on a stopped io_context, and the hub stops it whenever the
            // blocker count reaches zero, so it is restarted before each turn.
            if (mIo.stopped())
                mIo.restart();
            mIo.run_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    bool runUntilEnded(int pid) { return runUntil([&] { return mLog.count(endOfStreamLine(pid)) == 1; }); }

    // The log files of one stream name (name, "_", the time stamp, ".log").
    std::vector<fs::path> logFiles(const std::string& name)
    {
        std::vector<fs::path> files;
        for (const fs::path& file : zqtest::logFilesStartingWith(name + "_")) {
            // Keeps only names exactly 28 characters longer than the stream name (underscore, time
            // stamp, .log), so another stream whose name merely starts with this one plus "_" is
            // not counted.
            if (file.filename().string().size() == name.size() + 28)
                files.push_back(file);
        }
        return files;
    }

    std::string logOf(const std::string& name)
    {
        auto files = logFiles(name);
        // A count in place of content makes a failed comparison show, for example, "<0 log files>"
        // rather than an empty text.
        if (files.size() != 1)
            return "<" + std::to_string(files.size()) + " log files>";
        return readFile(files[0]);
    }

    EnvInstallation mInstall;
    LogCapture mLog;
    boost::asio::io_context mIo;
    std::shared_ptr<zqHub> mHub;
    std::vector<std::string> mJournal;  // every blocker count the hub announced
};

} // namespace

TEST_F(ProcessStreamSessionTest, EachLineBecomesOneRecordOfTheStreamsLogFile)
{
    struct Case {
        std::string name;
        std::string written;
        std::string logged;
    };
    // "silent" expects one empty file, not none, since logOf would then give "<0 log files>";
    // "unended" and "mixed" show that a last fragment without a newline still gets one.
    std::vector<Case> cases = {
        {"lines", "first\n\nthird\n", "first\n\nthird\n"},
        {"unended", "no newline at the end", "no newline at the end\n"},
        {"silent", "", ""},
        {"mixed", "a\nb\nc", "a\nb\nc\n"},
    };
    int pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int writeEnd = openSession(c.name, true, ++pid);
        writeText(writeEnd, c.written);
        ::close(writeEnd);
        ASSERT_TRUE(runUntilEnded(pid));
        EXPECT_EQ(c.logged, logOf(c.name));
    }
    // The lines stay out of the hub's own log.
    EXPECT_FALSE(mLog.contains("first"));
    EXPECT_FALSE(mLog.contains("no newline at the end"));
}

TEST_F(ProcessStreamSessionTest, ALineCutByAReadEndsUpAsTwoRecords)
{
    int writeEnd = openSession("split", true, 7);
    writeText(writeEnd, "one\ntw");
    // Waits until "tw" is logged as its own record before sending the rest, so the line is cut
    // between reads on purpose, not by chance.
    ASSERT_TRUE(runUntil([&] { return logOf("split") == "one\ntw\n"; }));
    writeText(writeEnd, "o\nthree\n");
    ::close(writeEnd);
    ASSERT_TRUE(runUntilEnded(7));
    EXPECT_EQ("one\ntw\no\nthree\n", logOf("split"));
}

TEST_F(ProcessStreamSessionTest, ALineOfSeveralMegabytesIsOneRecord)
{
    const std::string line(5 * 1024 * 1024, 'x');
    int writeEnd = openSession("big", true, 8);
    // Writes from another thread because the pipe fills long before 5 MiB, and only this thread,
    // turning the loop, lets the session drain it.
    std::thread writer([writeEnd, &line] {
        writeWithin(writeEnd, line, std::chrono::seconds(20));
        ::close(writeEnd);
    });
    bool ended = runUntilEnded(8);
    writer.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(line + "\n", logOf("big"));
}

TEST_F(ProcessStreamSessionTest, WithoutLogFileTheStreamIsStillDrainedAndHoldsItsBlocker)
{
    // Far more than a pipe holds: the writer only gets through if the session reads.
    const std::string text = std::string(2 * 1024 * 1024, 'y') + "\n";
    int writeEnd = openSession("nofile", false, 9);
    std::atomic<bool> written(false);
    std::thread writer([writeEnd, &text, &written] {
        written = writeWithin(writeEnd, text, std::chrono::seconds(20));
    });
    bool drained = runUntil([&] { return written.load(); });
    writer.join();
    ASSERT_TRUE(drained);
    EXPECT_EQ(1, mHub->getBlockers());

    ::close(writeEnd);
    ASSERT_TRUE(runUntilEnded(9));
    EXPECT_EQ(0, mHub->getBlockers());
    EXPECT_TRUE(logFiles("nofile").empty());
}

TEST_F(ProcessStreamSessionTest, EachSessionHoldsOneBlockerUntilItsStreamEnds)
{
    int first = openSession("one", false, 21);
    int second = openSession("two", false, 22);
    // Both counts are journaled as soon as the sessions start, before the loop has run.
    EXPECT_THAT(mJournal, ElementsAre("#blockers:blockersChanged 1", "#blockers:blockersChanged 2"));

    ::close(first);
    ASSERT_TRUE(runUntilEnded(21));
    EXPECT_EQ("#blockers:blockersChanged 1", mJournal.back());
    // One session still holds a blocker, so the hub must not have stopped the loop.
    EXPECT_FALSE(mLog.contains("Stopping asio IO service"));

    ::close(second);
    ASSERT_TRUE(runUntilEnded(22));
    EXPECT_EQ(4u, mJournal.size());
    EXPECT_EQ("#blockers:blockersChanged 0", mJournal.back());
    // The last blocker going is what stops the io_context.
    EXPECT_TRUE(mLog.contains("Stopping asio IO service"));
}

TEST_F(ProcessStreamSessionTest, AChildThatClosesItsOutputButRunsOnNeitherBlocksTheLoopNorIsLost_Mended)
{
    TempDir records;
    ScopedEnv recordDir("FAKEAPP_RECORD_DIR", records.path().string());
    ScopedEnv mode("FAKEAPP_MODE", "close-and-run");
    std::string app = fakeAppPath().string();
    auto child = zqChildProcess::launch(app, {app});
    int pid = child->getPid();
    auto output = zqProcessStreamSession::create(mIo, mHub, "closer", false, pid, child);
    output->descriptor().assign(child->takeOutputDescriptor());
    output->start();
    // Dropping this pointer leaves the pending read as the session's only holder, as in
    // openSession.
    output.reset();
    ::close(child->takeErrorDescriptor());

    // The stream ends while the child lives on: the session goes without
    // waiting for the child, and the loop keeps turning.
    ASSERT_TRUE(runUntilEnded(pid));
    EXPECT_EQ(0, mHub->getBlockers());
    EXPECT_TRUE(child->isRunning());
    EXPECT_TRUE(processAlive(pid));

    // The child ends only now; the session, whose stream closed long before, still logs its end
    // and status once the loop has run.
    child->kill();
    ASSERT_TRUE(runUntil([&] { return !child->isRunning(); }));
    EXPECT_TRUE(mLog.contains("zqProcessStreamSession: child ended, pid: " + std::to_string(pid) + ", status: 9"));
}
