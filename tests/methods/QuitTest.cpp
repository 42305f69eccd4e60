/*
 * Exercises the hub's "quit" method over loopback connections: who receives the broadcast quit
 * notification, how the caller's answer is ordered, how wrongly typed params are refused, and how
 * "killTimeout" forces the hub's loop to end. Every QuitTest starts a HubHarness that holds only
 * zqMethodQuit, and clears the shared log capture so later counts see only its own lines. With the
 * default options, the loop in these tests ends only through a kill timeout. QuitStopTest turns
 * holdBlocker off so that its loop can end once the remaining connections close. Hub state is
 * always read on the loop through onLoop.
 */
#include "methods/zqMethodQuit.h"

#include "hub/zqHub.h"
#include "hub/zqHubDummyParticipant.h"
#include "hub/zqMethodMessage.h"
#include "support/HubHarness.h"
#include "support/HubLogCapture.h"
#include "support/MethodsTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace zqtest;
using std::chrono::milliseconds;

namespace {

// This is the broadcast notification each told instance receives: empty params, no id, target
// "broadcast". It is compared as exact text.
const std::string kQuitLine = "{\"from\":\"#zqhub\",\"jsonrpc\":\"2.0\",\"method\":\"quit\",\"params\":{},\"target\":\"broadcast\"}";

HubHarness::Options withoutHeldBlocker()
{
    HubHarness::Options options;
    options.holdBlocker = false;
    return options;
}

class QuitTest : public ::testing::Test {
protected:
    // The options default so that QuitStopTest can pass its own. The log capture is a process-wide
    // singleton, so it is cleared here to keep lines from earlier tests out of counts and waits.
    explicit QuitTest(HubHarness::Options options = HubHarness::Options()) : mHub({zqMethodQuit::create()}, options)
    {
        HubLogCapture::instance().clear();
    }

    void sendQuit(LineClient& client, int id, const zqJson::Object& params)
    {
        // A fatal assertion in this void helper returns only from the helper. The calling test
        // goes on afterwards.
        ASSERT_TRUE(client.sendJson(makeRequest(id, "quit", "#zqhub", params)));
    }

    bool shuttingDown()
    {
        // onLoop runs the lambda on the hub's loop and returns its bool, so the flag is not read
        // from the test thread.
        return mHub.onLoop([this] { return mHub.hub()->isShuttingDown(); });
    }

    HubHarness mHub;
};

class QuitStopTest : public QuitTest {
protected:
    QuitStopTest() : QuitTest(withoutHeldBlocker()) {}
};

} // namespace

TEST_F(QuitTest, EveryInstanceIsToldAndTheCallerBeforeItsAnswer)
{
    auto caller = mHub.connectAndRegister("app", "caller");
    auto other = mHub.connectAndRegister("other", "other");
    sendQuit(*caller, 5, zqJson::Object());

    std::string line;
    // The caller receives the broadcast quit line first and its own answer to id 5 second. The
    // other instance receives only the broadcast.
    ASSERT_TRUE(caller->readLine(line));
    EXPECT_EQ(kQuitLine, line);
    ASSERT_TRUE(caller->readLine(line));
    EXPECT_EQ("{\"from\":\"#zqhub\",\"id\":5,\"jsonrpc\":\"2.0\",\"result\":true}", line);
    ASSERT_TRUE(other->readLine(line));
    EXPECT_EQ(kQuitLine, line);
    EXPECT_TRUE(shuttingDown());
}

TEST_F(QuitTest, SendQuitToCallerFalseSparesOnlyTheCaller)
{
    auto caller = mHub.connectAndRegister("app", "caller");
    auto sibling = mHub.connectAndRegister("app", "sibling");
    auto other = mHub.connectAndRegister("other", "other");
    const zqJson::Value answer =
        caller->call(makeRequest(6, "quit", "#zqhub", zqJson::Object{{"sendQuitToCaller", false}}));
    EXPECT_TRUE(isResultTrue(answer));
    // Only the caller is spared. Its sibling, registered under the same name "app", still gets the
    // quit line.
    EXPECT_TRUE(caller->staysSilent(milliseconds(200)));

    std::string line;
    ASSERT_TRUE(sibling->readLine(line));
    EXPECT_EQ(kQuitLine, line);
    ASSERT_TRUE(other->readLine(line));
    EXPECT_EQ(kQuitLine, line);
}

