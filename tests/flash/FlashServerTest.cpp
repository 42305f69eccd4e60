/*
 * Tests the hub's Flash server: a zqHubFlashServer on a hub harness runs its poll callback on its
 * own thread, and that callback drives a zqFlashLocalConnection engine over an in-memory segment.
 * A FlashPeer writes the Flash client's side into the same buffer, and a loopback client
 * registered as "zq" answers the flash.parse requests the server makes from the client's texts.
 * Every engine pass and every peer action takes mSegmentMutex, so the test thread and the server
 * thread never touch the buffer at the same time. Most tests start the server and run the token
 * handshake, then check sessions, routing, logging and what stop removes.
 */
#include "FlashPeer.h"

#include "flash/zqFlashLocalConnection.h"
#include "flash/zqFlashSecureDomains.h"
#include "flash/zqFlashSegment.h"
#include "flash/zqHubFlashServer.h"
#include "flash/zqHubFlashSession.h"
#include "flash/zqMethodFlashSecureDomains.h"
#include "hub/zqHub.h"
#include "hub/zqMethodMessage.h"
#include "support/HubHarness.h"
#include "support/HubLogCapture.h"
#include "support/MethodsTestHelpers.h"
#include "support/ProcessFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

using namespace zqtest;

namespace {

// A Flash server on a real hub, driving an engine of its own over a plain
// segment buffer. The test plays the Flash client on the buffer and the main
// client application "zq" over loopback TCP; the buffer's mutex stands for
// Flash Player's semaphore and is held for each whole engine pass.
class FlashServerTest : public ::testing::Test {
protected:
    FlashServerTest()
        : mHub({zqMethodFlashSecureDomains::create()}),
          mBuffer(new std::uint8_t[zqFlashSegment::kSize]()),
          mPeer(mBuffer.get(), "d.com", "42"),
          mEngine(zqFlashLocalConnection::Hooks{[] { return true; }, [this] { return mNow.load(); },
                                                [] { return std::string("0123456789abcdef"); }})
    {
        // The peer's domain must be listed, or the engine gives it no server listener and no
        // connection.
        zqFlashSecureDomains::addUrl("http://d.com");
        HubLogCapture::instance().clear();
        // The poll callback runs one engine pass with a rising timestamp and counts it in mPasses.
        // The stop callback removes the engine's own entries from the buffer under the same mutex.
        mServer = std::make_shared<zqHubFlashServer>(
            mHub.hub(),
            [this] {
                std::lock_guard<std::mutex> lock(mSegmentMutex);
                // The pre-increment gives each pass a new timestamp, starting at 1.
                mEngine.process(mBuffer.get(), ++mTimeStamp);
                ++mPasses;
            },
            [this]() -> zqFlashLocalConnection& { return mEngine; },
            [this] {
                std::lock_guard<std::mutex> lock(mSegmentMutex);
                mEngine.stop(mBuffer.get());
            });
    }

    ~FlashServerTest() override
    {
        // The server thread captures this and uses mEngine and mBuffer, so it is stopped before
        // any member is destroyed. Domains are cleared last because the list is shared by every
        // test.
        mServer->stop();
        mServer.reset();
        mHub.stop();
        zqFlashSecureDomains::clear();
    }

    template <class F>
    auto onSegment(F f) -> decltype(f())
    {
        std::lock_guard<std::mutex> lock(mSegmentMutex);
        return f();
    }

    bool waitPasses(int count)
    {
        // The target is taken from the count at call time, so with mPasses at 7 and count 3 the
        // wait ends once the thread has finished pass 10.
        const int target = mPasses + count;
        return waitUntil([&] { return mPasses >= target; }, kEventWait);
    }

    // The peer's next message from the hub.
    bool receive(std::string& method, std::string& argument)
    {
        // Each try takes the mutex only briefly, so the server thread can run passes between tries
        // until a message lands or kEventWait runs out.
        return waitUntil([&] { return onSegment([&] { return mPeer.take(method, argument); }); }, kEventWait);
    }

    bool send(const std::string& method, const std::string& argument)
    {
        // Retried in the same way until the peer's send succeeds.
        return waitUntil([&] { return onSegment([&] { return mPeer.send(method, argument); }); }, kEventWait);
    }

    void handshake()
    {
        // The engine answers the new client listener with onToken. Echoing that token back as
        // onTokenResponse earns onTokenAccept, and only accepted connections have their texts
        // read.
        ASSERT_TRUE(onSegment([&] { return mPeer.addListener(); }));
        std::string method, token;
        ASSERT_TRUE(receive(method, token));
        ASSERT_EQ("onToken", method);
        ASSERT_TRUE(send("onTokenResponse", token));
        ASSERT_TRUE(receive(method, token));
        ASSERT_EQ("onTokenAccept", method);
    }

