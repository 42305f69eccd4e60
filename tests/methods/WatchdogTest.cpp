/*
 * These tests cover zqMethodWatchdog. A client stores a request through "watchdog.register", with
 * an optional timeout. When that instance leaves without unregistering, the hub sends the request
 * as its own notification once the timeout has passed, unless the instance comes back first.
 * Unregistering the watchdog or the instance removes it. The fixture keeps its own pointer to the
 * watchdog so that tests can call leave and join directly. Most checks read the hub's log through
 * HubLogCapture. The blocker variant runs without a held blocker, so the last blocking instance
 * leaving runs every watchdog and ends the loop.
 */
#include "methods/zqMethodWatchdog.h"

#include "methods/zqMethodOsZQProtocol.h"

#include "hub/zqClientInstance.h"
#include "hub/zqMethodClients.h"
#include "support/HubHarness.h"
#include "support/HubLogCapture.h"
#include "support/MethodsTestHelpers.h"
#include "support/ProcessFixture.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>

using namespace zqtest;
using std::chrono::milliseconds;

namespace {

// A stored request as a client would write it: a notification of
// "method" to "target" with the given params.
zqJson::Object storedNotification(const std::string& method, const std::string& target,
                                  const zqJson::Object& params = zqJson::Object())
{
    // "params" is always present, as an empty object when none is given, so an expected message
    // can include it.
    return zqJson::Object{{"jsonrpc", "2.0"}, {"method", method}, {"target", target}, {"params", params}};
}

class WatchdogTest : public ::testing::Test {
protected:
    // mWatchdog is declared before mHub, so it is created first and the harness receives that same
    // object.
    explicit WatchdogTest(HubHarness::Options options = HubHarness::Options())
        : mWatchdog(zqMethodWatchdog::create()), mHub({mWatchdog}, options)
    {
        // The log capture is shared by all tests, so it is cleared here, and the counts in a test
        // see only its own lines.
        HubLogCapture::instance().clear();
    }

    // The watchdog's timers live on the harness's loop: let go of our share
    // first, so the watchdog goes with the hub and before the loop.
    ~WatchdogTest() override { mWatchdog.reset(); }

    zqJson::Value registerWatchdog(LineClient& client, const zqJson::Value& request, const zqJson::Value& timeout)
    {
        zqJson::Object params{{"watchdog.execute", request}};
        // A null timeout leaves the member out, while 0 is sent as a number, so the two cases stay
        // apart.
        if (!timeout.isNull())
            params["timeout"] = timeout;
        return client.call(makeRequest(++mId, "watchdog.register", "#zqhub", params));
    }

    zqJson::Value unregisterWatchdog(LineClient& client)
    {
        return client.call(makeRequest(++mId, "watchdog.unregister", "#zqhub"));
    }

    std::shared_ptr<zqMethodWatchdog> mWatchdog;
    HubHarness mHub;
    int mId = 0;
};

class WatchdogBlockerTest : public WatchdogTest {
protected:
    static HubHarness::Options withoutHeldBlocker()
    {
        HubHarness::Options options;
        // Without the harness's own blocker, the client instances are the only blockers, so losing
        // the last one reaches the watchdog's blockersChanged.
        options.holdBlocker = false;
        return options;
    }
    WatchdogBlockerTest() : WatchdogTest(withoutHeldBlocker()) {}
};

// Passed as extra registration params, this makes an instance one that does not count as a
// blocker.
const zqJson::Object kNonblocking{{"nonblocking", true}};

} // namespace

