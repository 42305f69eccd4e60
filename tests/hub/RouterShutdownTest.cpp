// Blockers, stopping the event loop, and the two shut-downs with the kill timer.

#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "support/RouterTestSupport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using zqtest::RouterBench;

namespace {

// Short names for the log levels these tests search for.
const int INFO = logging::LEVEL_INFO;
const int WARN = logging::LEVEL_WARN;
const int ERROR = logging::LEVEL_ERROR;

// One second in microseconds, the unit of shutdown's kill timeout; for example, 50 * 1000 is 50
// ms.
const std::int64_t kSecond = 1000000;

// Two recording targets hear every hub notice. Their join notices and the log are cleared, so
// told() and the log checks see only what each test causes.
class RouterShutdown : public ::testing::Test {
protected:
    void SetUp() override
    {
        first = bench.addTarget("first");
        second = bench.addTarget("second");
        bench.journal.clear();
        bench.log->clear();
    }

    // Runs the loop until it is stopped or the time is up; true when stopped.
    bool runUntilStopped(std::chrono::milliseconds limit)
    {
        // Keeps the loop from running out of work before the time is up.
        boost::asio::steady_timer keepAlive(bench.io, limit);
        // The handler ignores its error code because the timer is cancelled when it goes out of
        // scope at the end of the call.
        keepAlive.async_wait([](const boost::system::error_code&) {});
        bench.io.run_for(limit);
        // io_context::stopped() is also true when run_for simply runs out of work, so the hub's
        // stop log message is required as well.
        return bench.io.stopped() && bench.log->contains(INFO, "Stopping asio IO service");
    }

    // Returns the entries that start with "name:" without that prefix. For example,
    // "first:blockersChanged 1" becomes "blockersChanged 1"; the colon keeps "first" from matching
    // a target called "firstX".
    std::vector<std::string> told(const std::string& name)
    {
        std::vector<std::string> notices;
        for (const auto& entry : bench.journal) {
            if (entry.rfind(name + ":", 0) == 0)
                notices.push_back(entry.substr(name.size() + 1));
        }
        return notices;
    }