    // The "flash.parse" request the stand-in receives.
    zqJson::Value parseRequest(LineClient& zq)
    {
        const zqJson::Value request = zq.readJson(kEventWait);
        // EXPECT rather than ASSERT, so the request is still returned and written into the failure
        // message.
        EXPECT_EQ(zqJson::Value("flash.parse"), memberOf(request, "method")) << zqJson::write(request);
        return request;
    }

    void answer(LineClient& zq, const zqJson::Value& request, const zqJson::Object& member)
    {
        // The reply carries the request's id so the hub can match it; the caller adds either
        // result or error.
        zqJson::Object reply{{"jsonrpc", "2.0"}, {"id", memberOf(request, "id")}};
        reply.insert(member.begin(), member.end());
        ASSERT_TRUE(zq.sendJson(reply));
    }

    HubHarness mHub;
    std::unique_ptr<std::uint8_t[]> mBuffer;
    FlashPeer mPeer;
    std::mutex mSegmentMutex;
    std::atomic<std::time_t> mNow{1000};
    std::int32_t mTimeStamp = 0;
    std::atomic<int> mPasses{0};
    zqFlashLocalConnection mEngine;
    std::shared_ptr<zqHubFlashServer> mServer;
};

TEST(FlashServer, CreateGivesNoServer)
{
    // A null hub gives no server at all.
    EXPECT_EQ(nullptr, zqHubFlashServer::create(std::shared_ptr<zqHub>()));
}

TEST_F(FlashServerTest, StopBeforeStartAndTwiceReturnAtOnce)
{
    // Neither call may block or run a pass when the thread was never started.
    mServer->stop();
    mServer->stop();
    EXPECT_EQ(0, mPasses);
}

TEST_F(FlashServerTest, StopEndsTheThreadWithinAPassAndPollsNoMore)
{
    mServer->start();
    // Three passes show the thread is running before it is stopped.
    ASSERT_TRUE(waitPasses(3));
    const auto before = std::chrono::steady_clock::now();
    mServer->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    const int passes = mPasses;
    // A second stop and a 50 ms pause show that no pass runs after the first stop returned.
    mServer->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(passes, mPasses);
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_INFO,
                                                   "zqHubFlashServer::threadBody(): flash server thread started"));
}

// A server listener left in the list would take the client's messages with
// nobody reading them, and a later hub would find it registered.
TEST_F(FlashServerTest, SounderStopTakesTheServerListenersOutOfTheList)
{
    mServer->start();
    handshake();
    ASSERT_TRUE(onSegment([&] { return mPeer.hasServerListener(); }));

    mServer->stop();

    EXPECT_FALSE(onSegment([&] { return mPeer.hasServerListener(); }));
    // Only the server listener goes; the client's own listener stays registered exactly once.
    EXPECT_EQ(1, onSegment([&] { return mPeer.entriesNamed(mPeer.listenerName()); })) << "the client's own stays";
    EXPECT_TRUE(mEngine.getConnections().empty());
}

TEST_F(FlashServerTest, SessionsFollowTheEnginesConnections)
{
    mServer->start();
    ASSERT_TRUE(onSegment([&] { return mPeer.addListener(); }));
    // The session is made as soon as the client listener appears, before any handshake, keyed by
    // the peer's id.
    ASSERT_TRUE(waitUntil([&] { return mServer->getSession("42") != nullptr; }, kEventWait));
    const auto session = mServer->getSession("42");
    EXPECT_FALSE(session->isTokenRequired());

    ASSERT_TRUE(waitPasses(5));
    // Five more passes must not replace the session while the connection stays.
    EXPECT_EQ(session, mServer->getSession("42")) << "one session for as long as the connection stays";

    ASSERT_TRUE(onSegment([&] { return mPeer.removeListener(); }));
    // Removing the client listener ends the connection, and with it the session.
    EXPECT_TRUE(waitUntil([&] { return mServer->getSession("42") == nullptr; }, kEventWait));
}

TEST_F(FlashServerTest, MessagesBecomeFlashParseRequestsInOrderAndAnswersGoBack)
{
    // Registering "zq" before the server starts makes the target zq:current known when the first
    // text arrives.
    auto zq = mHub.connectAndRegister("zq", "zq1");
    mServer->start();
    handshake();

    ASSERT_TRUE(send("zqMsg", "one"));
    ASSERT_TRUE(send("zqMsg", "two \"quoted\""));

    const zqJson::Value first = parseRequest(*zq);
    EXPECT_EQ(zqJson::Value(zqJson::Object{{"msg", "one"}}), memberOf(first, "params"));
    EXPECT_EQ(zqJson::Value("#zqhub"), memberOf(first, "from"));
    EXPECT_EQ(zqJson::Value("zq:current"), memberOf(first, "target"));
    const zqJson::Value second = parseRequest(*zq);
    EXPECT_EQ(zqJson::Value(zqJson::Object{{"msg", "two \"quoted\""}}), memberOf(second, "params"));

    // Answered in reverse order: the replies reach the peer in answer order, so they go back as
    // they arrive, and only the msg member becomes the zqMsg text.
    answer(*zq, second, zqJson::Object{{"result", zqJson::Object{{"msg", "answer two"}, {"other", 1}}}});
    answer(*zq, first, zqJson::Object{{"result", zqJson::Object{{"msg", "answer one"}}}});
    std::string method, text;
    ASSERT_TRUE(receive(method, text));
    EXPECT_EQ("zqMsg", method);
    EXPECT_EQ("answer two", text);
    ASSERT_TRUE(receive(method, text));
    EXPECT_EQ("answer one", text);
    // Both requests were answered, so the hub keeps nothing pending.
    EXPECT_TRUE(mHub.onLoop([&] { return mHub.hub()->getIncoming().empty(); }));
}

