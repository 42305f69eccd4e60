// Leaving the registry, by request or by a closed connection, and coming back.

#include "hub/zqHub.h"
#include "hub/zqHubEmptyParticipant.h"
#include "hub/zqHubException.h"
#include "hub/zqMethodClients.h"
#include "hub/zqMethodMessage.h"
#include "support/HubHarness.h"

#include <gtest/gtest.h>

using namespace zqtest;

namespace {

// Builds a "clients.unregister" request to "#zqhub" with the two names as string members.
zqJson::Value unregisterRequest(int id, const std::string& clientName, const std::string& instanceName)
{
    zqJson::Object params;
    params["clientName"] = clientName;
    params["clientInstance"] = instanceName;
    return makeRequest(id, "clients.unregister", "#zqhub", params);
}

// Returns, in log order, the text after the marker for every captured line that contains it.
std::vector<std::string> loggedAfter(const std::string& marker)
{
    std::vector<std::string> found;
    for (const auto& line : HubLogCapture::instance().lines()) {
        const auto at = line.find(marker);
        if (at != std::string::npos)
            found.push_back(line.substr(at + marker.size()));
    }
    return found;
}

// Checks the hub's target table on the hub's loop.
bool hasTarget(HubHarness& harness, const std::string& name)
{
    return harness.onLoop([&] { return harness.hub()->getTargets().count(name) != 0; });
}

} // namespace

TEST(RegistryUnregisterTest, RefusedUnregistrationsChangeNothing)
{
    HubHarness harness;
    auto mine = harness.connectAndRegister("app", "a1");
    auto other = harness.connectAndRegister("app", "a2");

    struct Case {
        const char* name;
        zqJson::Value params;
        int code;
        const char* message;
    };
    // Right names are still refused when the instance belongs to another connection. Client names
    // are case-sensitive, so "App" does not match "app". Missing or non-string members and a
    // non-object params member get -32600.
    const Case cases[] = {
        {"another connection's instance", zqJson::read(R"({"clientName":"app","clientInstance":"a2"})"), 10120,
         "Unable to unregister client."},
        {"own instance under a wrong client name", zqJson::read(R"({"clientName":"App","clientInstance":"a1"})"), 10120,
         "Unable to unregister client."},
        {"no clientName", zqJson::read(R"({"clientInstance":"a1"})"), -32600, "\"clientName\" property not found"},
        {"no clientInstance", zqJson::read(R"({"clientName":"app"})"), -32600, "\"clientInstance\" property not found"},
        {"clientName a number", zqJson::read(R"({"clientName":5,"clientInstance":"a1"})"), -32600,
         "\"clientName\" property not a string"},
        {"clientInstance a number", zqJson::read(R"({"clientName":"app","clientInstance":1})"), -32600,
         "\"clientInstance\" property not a string"},
        {"params an array", zqJson::read("[]"), -32600, "\"params\" is not a json object"},
    };
    // Every case is sent by a1's own connection.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zqJson::Value answer = mine->call(makeRequest(9, "clients.unregister", "#zqhub", c.params));
        EXPECT_EQ(errorCodeOf(answer), c.code) << zqJson::write(answer);
        EXPECT_EQ(errorMessageOf(answer), c.message);
    }
    // After all the refusals, both instances are still registered.
    EXPECT_EQ(harness.onLoop([&] { return harness.clients()->mInstances.size(); }), 2u);
}

// The router lets no unregistered connection reach "clients.unregister", so
// the registry's own refusal is seen only by a caller inside the hub.
TEST(RegistryUnregisterTest, UnregisterFromAConnectionWithoutInstanceIsRefusedWith10110)
{
    HubHarness harness;
    auto registered = harness.connectAndRegister("app", "a1");
    // Calls execUnregister directly on the hub's loop. The message comes from an empty
    // participant, which has no registered instance.
    const auto refusal = harness.onLoop([&harness] {
        const auto message = zqMethodMessage::create(std::make_shared<zqHubEmptyParticipant>());
        // The names match a1 exactly, so only the caller's lack of an instance can cause the
        // refusal.
        message->mIn = unregisterRequest(1, "app", "a1");
        try {
            harness.clients()->execUnregister(harness.hub(), message);
        } catch (const zqHubException& e) {
            // The thrown exception's code and reason are turned into the string compared below.
            return std::to_string(e.code) + " " + e.reason;
        }
        // Returned only when execUnregister does not throw.
        return std::string("accepted");
    });
    EXPECT_EQ(refusal, "10110 Client instance not found.");
    // a1, registered on another connection, is untouched.
    EXPECT_EQ(harness.onLoop([&] { return harness.clients()->mInstances.size(); }), 1u);
}

TEST(RegistryUnregisterTest, LastInstanceLeavesCurrentClientAndInstanceTargetsInOrder)
{
    HubHarness harness;
    auto client = harness.connectAndRegister("app", "a1");
    // The blocker count is taken while a1, a blocking instance, is still registered.
    const int blockers = harness.onLoop([&] { return harness.hub()->getBlockers(); });
    // The log is cleared so loggedAfter sees only the unregistration's lines.
    HubLogCapture::instance().clear();

    const zqJson::Value answer = client->call(unregisterRequest(3, "app", "a1"));

    EXPECT_EQ(memberOf(answer, "result"), zqJson::Value(true)) << zqJson::write(answer);
    // Targets are removed in the reverse of their registration order: current, client, then
    // instance.
    EXPECT_EQ(loggedAfter("zqHub::unregisterTarget unregistering target: "),
              (std::vector<std::string>{"app:current", "app", "#a1"}));
    EXPECT_EQ(harness.onLoop([&] { return harness.hub()->getBlockers(); }), blockers - 1);
    EXPECT_FALSE(hasTarget(harness, "app"));
    // A requested unregistration does not take the closed-connection path, so that line is never
    // logged.
    EXPECT_EQ(HubLogCapture::instance().count("client disconnected without unregister"), 0u);
}

