// Client observers ("observeClients.register", "observeClients.unregister"
// and the "observeClients.event" they set off) over real loopback TCP.

#include "methods/zqMethodObserveClients.h"

#include "hub/zqHub.h"
#include "hub/zqHubEmptyParticipant.h"
#include "hub/zqMethodMessage.h"
#include "methods/ServicesHubTest.h"
#include "support/MethodsTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace zqtest;
using std::chrono::milliseconds;

namespace {

// Fixture for client observers. Helpers register or unregister an observation by client name,
// build the expected event line, and run a request straight through the router.
class ObserveClientsTest : public ServicesHubTest {
protected:
    zqJson::Value observe(LineClient& client, const zqJson::Value& params = zqJson::Value())
    {
        // With no params the observer watches every client, as an empty clientName does in the
        // ordering test.
        return call(client, "observeClients.register", params);
    }
    zqJson::Value observeClient(LineClient& client, const std::string& clientName)
    {
        return observe(client, zqJson::Object{{"clientName", clientName}});
    }
    zqJson::Value unobserveClient(LineClient& client, const std::string& clientName)
    {
        return call(client, "observeClients.unregister", zqJson::Object{{"clientName", clientName}});
    }
    // The event for an instance of client "app" registered with no extra params.
    static std::string eventLine(const std::string& observer, const std::string& instance, const std::string& event)
    {
        // The observed instance appears in "clientInstance" as its whole registration object. For
        // example, {"clientInstance":"n","clientName":"app"}.
        return R"({"from":"#zqhub","jsonrpc":"2.0","method":"observeClients.event","params":{"clientInstance":{"clientInstance":")" +
               instance + R"(","clientName":"app"},"event":")" + event + R"("},"target":"#)" + observer + R"("})";
    }
    // A request handed to the router directly, past its check that the
    // sender is registered: the error the method object itself answers.
    std::pair<int, std::string> directError(const std::string& method, const zqJson::Object& params)
    {
        // Runs on the hub loop. The sender is an empty participant that never registered, which is
        // why a valid request still gets 10032.
        return mHub->onLoop([this, &method, &params] {
            const auto sender = std::make_shared<zqHubEmptyParticipant>();
            auto message = zqMethodMessage::create(sender);
            message->mIn = zqJson::Object{{"jsonrpc", "2.0"}, {"id", 1},        {"method", method},
                                          {"target", "#zqhub"}, {"from", "#unknown"}, {"params", params}};
            mHub->hub()->requestFromClient(message);
            // The request with id 1 is removed from the hub's incoming list before its error is
            // read.
            mHub->hub()->removeFromIncoming(sender, 1, false);
            if (!message->hasOutError())
                return std::make_pair(0, std::string());
            return std::make_pair(message->getOutErrorCode(), message->getOutErrorMessage());
        });
    }
};

} // namespace

TEST_F(ObserveClientsTest, RequestsAreCheckedAndAnswered)
{
    auto observer = join("watcher", "o");
    // A code of 0 means the answer is true. Params that are missing or an array are accepted. When
    // both members are bad, the clientName error is the one reported.
    expectAnswers(*observer, {
        {"register with numeric client", "observeClients.register", R"({"clientName":1})", -32600, "\"clientName\" property wrong type"},
        {"register with array view type", "observeClients.register", R"({"viewType":[]})", -32600, "\"viewType\" property wrong type"},
        {"client is read before view type", "observeClients.register", R"({"clientName":1,"viewType":1})", -32600, "\"clientName\" property wrong type"},
        {"unregister with object client", "observeClients.unregister", R"({"clientName":{}})", -32600, "\"clientName\" property wrong type"},
        {"register without params", "observeClients.register", nullptr, 0, ""},
        {"register with array params", "observeClients.register", "[1]", 0, ""},
        {"register with a view type", "observeClients.register", R"({"clientName":"app","viewType":"any"})", 0, ""},
        {"unregister of a name not observed", "observeClients.unregister", R"({"clientName":"never"})", 0, ""},
        {"unregister without params", "observeClients.unregister", nullptr, 0, ""},
    });
}

