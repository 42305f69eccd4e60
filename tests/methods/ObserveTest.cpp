// Instance observers ("observe.register", "observe.unregister" and the
// "observe.event" they set off) over real loopback TCP.

#include "methods/zqMethodObserve.h"

#include "methods/ServicesHubTest.h"
#include "support/MethodsTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace zqtest;
using std::chrono::milliseconds;

namespace {

// Fixture for instance observers. Helpers register or unregister by instance name, format answers,
// and read the hub's observer table on its loop.
class ObserveTest : public ServicesHubTest {
protected:
    zqJson::Value observe(LineClient& client, const std::string& clientName, const std::string& instanceName)
    {
        return call(client, "observe.register",
                    zqJson::Object{{"clientInstance", instanceName}, {"clientName", clientName}});
    }
    zqJson::Value unobserve(LineClient& client, const std::string& instanceName)
    {
        return call(client, "observe.unregister", zqJson::Object{{"clientInstance", instanceName}});
    }
    std::string answerLine(int id) const
    {
        return R"({"from":"#zqhub","id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":true})";
    }
    std::string answerSent(const std::string& instance) const { return instance + " <- answer"; }
    // The observed names, in the table's order.
    std::vector<std::string> observedNames()
    {
        return mHub->onLoop([this] {
            std::vector<std::string> names;
            // The table is read on the hub loop, and only its keys, the observed instance names,
            // are kept.
            for (const auto& entry : mObserve->getObservers())
                names.push_back(entry.first);
            return names;
        });
    }
    // Closes a connection and waits until the hub has dropped its observations.
    void closeAndForget(LineClient& client, std::size_t remaining)
    {
        client.close();
        // Closing is asynchronous, so the check is polled on the loop until the table has the
        // expected size.
        EXPECT_TRUE(waitOnLoop([this, remaining] { return mObserve->getObservers().size() == remaining; }));
    }
};

} // namespace

TEST_F(ObserveTest, RequestsAreCheckedInOrderAndAnsweredWithTheirErrors)
{
    auto observer = join("watcher", "o");
    auto watched = join("app", "w");
    const char* const unknown = "Unknown client instance name. Client might not be registered (yet)";
    // The instance name must belong to the named client. "w" under "watcher" is refused, and so is
    // the client name "app" used as an instance. Extra members like "other" are ignored.
    expectAnswers(*observer, {
        {"register without params", "observe.register", nullptr, -32600, "\"clientInstance\" property not found"},
        {"register with array params", "observe.register", R"(["w","app"])", -32600, "\"clientInstance\" property not found"},
        {"register with both members missing", "observe.register", "{}", -32600, "\"clientInstance\" property not found"},
        {"register without instance", "observe.register", R"({"clientName":"app"})", -32600, "\"clientInstance\" property not found"},
        {"register with numeric instance", "observe.register", R"({"clientInstance":1,"clientName":"app"})", -32600, "\"clientInstance\" property wrong type"},
        {"instance is read before client", "observe.register", R"({"clientInstance":1})", -32600, "\"clientInstance\" property wrong type"},
        {"register without client", "observe.register", R"({"clientInstance":"w"})", -32600, "\"clientName\" property not found"},
        {"register with boolean client", "observe.register", R"({"clientInstance":"w","clientName":false})", -32600, "\"clientName\" property wrong type"},
        {"unknown instance", "observe.register", R"({"clientInstance":"nobody","clientName":"app"})", 10040, unknown},
        {"instance of another client", "observe.register", R"({"clientInstance":"w","clientName":"watcher"})", 10040, unknown},
        {"client name as instance name", "observe.register", R"({"clientInstance":"app","clientName":"app"})", 10040, unknown},
        {"unregister with numeric instance", "observe.unregister", R"({"clientInstance":2})", -32600, "\"clientInstance\" property wrong type"},
        {"register", "observe.register", R"({"clientInstance":"w","clientName":"app","other":1})", 0, ""},
        {"unregister without params", "observe.unregister", nullptr, 0, ""},
        {"unregister of a name not observed", "observe.unregister", R"({"clientInstance":"never"})", 0, ""},
    });
    // Only the one accepted registration left an entry.
    EXPECT_EQ(std::vector<std::string>{"w"}, observedNames());
}