TEST(RegistryUnregisterTest, AfterUnregisteringOnlyRegisteringIsAccepted)
{
    HubHarness harness;
    auto client = harness.connectAndRegister("app", "a1");
    ASSERT_EQ(memberOf(client->call(unregisterRequest(1, "app", "a1")), "result"), zqJson::Value(true));

    const zqJson::Value again = client->call(unregisterRequest(2, "app", "a1"));
    // The connection is treated as unregistered again, so every method except registration is
    // refused with 10032.
    EXPECT_EQ(errorCodeOf(again), 10032);
    EXPECT_EQ(errorMessageOf(again), "client not registered");
    EXPECT_EQ(errorCodeOf(client->call(makeRequest(3, "ping", "#zqhub"))), 10032);

    // The same connection may register again, under any names.
    const zqJson::Value back =
        client->call(makeRequest(4, "clients.register", "#zqhub", harness.registerParams("app", "a1")));
    EXPECT_EQ(memberOf(back, "result"), zqJson::Value(true)) << zqJson::write(back);
    EXPECT_TRUE(hasTarget(harness, "#a1"));
}

// b registered first and is current at the start. After b leaves, a becomes current; a precedes c
// both in registration order and by name.
TEST(RegistryUnregisterTest, RemovingTheCurrentInstanceMakesTheFirstRemainingOneCurrent)
{
    HubHarness harness;
    auto b = harness.connectAndRegister("x", "b");
    auto a = harness.connectAndRegister("x", "a");
    auto c = harness.connectAndRegister("x", "c");
    const auto currentName = [&] {
        const zqJson::Value answer = c->call(
            makeRequest(7, "clients.getCurrentInstance", "#zqhub", zqJson::read(R"({"clientName":"x"})")));
        return memberOf(memberOf(answer, "result"), "clientInstance");
    };
    EXPECT_EQ(currentName(), zqJson::Value("b"));

    ASSERT_EQ(memberOf(b->call(unregisterRequest(1, "x", "b")), "result"), zqJson::Value(true));
    EXPECT_EQ(currentName(), zqJson::Value("a"));
    // While instances remain, the client's current target stays.
    EXPECT_TRUE(hasTarget(harness, "x:current"));

    // Closing the connection takes the unclean path, which also moves the current instance on.
    a->close();
    // Waiting for the log line ensures the hub has handled the close before the next query.
    ASSERT_TRUE(HubLogCapture::instance().waitFor("client disconnected without unregister, instance:a"));
    EXPECT_EQ(currentName(), zqJson::Value("c"));
}

TEST(RegistryUnregisterTest, ClosedConnectionUnregistersUncleanAndTheNameCanComeBack)
{
    HubLogCapture::instance().clear();
    HubHarness harness;
    auto first = harness.connectAndRegister("app", "a1");
    auto observer = harness.connectAndRegister("watch", "w");

    first->close();
    // Waiting for both lines ensures the instance target is gone before the checks.
    ASSERT_TRUE(HubLogCapture::instance().waitFor("client disconnected without unregister, instance:a1"));
    ASSERT_TRUE(HubLogCapture::instance().waitFor("zqHub::unregisterTarget unregistering target: #a1"));
    EXPECT_FALSE(hasTarget(harness, "app"));
    EXPECT_FALSE(hasTarget(harness, "app:current"));

    // The same names register again on a new connection.
    auto again = harness.connectAndRegister("app", "a1");
    // Only the new a1 is listed under "app", so nothing of the old registration remains.
    const zqJson::Value list = observer->call(
        makeRequest(2, "clients.instancesList", "#zqhub", zqJson::read(R"({"clientName":"app"})")));
    EXPECT_EQ(memberOf(list, "result"), zqJson::read(R"([{"clientInstance":"a1","clientName":"app"}])"));
}

TEST(RegistryUnregisterTest, LastBlockerLeavingStopsTheHub)
{
    HubHarness::Options options;
    // The harness holds no blocker of its own, so the registered instances are the only blockers.
    options.holdBlocker = false;
    HubHarness harness(options);
    // This instance is nonblocking and holds no blocker, so it does not keep the hub running.
    auto quiet = harness.connectAndRegister("side", "s", zqJson::read(R"({"nonblocking":true})").getObj());
    auto client = harness.connectAndRegister("app", "a1");

    // The request is sent without waiting for an answer; the test waits for the loop to end
    // instead.
    ASSERT_TRUE(client->sendJson(unregisterRequest(1, "app", "a1")));

    EXPECT_TRUE(harness.waitLoopEnded());
    // Exactly one line shows that the hub stopped its IO service.
    EXPECT_EQ(HubLogCapture::instance().count("Stopping asio IO service"), 1u);
    // The loop ended without an error.
    EXPECT_EQ(harness.loopError(), "");
}