TEST_F(FlashServerTest, SounderAnswerWithoutMsgIsLoggedWritesNothingAndTheLoopGoesOn)
{
    auto zq = mHub.connectAndRegister("zq", "zq1");
    mServer->start();
    handshake();

    ASSERT_TRUE(send("zqMsg", "a"));
    // A result without msg, and then an error reply, are each only logged. The third exchange
    // shows the server still works and the hub loop recorded no error.
    answer(*zq, parseRequest(*zq), zqJson::Object{{"result", true}});
    ASSERT_TRUE(HubLogCapture::instance().waitFor("zqHubFlashSession::send: value type is 3 not 0", kEventWait));

    ASSERT_TRUE(send("zqMsg", "b"));
    answer(*zq, parseRequest(*zq), zqJson::Object{{"error", zqJson::Object{{"code", 1}, {"message", "no"}}}});
    ASSERT_TRUE(HubLogCapture::instance().waitFor("zqHubFlashSession::send: value type is 6 not 0", kEventWait));

    ASSERT_TRUE(send("zqMsg", "c"));
    answer(*zq, parseRequest(*zq), zqJson::Object{{"result", zqJson::Object{{"msg", "only this"}}}});
    std::string method, text;
    ASSERT_TRUE(receive(method, text));
    EXPECT_EQ("only this", text);
    EXPECT_TRUE(mHub.loopError().empty());
}

TEST_F(FlashServerTest, SounderRequestFailedAtOnceIsNotKeptByTheHub)
{
    mServer->start();
    handshake();
    ASSERT_TRUE(send("zqMsg", "nobody listens"));
    // No client registered as "zq", so the hub refuses the request straight away.
    ASSERT_TRUE(HubLogCapture::instance().waitFor("zqHub::execute: unknown target: zq:current", kEventWait));
    const auto session = mServer->getSession("42");
    ASSERT_TRUE(session);
    // A request refused straight away leaves nothing in the hub's incoming list.
    EXPECT_TRUE(mHub.onLoop([&] { return mHub.hub()->getIncoming().empty(); }));
    std::string method, text;
    ASSERT_TRUE(waitPasses(3));
    // Three passes give the engine time to write anything, and the slot still holds nothing for
    // the peer.
    EXPECT_FALSE(onSegment([&] { return mPeer.take(method, text); })) << "nothing goes back to Flash";
}

TEST_F(FlashServerTest, MessageForASessionGoneMeanwhileIsAnErrorAndNoRequest)
{
    auto zq = mHub.connectAndRegister("zq", "zq1");
    mHub.onLoop([&] {
        // Called on the hub's loop thread with an id that has no session.
        mServer->processMessage("late", "unknown-id");
        return 0;
    });
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_ERROR,
                                                   "zqHubFlashServer::processMessage(): response to unknown session"));
    // No flash.parse request reaches the zq client within 200 ms.
    EXPECT_TRUE(zq->staysSilent(std::chrono::milliseconds(200)));
}

TEST_F(FlashServerTest, FlashSessionIsRefusedBySecureDomainMethods)
{
    mServer->start();
    ASSERT_TRUE(onSegment([&] { return mPeer.addListener(); }));
    ASSERT_TRUE(waitUntil([&] { return mServer->getSession("42") != nullptr; }, kEventWait));
    const std::shared_ptr<zqHubParticipant> session = mServer->getSession("42");

    const zqJson::Value out = mHub.onLoop([&] {
        // The session itself is the sender, so the secure-domain method sees a Flash caller.
        auto request = zqMethodMessage::createRequest("#zqhub", "flash.clearSecureDomains", "#zqhub", zqJson::Object(),
                                                      session);
        auto answered = mHub.hub()->requestFromClient(request);
        // The request is answered synchronously here and taken out of incoming by hand so that
        // nothing stays pending.
        mHub.hub()->removeFromIncoming(session, request->getId(), false);
        return answered->mOut;
    });
    // The call is refused with error code 10410, and the domain list keeps d.com.
    EXPECT_EQ(10410, errorCodeOf(out)) << zqJson::write(out);
    EXPECT_TRUE(zqFlashSecureDomains::isKnownDomain("d.com"));
}

} // namespace