    RouterBench bench;
    std::shared_ptr<zqtest::RecordingTarget> first;
    std::shared_ptr<zqtest::RecordingTarget> second;
};

TEST_F(RouterShutdown, LastBlockerGoneTellsEveryTargetAndStopsTheLoop)
{
    bench.hub->addBlocker();
    EXPECT_FALSE(bench.io.stopped());
    bench.hub->removeBlocker();

    // Each count change is told to every target, and the stop comes only after the notice of zero.
    // Because the count was zero, it is a plain stop and not quitNow's forced path.
    EXPECT_EQ(told("first"), (std::vector<std::string>{"blockersChanged 1", "blockersChanged 0"}));
    EXPECT_EQ(told("second"), (std::vector<std::string>{"blockersChanged 1", "blockersChanged 0"}));
    EXPECT_TRUE(bench.io.stopped());
    EXPECT_TRUE(bench.log->contains(INFO, "Stopping asio IO service"));
    EXPECT_FALSE(bench.log->contains(ERROR, "zqHub::quitNow"));
}

TEST_F(RouterShutdown, TargetThatAddsABlockerWhenToldZeroKeepsTheLoopRunning)
{
    bool relaunched = false;
    // The relaunched flag is needed because addBlocker notifies again, which would otherwise call
    // this hook over and over. Adding a blocker while the notice of zero is being given keeps the
    // hub from stopping.
    first->onNotice = [&](std::shared_ptr<zqHub> hub) {
        if (!relaunched && hub->getBlockers() == 0) {
            relaunched = true;
            hub->addBlocker();
        }
    };
    bench.hub->addBlocker();
    bench.hub->removeBlocker();

    EXPECT_TRUE(relaunched);
    EXPECT_EQ(bench.hub->getBlockers(), 1);
    EXPECT_FALSE(bench.io.stopped());
}

TEST_F(RouterShutdown, BlockerCountNeverGoesBelowZero_Mended)
{
    bench.hub->removeBlocker();

    EXPECT_EQ(bench.hub->getBlockers(), 0);
    // Removing at zero changes nothing: no notice, no stop, just the error in the log.
    EXPECT_TRUE(bench.journal.empty());
    EXPECT_FALSE(bench.io.stopped());
    EXPECT_TRUE(bench.log->contains(ERROR, "zqHub::removeBlocker called without blockers"));

    bench.hub->addBlocker();
    // The next add reports 1, which shows the count stayed at zero instead of going to -1.
    EXPECT_EQ(told("first").back(), "blockersChanged 1");
}

TEST_F(RouterShutdown, QuitIfNoBlockersStopsOnlyAtZero)
{
    struct Case {
        int blockers;
        bool quits;
    };
    for (const Case c : {Case{1, false}, Case{0, true}}) {
        SCOPED_TRACE(c.blockers);
        // A fresh bench per case keeps a loop stopped by the zero case from carrying over.
        // quitIfNoBlockers returns whether it stopped the loop.
        RouterBench fresh;
        for (int i = 0; i < c.blockers; ++i)
            fresh.hub->addBlocker();
        EXPECT_EQ(fresh.hub->quitIfNoBlockers(), c.quits);
        EXPECT_EQ(fresh.io.stopped(), c.quits);
    }
}

TEST_F(RouterShutdown, QuitNowWithBlockersReportsTheErrorAndStops)
{
    bench.hub->addBlocker();
    bench.hub->addBlocker();
    bench.hub->quitNow();

    // The log's find returns an entry's position, so the checks below require the error to be
    // logged before the stop message.
    const int error = bench.log->find(ERROR, "zqHub::quitNow called with blockers, forcing quit but reporting error");
    const int stopping = bench.log->find(INFO, "Stopping asio IO service");
    EXPECT_GE(error, 0);
    EXPECT_GT(stopping, error);
    EXPECT_TRUE(bench.io.stopped());
}

TEST_F(RouterShutdown, OrderlyShutdownMarksTellsAndKeepsRunning)
{
    bench.hub->addBlocker();
    // Passing false arms no kill timer, so only the targets' orderly notice follows, while the
    // blocker keeps the loop running.
    bench.hub->shutdown(false, 0);

    EXPECT_TRUE(bench.hub->isShuttingDown());
    EXPECT_EQ(told("first").back(), "shutdown orderly");
    EXPECT_EQ(told("second").back(), "shutdown orderly");
    EXPECT_FALSE(runUntilStopped(std::chrono::milliseconds(100)));

    // Connections already joined keep working; the last blocker still stops the loop.
    bench.hub->removeBlocker();
    EXPECT_TRUE(bench.io.stopped());
}

TEST_F(RouterShutdown, KillTimerOfZeroForcesTheShutdownOnTheNextTurn)
{
    bench.hub->addBlocker();
    // The orderly notice is given at once. The forced one waits for the loop to run the
    // zero-length timer, and by then the blocker is still held, so quitNow logs its error.
    bench.hub->shutdown(true, 0);
    EXPECT_EQ(told("first"), (std::vector<std::string>{"blockersChanged 1", "shutdown orderly"}));

    EXPECT_TRUE(runUntilStopped(std::chrono::seconds(5)));
    EXPECT_EQ(told("first").back(), "shutdown force");
    EXPECT_EQ(told("second").back(), "shutdown force");
    EXPECT_TRUE(bench.log->contains(ERROR, "zqHub::quitNow called with blockers"));
}

TEST_F(RouterShutdown, SecondShutdownReplacesTheDeadlineOfTheFirst)
{
    bench.hub->shutdown(true, 50 * 1000);
    // The hour-long deadline replaces the 50 ms one, so nothing is forced within 400 ms.
    bench.hub->shutdown(true, 3600 * kSecond);

    EXPECT_FALSE(runUntilStopped(std::chrono::milliseconds(400)));
    for (const auto& notice : told("first"))
        EXPECT_NE(notice, "shutdown force");

    // And a later, shorter deadline replaces the long one.
    bench.io.restart();
    bench.hub->shutdown(true, 10 * 1000);
    EXPECT_TRUE(runUntilStopped(std::chrono::seconds(5)));
    EXPECT_EQ(told("first").back(), "shutdown force");
}

TEST_F(RouterShutdown, DeadlineReplacedAfterItsWaitCompletedDoesNothing)
{
    // The first deadline passes while a handler runs, so its completion is
    // already queued when the next handler sets a new deadline.
    boost::asio::post(bench.io, [this] {
        // 1000 microseconds is 1 ms, so the 50 ms sleep lets the first deadline expire while this
        // handler still runs. The second shutdown is then posted, so it runs after that expiry has
        // been queued.
        bench.hub->shutdown(true, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        boost::asio::post(bench.io, [this] { bench.hub->shutdown(true, 3600 * kSecond); });
    });
    EXPECT_FALSE(runUntilStopped(std::chrono::milliseconds(300)));
    for (const auto& notice : told("first"))
        EXPECT_NE(notice, "shutdown force");
}

TEST_F(RouterShutdown, KillTimeoutOfThousandsOfSecondsDoesNotOverflow)
{
    // 3000 s in microseconds is beyond a 32-bit int; the wait must lie in the
    // future, not in the past.
    bench.hub->shutdown(true, 3000 * kSecond);
    EXPECT_FALSE(runUntilStopped(std::chrono::milliseconds(200)));
    // 2147483647 seconds is about 2.1e15 microseconds, still far inside the int64 range.
    bench.hub->shutdown(true, static_cast<std::int64_t>(2147483647) * kSecond);
    EXPECT_FALSE(runUntilStopped(std::chrono::milliseconds(100)));
}

TEST_F(RouterShutdown, KillTimerIsArmedEvenWhenATargetFailsTheOrderlyShutdown_Mended)
{
    // Only the orderly call fails, so the force notices can still be recorded later.
    first->onShutdown = [](std::shared_ptr<zqHub>, bool force) {
        if (!force)
            throw zqHubInternalErrorException("cannot shut down");
    };
    second->onShutdown = first->onShutdown;
    // The exception from the orderly shutdown reaches the caller, yet the hub is already marked as
    // shutting down and the zero kill timer still forces the stop on the loop.
    EXPECT_THROW(bench.hub->shutdown(true, 0), zqHubInternalErrorException);
    EXPECT_TRUE(bench.hub->isShuttingDown());

    EXPECT_TRUE(runUntilStopped(std::chrono::seconds(5)));
    EXPECT_EQ(told("first").back(), "shutdown force");
    EXPECT_EQ(told("second").back(), "shutdown force");
}

TEST_F(RouterShutdown, ForcedShutdownSkipsAFailingTargetAndStopsTheLoop)
{
    first->onShutdown = [](std::shared_ptr<zqHub>, bool) { throw std::runtime_error("cannot kill"); };
    second->onShutdown = first->onShutdown;
    // Failures from the targets during a forced shutdown are logged as warnings and do not escape.
    // Both targets are still told, and the loop is stopped right away, without running it.
    EXPECT_NO_THROW(bench.hub->shutdownForce());

    EXPECT_TRUE(bench.hub->isShuttingDown());
    EXPECT_EQ(told("first"), std::vector<std::string>{"shutdown force"});
    EXPECT_EQ(told("second"), std::vector<std::string>{"shutdown force"});
    EXPECT_TRUE(bench.log->contains(WARN, "zqHub::shutdownForce: cannot kill"));
    EXPECT_TRUE(bench.io.stopped());
}

} // namespace