TEST_F(ObserveTest, EveryObserverIsToldInRegistrationOrderBeforeTheLeaverIsAnswered)
{
    auto second = join("watcher", "o2");
    auto first = join("watcher", "o1");
    auto watched = join("app", "w");
    auto sibling = join("app", "w2");
    // o2 observes first even though o1 is the other observer. The observation of w2 must not fire
    // when w leaves.
    ASSERT_TRUE(isResultTrue(observe(*second, "app", "w")));
    ASSERT_TRUE(isResultTrue(observe(*first, "app", "w")));
    ASSERT_TRUE(isResultTrue(observe(*first, "app", "w2")));
    clearSends();

    ASSERT_TRUE(isResultTrue(unregisterInstance(*watched, "app", "w")));

    // The events go o2 then o1, following the order of the observe requests, and both come before
    // the leaver's answer.
    EXPECT_EQ((std::vector<std::string>{"o2 <- observe.event", "o1 <- observe.event", answerSent("w")}), sends());
    expectLines(*second, {observeEventLine("w")});
    expectLines(*first, {observeEventLine("w")});
}

TEST_F(ObserveTest, AnInstanceObservingItselfHearsOfItsUnregistrationBeforeItsAnswer)
{
    auto self = join("app", "s");
    ASSERT_TRUE(isResultTrue(observe(*self, "app", "s")));

    ASSERT_TRUE(self->sendJson(makeRequest(77, "clients.unregister", "#zqhub",
                                           zqJson::Object{{"clientName", "app"}, {"clientInstance", "s"}})));

    // The event comes before the answer to request 77.
    expectLines(*self, {observeEventLine("s"), answerLine(77)});
    // The observation is the connection's: it stays until the connection goes.
    EXPECT_EQ(std::vector<std::string>{"s"}, observedNames());
    closeAndForget(*self, 0);
}