TEST_F(ObserveClientsTest, MembersAreCheckedBeforeTheSenderIsLookedUp)
{
    struct Case {
        const char* name;
        const char* method;
        zqJson::Object params;
        int code;
        const char* message;
    };
    // A bad member gives its type error even though the sender is unknown. Only well-typed params
    // reach the 10032 lookup.
    const Case cases[] = {
        {"register, bad member", "observeClients.register", {{"viewType", 2}}, -32600, "\"viewType\" property wrong type"},
        {"register, unregistered", "observeClients.register", {{"viewType", "v"}}, 10032, "client not registered"},
        {"unregister, bad member", "observeClients.unregister", {{"clientName", true}}, -32600, "\"clientName\" property wrong type"},
        {"unregister, unregistered", "observeClients.unregister", {}, 10032, "client not registered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::make_pair(c.code, std::string(c.message)), directError(c.method, c.params));
    }
}

TEST_F(ObserveClientsTest, EventsCarryTheRegistrationParamsWithoutTheToken_MadeSafe)
{
    auto observer = join("watcher", "o");
    ASSERT_TRUE(isResultTrue(observeClient(*observer, "app")));

    // Every registration member, including the unknown "more", appears in the event. The event is
    // written before the new instance gets its own answer.
    const zqJson::Object extra{{"clientLabel", "Label"}, {"clientInfo", zqJson::Object{{"k", zqJson::Array{1}}}},
                               {"pid", 1234}, {"testable", false}, {"nonblocking", true}, {"more", "kept"}};
    // Clearing first makes sends() list only the writes caused by the next step.
    clearSends();
    auto instance = join("app", "n", extra);
    EXPECT_EQ((std::vector<std::string>{"o <- observeClients.event", "n <- answer"}), sends());
    const std::string registration =
        R"({"clientInfo":{"k":[1]},"clientInstance":"n","clientLabel":"Label","clientName":"app","more":"kept","nonblocking":true,"pid":1234,"testable":false})";
    const std::string head = R"({"from":"#zqhub","jsonrpc":"2.0","method":"observeClients.event","params":{"clientInstance":)";
    expectLines(*observer, {head + registration + R"(,"event":"clients.register"},"target":"#o"})"});

    clearSends();
    ASSERT_TRUE(isResultTrue(unregisterInstance(*instance, "app", "n")));
    EXPECT_EQ((std::vector<std::string>{"o <- observeClients.event", "n <- answer"}), sends());
    expectLines(*observer, {head + registration + R"(,"event":"clients.unregister"},"target":"#o"})"});
}

TEST_F(ObserveClientsTest, ObserversOfTheClientComeFirstThenObserversOfEveryClientEachInRegistrationOrder)
{
    auto all1 = join("watcher", "all1");
    auto app1 = join("watcher", "app1");
    auto all2 = join("watcher", "all2");
    auto app2 = join("watcher", "app2");
    auto other = join("watcher", "other");
    ASSERT_TRUE(isResultTrue(observe(*all1)));
    ASSERT_TRUE(isResultTrue(observeClient(*app1, "app")));
    // An empty clientName counts as observing every client, the same as no params.
    ASSERT_TRUE(isResultTrue(observeClient(*all2, "")));
    ASSERT_TRUE(isResultTrue(observeClient(*app2, "app")));
    ASSERT_TRUE(isResultTrue(observeClient(*other, "chat")));

    // Observers of "app" come first, in registration order: app1, app2. Then observers of every
    // client: all1, all2. The instance's answer comes last, and the "chat" observer is never told.
    const std::vector<std::string> told{"app1 <- observeClients.event", "app2 <- observeClients.event",
                                        "all1 <- observeClients.event", "all2 <- observeClients.event", "n <- answer"};
    clearSends();
    auto instance = join("app", "n");
    EXPECT_EQ(told, sends());
    clearSends();
    ASSERT_TRUE(isResultTrue(unregisterInstance(*instance, "app", "n")));
    EXPECT_EQ(told, sends());

    const std::pair<LineClient*, const char*> observers[] = {
        {all1.get(), "all1"}, {app1.get(), "app1"}, {all2.get(), "all2"}, {app2.get(), "app2"}};
    // Each observer receives the register event and then the unregister event, in that order.
    for (const auto& observer : observers)
        expectLines(*observer.first, {eventLine(observer.second, "n", "clients.register"),
                                      eventLine(observer.second, "n", "clients.unregister")});
    EXPECT_TRUE(other->staysSilent(kQuiet));
}

TEST_F(ObserveClientsTest, EveryRegistrationIsAnEntryAndOneUnregistrationRemovesOne)
{
    auto observer = join("watcher", "o");
    ASSERT_TRUE(isResultTrue(observeClient(*observer, "app")));
    ASSERT_TRUE(isResultTrue(observeClient(*observer, "app")));
    ASSERT_TRUE(isResultTrue(observeClient(*observer, "")));

    auto first = join("app", "n1");
    // Three entries give three events for one registration.
    expectLines(*observer, {eventLine("o", "n1", "clients.register"), eventLine("o", "n1", "clients.register"),
                            eventLine("o", "n1", "clients.register")});

    // After one "app" entry and the all-clients entry are removed, one "app" entry remains, so the
    // unregistration gives one event.
    ASSERT_TRUE(isResultTrue(unobserveClient(*observer, "app")));
    ASSERT_TRUE(isResultTrue(unobserveClient(*observer, "")));
    ASSERT_TRUE(isResultTrue(unregisterInstance(*first, "app", "n1")));
    expectLines(*observer, {eventLine("o", "n1", "clients.unregister")});
}

TEST_F(ObserveClientsTest, AnObserversEntriesGoWithItsInstanceEvenWhenItsConnectionStays)
{
    auto observer = join("watcher", "o");
    auto observed = join("app", "n");
    ASSERT_TRUE(isResultTrue(observe(*observer)));
    // The observer also watches its own client name.
    ASSERT_TRUE(isResultTrue(observeClient(*observer, "watcher")));
    ASSERT_TRUE(isResultTrue(observeClient(*observer, "app")));

    clearSends();
    // Unregistering the observer's instance drops its entries even though the connection stays
    // open.
    ASSERT_TRUE(isResultTrue(unregisterInstance(*observer, "watcher", "o")));
    // Never told about itself, neither on leaving nor on coming back.
    ASSERT_TRUE(isResultTrue(call(*observer, "clients.register", mHub->registerParams("watcher", "o"))));
    // Only the two answers were sent, so the observer heard nothing about itself.
    EXPECT_EQ((std::vector<std::string>{"o <- answer", "o <- answer"}), sends());

    clearSends();
    ASSERT_TRUE(isResultTrue(unregisterInstance(*observed, "app", "n")));
    auto next = join("app", "n2");
    // Departures and arrivals of "app" instances reach no observer now.
    EXPECT_EQ((std::vector<std::string>{"n <- answer", "n2 <- answer"}), sends());
    EXPECT_TRUE(observer->staysSilent(kQuiet));
}

TEST_F(ObserveClientsTest, ANotificationObservesWithoutAnAnswer)
{
    auto observer = join("watcher", "o");
    ASSERT_TRUE(observer->sendJson(makeNotification("observeClients.register", "#zqhub",
                                                    zqJson::Object{{"clientName", "app"}})));
    // Lines of one connection are handled in order: an answer to the
    // notification would arrive before this one.
    ASSERT_TRUE(isResultTrue(unobserveClient(*observer, "never")));
    std::string line;
    // A zero wait checks that nothing is already queued behind the answer just read.
    EXPECT_FALSE(observer->readLine(line, milliseconds(0))) << line;

    auto instance = join("app", "n");
    // The notification still created the observation, so the registration is told.
    expectLines(*observer, {eventLine("o", "n", "clients.register")});
}