TEST_F(WatchdogTest, UncleanLeaveRunsTheStoredRequestAsTheHubsNotification)
{
    auto receiver = mHub.connectAndRegister("app", "receiver");
    auto watched = mHub.connectAndRegister("app", "watched");
    zqJson::Object request = storedNotification("app.watchedGone", "#receiver", zqJson::Object{{"who", "watched"}});
    // The "id" and "from" are set only to show that they do not survive: the id is removed, as
    // logged once, and the delivered message comes "from" #zqhub.
    request["id"] = 7;
    request["from"] = "#pretender";
    ASSERT_TRUE(isResultTrue(registerWatchdog(*watched, request, 0)));
    EXPECT_EQ(1u, HubLogCapture::instance().count("zqMethodWatchdog::executeRegister: removing \"id\" property"));

    // Closing without "clients.unregister" is the unclean leave that triggers the watchdog. The
    // timeout 0 makes it run at once.
    watched->close();

    const zqJson::Value received = receiver->readJson(kEventWait);
    const zqJson::Value expected = zqJson::Object{{"from", "#zqhub"},
                                                  {"jsonrpc", "2.0"},
                                                  {"method", "app.watchedGone"},
                                                  {"params", zqJson::Object{{"who", "watched"}}},
                                                  {"target", "#receiver"}};
    EXPECT_EQ(zqJson::write(expected), zqJson::write(received));
    EXPECT_TRUE(HubLogCapture::instance().waitFor("watched client exploded, executing watchdog method", kEventWait));
    // The stored request is delivered once and only once.
    EXPECT_TRUE(receiver->staysSilent(milliseconds(200)));
}

TEST_F(WatchdogTest, RegisteringAgainReplacesTheStoredRequest)
{
    auto receiver = mHub.connectAndRegister("app", "receiver");
    auto watched = mHub.connectAndRegister("app", "watched");
    ASSERT_TRUE(isResultTrue(registerWatchdog(*watched, storedNotification("first", "#receiver"), 0)));
    ASSERT_TRUE(isResultTrue(registerWatchdog(*watched, storedNotification("second", "#receiver"), 0)));
    // The second registration replaces the first, as this single log line records, so only
    // "second" reaches the receiver.
    EXPECT_EQ(1u, HubLogCapture::instance().count("zqMethodWatchdog::executeRegister old watchdog found, erasing"));

    watched->close();

    EXPECT_EQ(zqJson::Value("second"), memberOf(receiver->readJson(kEventWait), "method"));
    EXPECT_TRUE(receiver->staysSilent(milliseconds(300)));
}

TEST_F(WatchdogTest, TimeoutDelaysTheRequestAndIsLoggedAsHoursMinutesSeconds)
{
    auto receiver = mHub.connectAndRegister("app", "receiver");
    auto watched = mHub.connectAndRegister("app", "watched");
    ASSERT_TRUE(isResultTrue(registerWatchdog(*watched, storedNotification("gone", "#receiver"), 1)));

    const auto closedAt = std::chrono::steady_clock::now();
    watched->close();

    EXPECT_EQ(zqJson::Value("gone"), memberOf(receiver->readJson(kEventWait), "method"));
    // The bound is 950 ms rather than 1000 to allow for clock slack between this thread and the
    // hub's timer.
    EXPECT_GE(std::chrono::steady_clock::now() - closedAt, milliseconds(950));
    // The timeout is logged as hours:minutes:seconds, so 1 is logged as 00:00:01.
    EXPECT_EQ(1u, HubLogCapture::instance().count(
                      "zqMethodWatchdog::leave - triggering timer with timeout: 00:00:01 for target: watched"));

    // A watchdog runs once: it is gone afterwards.
    auto again = mHub.connectAndRegister("app", "watched");
    // Registering the same name again and unregistering gives 10080, so the watchdog that ran was
    // removed.
    const zqJson::Value answer = unregisterWatchdog(*again);
    EXPECT_EQ(10080, errorCodeOf(answer));
    EXPECT_EQ("Can't unregister watchdog - not registered before", errorMessageOf(answer));
}