TEST_F(ObserveTest, ANameThatIsAlsoAClientsNameFiresWhenThatClientsLastInstanceGoes)
{
    auto observer = join("watcher", "o");
    auto named = join("chat", "chat");
    auto other = join("chat", "c2");
    // "chat" is both the client's name and one instance's name.
    ASSERT_TRUE(isResultTrue(observe(*observer, "chat", "chat")));

    struct Step {
        const char* name;
        LineClient* client;
        const char* instance;
        std::vector<std::string> told;
    };
    // The client's current target ("chat:current") goes first, then the
    // client target ("chat"), then the instance target.
    const Step steps[] = {
        {"the named instance goes, another stays", named.get(), "chat", {"o <- observe.event"}},
        {"the other, last, instance goes", other.get(), "c2", {"o <- observe.event"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        clearSends();
        ASSERT_TRUE(isResultTrue(unregisterInstance(*step.client, "chat", step.instance)));
        std::vector<std::string> expected = step.told;
        expected.push_back(answerSent(step.instance));
        EXPECT_EQ(expected, sends());
        expectLines(*observer, {observeEventLine("chat")});
    }

    // The named instance as the client's only one: two events in a row.
    auto again = join("chat", "chat");
    clearSends();
    ASSERT_TRUE(isResultTrue(unregisterInstance(*again, "chat", "chat")));
    // Leaving as both the named instance and the last instance of "chat" gives two events in one
    // departure.
    EXPECT_EQ((std::vector<std::string>{"o <- observe.event", "o <- observe.event", answerSent("chat")}), sends());
    expectLines(*observer, {observeEventLine("chat"), observeEventLine("chat")});
}

TEST_F(ObserveTest, OneConnectionHoldsOneEntryPerNameThatOutlivesTheObservedInstance)
{
    auto observer = join("watcher", "o");
    auto watched = join("app", "w");
    ASSERT_TRUE(isResultTrue(observe(*observer, "app", "w")));
    // A second observe of the same name from the same connection adds no entry.
    ASSERT_TRUE(isResultTrue(observe(*observer, "app", "w")));
    EXPECT_EQ(std::vector<std::string>{"w"}, observedNames());

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        clearSends();
        ASSERT_TRUE(isResultTrue(unregisterInstance(*watched, "app", "w")));
        EXPECT_EQ((std::vector<std::string>{"o <- observe.event", answerSent("w")}), sends());
        expectLines(*observer, {observeEventLine("w")});
        // Registering again is no event; the next departure is told again.
        watched = join("app", "w");
        EXPECT_TRUE(observer->staysSilent(kQuiet));
    }

    ASSERT_TRUE(isResultTrue(unobserve(*observer, "w")));
    // One unobserve empties the table even though the name was observed twice.
    EXPECT_TRUE(observedNames().empty());
    ASSERT_TRUE(isResultTrue(unregisterInstance(*watched, "app", "w")));
    EXPECT_TRUE(observer->staysSilent(kQuiet));
}

TEST_F(ObserveTest, ObservationsOutliveTheObserversUnregistrationAndGoWithItsConnection)
{
    auto observer = join("watcher", "o");
    auto watched = join("app", "w");
    auto sibling = join("app", "w2");
    ASSERT_TRUE(isResultTrue(observe(*observer, "app", "w")));
    ASSERT_TRUE(isResultTrue(observe(*observer, "app", "w2")));
    // The observer's own unregistration does not remove its observations.
    ASSERT_TRUE(isResultTrue(unregisterInstance(*observer, "watcher", "o")));

    ASSERT_TRUE(isResultTrue(unregisterInstance(*watched, "app", "w")));
    expectLines(*observer, {observeEventLine("w")});

    // Closing the connection removes them. After that, w2's departure sends only its answer.
    closeAndForget(*observer, 0);
    clearSends();
    ASSERT_TRUE(isResultTrue(unregisterInstance(*sibling, "app", "w2")));
    EXPECT_EQ(std::vector<std::string>{answerSent("w2")}, sends());
}

TEST_F(ObserveTest, AClosingConnectionIsNotToldAboutItselfButItsObserversAre)
{
    auto leaving = join("app", "s");
    auto observer = join("watcher", "o");
    ASSERT_TRUE(isResultTrue(observe(*leaving, "app", "s")));
    // The leaving connection observes itself, and another connection observes it too.
    ASSERT_TRUE(isResultTrue(observe(*observer, "app", "s")));

    // Half-closed, the connection can still read what the hub would send it.
    leaving->shutdownWrite();

    expectLines(*observer, {observeEventLine("s")});
    std::string seen;
    EXPECT_TRUE(leaving->waitClosed(kEventWait, &seen));
    // Nothing, not even its own event, reached the closing connection.
    EXPECT_EQ("", seen);
    // The other observer's entry for "s" remains.
    EXPECT_EQ(std::vector<std::string>{"s"}, observedNames());
}

TEST_F(ObserveTest, ANotificationObservesWithoutAnAnswer)
{
    auto observer = join("watcher", "o");
    auto watched = join("app", "w");
    ASSERT_TRUE(observer->sendJson(makeNotification("observe.register", "#zqhub",
                                                    zqJson::Object{{"clientInstance", "w"}, {"clientName", "app"}})));
    // Lines of one connection are handled in order: an answer to the
    // notification would arrive before this one.
    std::string line;
    // The answer to request 5 is the first line to arrive, so the notification got no answer.
    ASSERT_TRUE(observer->sendJson(makeRequest(5, "observe.unregister", "#zqhub", zqJson::Object{{"clientInstance", "x"}})));
    ASSERT_TRUE(observer->readLine(line, kEventWait));
    EXPECT_EQ(answerLine(5), line);

    ASSERT_TRUE(isResultTrue(unregisterInstance(*watched, "app", "w")));
    // The observation made by the notification still fires.
    expectLines(*observer, {observeEventLine("w")});
}

TEST_F(ObserveTest, TheInstanceEventComesBeforeTheClientEventForOneDeparture)
{
    auto observer = join("watcher", "o");
    auto watched = join("app", "w");
    ASSERT_TRUE(isResultTrue(observe(*observer, "app", "w")));
    ASSERT_TRUE(isResultTrue(call(*observer, "observeClients.register", zqJson::Object{{"clientName", "app"}})));
    clearSends();

    ASSERT_TRUE(isResultTrue(unregisterInstance(*watched, "app", "w")));

    // For one departure, the instance event comes before the client event, and both come before
    // the leaver's answer.
    EXPECT_EQ((std::vector<std::string>{"o <- observe.event", "o <- observeClients.event", answerSent("w")}), sends());
    std::string line;
    ASSERT_TRUE(observer->readLine(line, kEventWait));
    EXPECT_EQ(observeEventLine("w"), line);
    ASSERT_TRUE(observer->readLine(line, kEventWait));
    EXPECT_EQ(zqJson::Value("observeClients.event"), memberOf(zqJson::read(line), "method"));
}