TEST_F(QuitTest, AfterQuitNewConnectionsAndRegistrationsAreRefused)
{
    auto caller = mHub.connectAndRegister("app", "caller");
    auto early = mHub.connect();
    // An answer shows the connection has joined the hub.
    ASSERT_EQ(10032, errorCodeOf(early->call(makeRequest(2, "ping", "#zqhub"))));
    ASSERT_TRUE(isResultTrue(caller->call(makeRequest(7, "quit", "#zqhub", zqJson::Object{{"sendQuitToCaller", false}}))));

    // Joined before the quit: its connection still works, its registration not.
    const zqJson::Value refused =
        early->call(makeRequest(1, "clients.register", "#zqhub", mHub.registerParams("app", "late")));
    EXPECT_EQ(10912, errorCodeOf(refused));
    EXPECT_EQ("execRegister: Hub is shutting down", errorMessageOf(refused));

    // A connection made after the quit is closed by the hub. The refusal to join is logged.
    auto late = mHub.connect();
    EXPECT_TRUE(late->waitClosed());
    EXPECT_TRUE(HubLogCapture::instance().waitFor("zqHub::join: Hub is shutting down"));

    // Instances already registered keep working.
    EXPECT_TRUE(isResultTrue(caller->call(makeRequest(8, "quit", "#zqhub", zqJson::Object{{"sendQuitToCaller", false}}))));
}

TEST_F(QuitTest, WronglyTypedParamsAreRefusedAndNothingHappens)
{
    struct Case {
        zqJson::Object params;
        std::string text;
    };
    // The strings "false" and "5", the number 0, the double 1.0 and null are all refused. A valid
    // sendQuitToCaller does not save an invalid killTimeout.
    const Case cases[] = {
        {{{"sendQuitToCaller", "false"}}, "\"sendQuitToCaller\" property not a bool"},
        {{{"sendQuitToCaller", 0}}, "\"sendQuitToCaller\" property not a bool"},
        {{{"killTimeout", "5"}}, "\"killTimeout\" property not an int"},
        {{{"killTimeout", 1.0}}, "\"killTimeout\" property not an int"},
        {{{"sendQuitToCaller", true}, {"killTimeout", zqJson::Value()}}, "\"killTimeout\" property not an int"},
    };
    auto caller = mHub.connectAndRegister("app", "caller");
    auto other = mHub.connectAndRegister("other", "other");
    int id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(zqJson::write(c.params));
        const zqJson::Value answer = caller->call(makeRequest(++id, "quit", "#zqhub", c.params));
        EXPECT_EQ(-32600, errorCodeOf(answer));
        EXPECT_EQ(c.text, errorMessageOf(answer));
    }
    // The other instance hears nothing and no shutdown starts. This shows the params are checked
    // before anything is broadcast.
    EXPECT_TRUE(other->staysSilent(milliseconds(200)));
    EXPECT_FALSE(shuttingDown());
}

TEST_F(QuitTest, KillTimeoutBeyondIntIsRefusedNotCut_Mended)
{
    auto caller = mHub.connectAndRegister("app", "caller");
    // 2^32 would be read as a kill timeout of 0 by a cut to 32 bits.
    const zqJson::Value answer = caller->call(
        makeRequest(3, "quit", "#zqhub", zqJson::Object{{"killTimeout", static_cast<std::int64_t>(1) << 32}}));
    EXPECT_EQ(-32600, errorCodeOf(answer));
    EXPECT_EQ("\"killTimeout\" property not an int", errorMessageOf(answer));
    EXPECT_FALSE(shuttingDown());
}

TEST_F(QuitTest, QuitAsNotificationIsCarriedOutInFull)
{
    auto caller = mHub.connectAndRegister("app", "caller");
    auto other = mHub.connectAndRegister("other", "other");
    ASSERT_TRUE(caller->sendJson(makeNotification("quit", "#zqhub")));

    std::string line;
    ASSERT_TRUE(caller->readLine(line));
    EXPECT_EQ(kQuitLine, line);
    ASSERT_TRUE(other->readLine(line));
    EXPECT_EQ(kQuitLine, line);
    EXPECT_TRUE(shuttingDown());
}