TEST_F(WatchdogTest, LongTimeoutsAreArmedWithoutOverflow)
{
    struct Case {
        int timeout;
        std::string logged;
    };
    // 2147483647 s is about 68 years: in 32-bit microseconds it would wrap
    // into the past and fire at once.
    const Case cases[] = {{30, "00:00:30"}, {3 * 3600 + 25 * 60 + 7, "03:25:07"}, {-5, "00:00:05"},
                          {2147483647, "596523:14:07"}};
    auto receiver = mHub.connectAndRegister("app", "receiver");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        auto watched = mHub.connectAndRegister("app", "watched");
        ASSERT_TRUE(isResultTrue(registerWatchdog(*watched, storedNotification("gone", "#receiver"), c.timeout)));
        watched->close();
        EXPECT_TRUE(HubLogCapture::instance().waitFor("triggering timer with timeout: " + c.logged + " for target: watched", kEventWait));
        if (c.timeout > 0) {
            // Positive timeouts must not fire within 300 ms. This is what the 68-year case proves
            // about overflow.
            EXPECT_TRUE(receiver->staysSilent(milliseconds(300)));
            // Coming back cancels the wait; unregistering ends the watchdog.
            auto back = mHub.connectAndRegister("app", "watched");
            EXPECT_TRUE(isResultTrue(unregisterWatchdog(*back)));
            // The instance is ended cleanly, so no watchdog or registration is left for the next
            // case, which reuses the name "watched".
            back->call(makeRequest(++mId, "clients.unregister", "#zqhub",
                                   zqJson::Object{{"clientName", "app"}, {"clientInstance", "watched"}}));
        } else {
            EXPECT_EQ(zqJson::Value("gone"), memberOf(receiver->readJson(kEventWait), "method"));
        }
    }
}

TEST_F(WatchdogTest, ComingBackWithinTheTimeoutCancelsTheRequest)
{
    auto receiver = mHub.connectAndRegister("app", "receiver");
    auto watched = mHub.connectAndRegister("app", "watched");
    // An hour: however slow the machine, the instance is back before it ends.
    ASSERT_TRUE(isResultTrue(registerWatchdog(*watched, storedNotification("gone", "#receiver"), 3600)));
    watched->close();
    // Waiting until the timer is armed ensures the reconnect below is a return after the leave,
    // not a join that races ahead of it.
    ASSERT_TRUE(HubLogCapture::instance().waitFor("triggering timer with timeout: 01:00:00", kEventWait));

    // Registering again under the same instance name is what the watchdog treats as coming back.
    auto back = mHub.connectAndRegister("app", "watched");

    EXPECT_TRUE(HubLogCapture::instance().waitFor("zqMethodWatchdog::join - canceling timer: watched", kEventWait));
    EXPECT_TRUE(HubLogCapture::instance().waitFor("zqMethodWatchdog::onTimeout timer aborted: watched", kEventWait));
    EXPECT_TRUE(receiver->staysSilent(milliseconds(300)));
    // Still registered for the instance that came back.
    EXPECT_TRUE(isResultTrue(unregisterWatchdog(*back)));
}

TEST_F(WatchdogTest, ExpiredWaitAlreadyQueuedWhenTheInstanceReturnsDoesNothing_Mended)
{
    auto receiver = mHub.connectAndRegister("app", "receiver");
    auto watched = mHub.connectAndRegister("app", "watched");
    ASSERT_TRUE(isResultTrue(registerWatchdog(*watched, storedNotification("gone", "#receiver"), 0)));

    // The leave and the return are told to the watchdog directly. The return
    // is posted behind the loop's next look at its timers, which finds the
    // zero timeout expired and queues its completion first: the timer can no
    // longer cancel it, and it arrives as a plain expiry.
    mHub.onLoop([this] {
        // This runs on the loop thread, where the registry and the watchdog may be touched. The
        // final 1 is passed to leave exactly as the hub's other callers would pass it.
        const auto instance = mHub.clients()->getInstanceByName("watched");
        mWatchdog->leave(mHub.hub(), instance, 1);
        // Posting, rather than calling join here, puts the return behind the loop's next timer
        // check, as described above.
        boost::asio::post(mHub.ioContext(), [this, instance] { mWatchdog->join(mHub.hub(), instance); });
        // onLoop returns the lambda's result, so a value is returned even though nothing uses it.
        return 0;
    });

    // The queued expiry is seen as aborted, and the silence shows that the stored request did not
    // run.
    EXPECT_TRUE(HubLogCapture::instance().waitFor("zqMethodWatchdog::onTimeout timer aborted: watched", kEventWait));
    EXPECT_TRUE(receiver->staysSilent(milliseconds(300)));
    // The watched connection never closed, so its watchdog is still registered and can be
    // unregistered.
    EXPECT_TRUE(isResultTrue(unregisterWatchdog(*watched)));
}

TEST_F(WatchdogTest, RegularLeaveOrUnregisterRemovesTheWatchdog)
{
    struct Case {
        std::string name;
        bool byUnregisterMethod;
    };
    // Both ways of leaving cleanly are run in turn on a fresh "watched" instance.
    const Case cases[] = {{"unregisterMethod", true}, {"cleanClientsUnregister", false}};
    auto receiver = mHub.connectAndRegister("app", "receiver");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto watched = mHub.connectAndRegister("app", "watched");
        ASSERT_TRUE(isResultTrue(registerWatchdog(*watched, storedNotification("gone", "#receiver"), 0)));
        if (c.byUnregisterMethod) {
            EXPECT_TRUE(isResultTrue(unregisterWatchdog(*watched)));
            // The log shows the unregister reached the watchdog under the instance name.
            EXPECT_TRUE(HubLogCapture::instance().waitFor("zqMethodWatchdog::executeUnregister name: watched", kEventWait));
        } else {
            // A clean "clients.unregister" before the close removes the watchdog without running
            // it.
            ASSERT_TRUE(isResultTrue(watched->call(makeRequest(
                ++mId, "clients.unregister", "#zqhub", zqJson::Object{{"clientName", "app"}, {"clientInstance", "watched"}}))));
        }
        watched->close();
        EXPECT_TRUE(receiver->staysSilent(milliseconds(300)));

        auto again = mHub.connectAndRegister("app", "watched");
        // 10080 on the new instance confirms that nothing was left stored under the name.
        EXPECT_EQ(10080, errorCodeOf(unregisterWatchdog(*again)));
        // Unregistering cleanly keeps the next case from starting with this instance still
        // registered.
        again->call(makeRequest(++mId, "clients.unregister", "#zqhub",
                                zqJson::Object{{"clientName", "app"}, {"clientInstance", "watched"}}));
    }
}

TEST_F(WatchdogTest, RefusedRegistrationsStoreNothing)
{
    struct Case {
        zqJson::Value params;
        int code;
        std::string text;
    };
    const zqJson::Object request = storedNotification("gone", "#receiver");
    const Case cases[] = {
        {zqJson::Object(), -32600, "\"watchdog.execute\" property not found"},
        {zqJson::Array{zqJson::Value(request)}, -32600, "\"watchdog.execute\" property not found"},
        {zqJson::Object{{"watchdog.execute", "gone"}}, -32600, "\"watchdog.execute\" property wrong type"},
        {zqJson::Object{{"watchdog.execute", request}, {"timeout", "5"}}, -32600, "\"timeout\" property wrong type"},
        {zqJson::Object{{"watchdog.execute", request}, {"timeout", 1.5}}, -32600, "\"timeout\" property wrong type"},
        {zqJson::Object{{"watchdog.execute", request}, {"timeout", static_cast<std::int64_t>(1) << 40}}, -32600,
         "\"timeout\" property wrong type"},
    };
    auto receiver = mHub.connectAndRegister("app", "receiver");
    auto watched = mHub.connectAndRegister("app", "watched");
    for (const Case& c : cases) {
        SCOPED_TRACE(zqJson::write(c.params));
        const zqJson::Value answer = watched->call(makeRequest(++mId, "watchdog.register", "#zqhub", c.params));
        EXPECT_EQ(c.code, errorCodeOf(answer));
        EXPECT_EQ(c.text, errorMessageOf(answer));
    }
    // 10080 and the silent close together show that no refused registration stored anything.
    EXPECT_EQ(10080, errorCodeOf(unregisterWatchdog(*watched)));
    watched->close();
    EXPECT_TRUE(receiver->staysSilent(milliseconds(300)));
}