TEST_F(QuitTest, WithoutInstancesTheShutdownStartsAllTheSame)
{
    // Executed directly on the loop for a dummy participant, with no connected instance. The
    // answer is still true and the shutdown still starts.
    const bool answeredTrue = mHub.onLoop([this] {
        auto message = zqMethodMessage::create(std::make_shared<zqHubDummyParticipant>());
        message->mIn = makeRequest(1, "quit", "#zqhub");
        return mHub.hub()->execute(message)->isOutResultTrue();
    });
    EXPECT_TRUE(answeredTrue);
    EXPECT_TRUE(shuttingDown());
}

TEST_F(QuitTest, SecondQuitTellsTheRemainingInstancesAgain)
{
    auto caller = mHub.connectAndRegister("app", "caller");
    auto other = mHub.connectAndRegister("other", "other");
    const zqJson::Object spareCaller{{"sendQuitToCaller", false}};
    ASSERT_TRUE(isResultTrue(caller->call(makeRequest(1, "quit", "#zqhub", spareCaller))));
    // A second quit is carried out in full as well, so the other instance reads the quit line
    // twice.
    ASSERT_TRUE(isResultTrue(caller->call(makeRequest(2, "quit", "#zqhub", spareCaller))));

    std::string line;
    ASSERT_TRUE(other->readLine(line));
    EXPECT_EQ(kQuitLine, line);
    ASSERT_TRUE(other->readLine(line));
    EXPECT_EQ(kQuitLine, line);
}

TEST_F(QuitTest, KillTimeoutForcesTheStopWhileInstancesStay)
{
    struct Case {
        int killTimeout;
        bool stops;
    };
    // 3600 s is beyond 32-bit microseconds: cut to them it would fire at once.
    const Case cases[] = {{-5, false}, {3600, false}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.killTimeout);
        HubLogCapture::instance().clear();
        // Each case gets its own harness, so a case that starts the shutdown or ends the loop
        // leaves the next one unaffected.
        HubHarness hub({zqMethodQuit::create()});
        auto caller = hub.connectAndRegister("app", "caller");
        const zqJson::Value answer =
            caller->call(makeRequest(1, "quit", "#zqhub", zqJson::Object{{"killTimeout", c.killTimeout}}));
        EXPECT_TRUE(isResultTrue(answer));
        EXPECT_EQ(c.stops, hub.waitLoopEnded(c.stops ? kEventWait : milliseconds(1500)));
        if (c.stops) {
            // The default harness still holds a blocker. The forced end therefore logs this line
            // exactly once.
            EXPECT_EQ(1u, HubLogCapture::instance().count(
                              "zqHub::quitNow called with blockers, forcing quit but reporting error"));
        }
    }
}

TEST_F(QuitTest, KillTimeoutCountsInSeconds)
{
    auto caller = mHub.connectAndRegister("app", "caller");
    const auto sentAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(isResultTrue(caller->call(makeRequest(1, "quit", "#zqhub", zqJson::Object{{"killTimeout", 1}}))));
    EXPECT_TRUE(mHub.waitLoopEnded(kEventWait));
    // If a timeout of 1 were read as milliseconds or microseconds, the loop would end well below
    // the 950 ms bound.
    EXPECT_GE(std::chrono::steady_clock::now() - sentAt, milliseconds(950));
}

TEST_F(QuitStopTest, HubStopsWhenTheToldInstancesLeave)
{
    auto caller = mHub.connectAndRegister("app", "caller");
    auto other = mHub.connectAndRegister("other", "other");
    ASSERT_TRUE(isResultTrue(caller->call(makeRequest(1, "quit", "#zqhub", zqJson::Object{{"sendQuitToCaller", false}}))));
    std::string line;
    ASSERT_TRUE(other->readLine(line));
    EXPECT_EQ(kQuitLine, line);

    other->close();
    // The caller was spared the broadcast but still keeps the loop running. The loop ends only
    // after the caller closes as well.
    EXPECT_FALSE(mHub.waitLoopEnded(milliseconds(300)));
    caller->close();
    EXPECT_TRUE(mHub.waitLoopEnded(kEventWait));
}