TEST_F(WatchdogTest, RegistrationSentAsNotificationIsStoredAllTheSame)
{
    auto receiver = mHub.connectAndRegister("app", "receiver");
    auto watched = mHub.connectAndRegister("app", "watched");
    // No answer is awaited: a notification gets none.
    watched->sendJson(makeNotification("watchdog.register", "#zqhub",
                                       zqJson::Object{{"watchdog.execute", storedNotification("gone", "#receiver")}}));

    // The hub takes the connection's lines in order, the notification before the close.
    watched->close();
    EXPECT_EQ(zqJson::Value("gone"), memberOf(receiver->readJson(kEventWait), "method"));
}

TEST_F(WatchdogTest, StoredRegistrationIsRefused_MadeSafe)
{
    auto receiver = mHub.connectAndRegister("app", "receiver");
    auto watched = mHub.connectAndRegister("app", "watched");
    // If it ran, this stored request would register a "ghost" instance.
    const zqJson::Object phantom = storedNotification("clients.register", "#zqhub",
                                                      zqJson::Object{{"clientName", "ghost"}, {"clientInstance", "ghost"}});
    ASSERT_TRUE(isResultTrue(registerWatchdog(*watched, phantom, 0)));

    watched->close();

    EXPECT_TRUE(HubLogCapture::instance().waitFor("refusing \"clients.register\" of a watchdog", kEventWait));
    const zqJson::Value list = receiver->call(makeRequest(++mId, "clients.instancesList", "#zqhub"));
    ASSERT_EQ(zqJson::array_type, memberOf(list, "result").type()) << zqJson::write(list);
    ASSERT_EQ(1u, memberOf(list, "result").getArray().size()) << zqJson::write(list);
    // Only the receiver is listed: "watched" has left and no "ghost" was made.
    EXPECT_EQ(zqJson::Value("receiver"), memberOf(memberOf(list, "result").getArray()[0], "clientInstance"));
}

TEST_F(WatchdogTest, UnroutableStoredRequestEndsInTheRoutersErrorAndTheHubGoesOn)
{
    auto receiver = mHub.connectAndRegister("app", "receiver");
    auto watched = mHub.connectAndRegister("app", "watched");
    ASSERT_TRUE(isResultTrue(registerWatchdog(*watched, storedNotification("gone", "#nobody"), 0)));
    watched->close();

    // The unknown target reaches the router, which logs its error.
    EXPECT_TRUE(HubLogCapture::instance().waitFor("zqHub::execute: unknown target: #nobody", kEventWait));
    // The hub still answers afterwards. An empty object is accepted as a stored request.
    EXPECT_TRUE(isResultTrue(receiver->call(makeRequest(++mId, "watchdog.register", "#zqhub",
                                                        zqJson::Object{{"watchdog.execute", zqJson::Object()}}))));
}

TEST_F(WatchdogBlockerTest, LastBlockerGoneRunsEveryWatchdogInNameOrder)
{
    // The receiver and zeta are non-blocking, so alpha is the only blocker.
    auto receiver = mHub.connectAndRegister("app", "receiver", kNonblocking);
    auto zeta = mHub.connectAndRegister("app", "zeta", kNonblocking);
    auto alpha = mHub.connectAndRegister("app", "alpha");
    // Still connected and idle; its watchdog runs all the same.
    ASSERT_TRUE(isResultTrue(registerWatchdog(*zeta, storedNotification("zeta.run", "#receiver"), 3600)));
    ASSERT_TRUE(isResultTrue(registerWatchdog(*alpha, storedNotification("alpha.run", "#receiver"), 3600)));

    // Alpha's close removes the last blocker. Every watchdog then runs at once, despite the
    // hour-long timeouts, and the loop ends.
    alpha->close();

    EXPECT_TRUE(mHub.waitLoopEnded(kEventWait));
    EXPECT_EQ(1u, HubLogCapture::instance().count("zqMethodWatchdog::blockersChanged triggering all watchdogs"));
    EXPECT_EQ(2u, HubLogCapture::instance().count("watched client exploded, executing watchdog method"));
    // The loop stops right after the runs, so what the receiver's connection
    // got written is not the measure; the router's lines show the order.
    std::vector<std::string> sent;
    // The router's log lines for hub-to-client requests of the ".run" methods are kept from
    // "method: " onwards, in the order they were sent.
    for (const std::string& line : HubLogCapture::instance().lines()) {
        if (line.find("request   hub->client:") != std::string::npos && line.find(".run,") != std::string::npos)
            sent.push_back(line.substr(line.find("method: ")));
    }
    ASSERT_EQ(2u, sent.size()) << HubLogCapture::instance().dump();
    // Alpha runs before zeta although zeta registered first, so the order follows the instance
    // names.
    EXPECT_EQ(0u, sent[0].find("method: alpha.run"));
    EXPECT_EQ(0u, sent[1].find("method: zeta.run"));
    // The first line to reach the receiver is alpha.run, which agrees with the log.
    EXPECT_EQ(zqJson::Value("alpha.run"), memberOf(receiver->readJson(kEventWait), "method"));
}

namespace {

// Keeps a weak pointer to every participant the hub says has left.
class LeftParticipants : public zqMethod {
public:
    // The table is empty: this method object only observes participantLeft.
    zqMethodTable getMethods() override { return zqMethodTable(); }
    void participantLeft(std::shared_ptr<zqHub>, std::shared_ptr<zqHubParticipant> participant) override
    {
        // A weak pointer records the participant without keeping it alive, so its later expiry can
        // be checked.
        mLeft.push_back(participant);
    }
    std::vector<std::weak_ptr<zqHubParticipant>> mLeft;
};

} // namespace

// The participant a stored request ran from never left the hub, so an entry
// the request made for it (here a URL handler) stayed for good.
TEST(WatchdogRequestParticipant, LeavesTheHubRightAfterItsRequestRanAndTakesItsEntries_Mended)
{
    const auto left = std::make_shared<LeftParticipants>();
    // Adding the observer as a method makes the hub call its participantLeft.
    HubHarness hub({zqMethodOsZQProtocol::create(), zqMethodWatchdog::create(), left});
    auto watched = hub.connectAndRegister("app", "watched");
    const zqJson::Object stored{{"jsonrpc", "2.0"},
                                {"method", "osZQProtocol.registerUrl"},
                                {"target", "#zqhub"},
                                {"params", zqJson::Object{{"url", "zq://gone"}, {"callback_method", "app.open"}}}};
    ASSERT_TRUE(isResultTrue(watched->call(makeRequest(
        1, "watchdog.register", "#zqhub", zqJson::Object{{"watchdog.execute", stored}, {"timeout", 0}}))));
    // Clearing after registration means the waitFor below sees only lines caused by the close.
    HubLogCapture::instance().clear();

    watched->close();
    ASSERT_TRUE(HubLogCapture::instance().waitFor("watched client exploded, executing watchdog method", kEventWait));
    // Both leave: the connection, then the request's own participant; once
    // it has left, nothing (the URL table included) holds it any more.
    ASSERT_TRUE(waitUntil([&] { return hub.onLoop([&] { return left->mLeft.size(); }) == 2u; }, kEventWait));
    EXPECT_TRUE(waitUntil([&] {
        return hub.onLoop([&] {
            for (const auto& participant : left->mLeft) {
                // Every participant that left must have expired, the request's own participant
                // included, which shows the URL entry no longer holds it.
                if (!participant.expired())
                    return false;
            }
            return true;
        });
    }, kEventWait));
}
