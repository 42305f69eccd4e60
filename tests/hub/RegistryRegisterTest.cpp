// "clients.register" over real loopback TCP: every refusal, in the order the
// registry checks, leaves the hub exactly as it was.

#include "hub/zqClientInstance.h"
#include "hub/zqHub.h"
#include "hub/zqMethod.h"
#include "hub/zqMethodClients.h"
#include "hub/zqTarget.h"
#include "logging/Logger.h"
#include "support/HubHarness.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>

using namespace zqtest;

namespace {

// What a test can see of the hub's registration state.
struct HubState {
    // The names of all targets the hub routes to, taken from the keys of getTargets. These include
    // fixed ones such as "#zqhub" and "broadcast".
    std::set<std::string> targets;
    // The hub's blocker count. Each blocking instance adds one, as
    // NonblockingInstancesHoldNoBlocker shows with two blocking instances adding two.
    int blockers;
    // The size of the registry's mInstances container.
    std::size_t instances;
    // The size of the registry's mClients container.
    std::size_t clients;
    // Compares all four parts. A refusal that leaves a target or blocker behind, or that changes
    // either count, makes states unequal.
    bool operator==(const HubState& other) const
    {
        return targets == other.targets && blockers == other.blockers && instances == other.instances &&
               clients == other.clients;
    }
};

// Reads everything inside harness.onLoop, which returns the lambda's value. The reads therefore
// happen on the hub's loop rather than on the test thread.
HubState stateOf(HubHarness& harness)
{
    return harness.onLoop([&harness] {
        HubState state;
        for (const auto& entry : harness.hub()->getTargets())
            state.targets.insert(entry.first);
        state.blockers = harness.hub()->getBlockers();
        state.instances = harness.clients()->mInstances.size();
        state.clients = harness.clients()->mClients.size();
        return state;
    });
}

// Gives a printable form for failure messages. For example, targets "#zqhub" and "broadcast" with
// 1 blocker and no instances give "targets: #zqhub broadcast, blockers: 1, instances: 0, clients:
// 0".
std::string describe(const HubState& state)
{
    std::string text = "targets:";
    for (const auto& name : state.targets)
        text += " " + name;
    return text + ", blockers: " + std::to_string(state.blockers) + ", instances: " +
           std::to_string(state.instances) + ", clients: " + std::to_string(state.clients);
}

// A "clients.register" request to "#zqhub" that always carries the given id.
zqJson::Value registerRequest(int id, const zqJson::Value& params)
{
    return makeRequest(id, "clients.register", "#zqhub", params);
}

} // namespace

// Each case starts from the valid params of harness.registerParams("app", "main") and breaks one
// thing. It sends the request on a new connection and then requires the hub state to equal the
// state taken before any case ran.
TEST(RegistryRegisterTest, RefusalLadderLeavesTheHubUnchanged)
{
    HubHarness harness;
    // Taken once: since every case is refused, the hub must come back to this same state each
    // time.
    const HubState before = stateOf(harness);
    // The real token is kept to build near-miss tokens and to check that no log line contains it.
    const std::string token = harness.token();

    struct Case {
        const char* name;
        // Turns a fresh copy of the valid params into the full request to send.
        std::function<zqJson::Value(zqJson::Object params)> request;
        int code;
        std::string message;
    };
    // Wraps an edit of the params into a request builder with id 7. The params are taken by value,
    // so one case's edit never reaches the next.
    const auto withParams = [](std::function<void(zqJson::Object&)> change) {
        return [change](zqJson::Object params) {
            change(params);
            return registerRequest(7, params);
        };
    };
    // The expected messages show the checking order. The params shape comes first, then the
    // presence and string type of clientName and clientInstance, with clientName reported first
    // when both are missing. The optional members' types come next, and the token last, since a
    // wrong "testable" is reported even alongside a wrong token. All five bad-token variants get
    // the same code and message.
    const std::vector<Case> cases = {
        {"no params",
         [](zqJson::Object) {
             zqJson::Value request = registerRequest(7, zqJson::Object());
             request.getObj().erase("params");
             return request;
         },
         -32600, "\"params\" property not found"},
        {"params an array", [](zqJson::Object) { return registerRequest(7, zqJson::Array{1, 2}); }, -32600,
         "\"params\" is not a json object"},
        {"nothing but a token", withParams([](zqJson::Object& p) { p.erase("clientName"); p.erase("clientInstance"); }),
         -32600, "\"clientName\" property not found"},
        {"no clientName", withParams([](zqJson::Object& p) { p.erase("clientName"); }), -32600,
         "\"clientName\" property not found"},
        {"no clientInstance", withParams([](zqJson::Object& p) { p.erase("clientInstance"); }), -32600,
         "\"clientInstance\" property not found"},
        {"clientName a number", withParams([](zqJson::Object& p) { p["clientName"] = 5; }), -32600,
         "\"clientName\" property not a string"},
        {"clientInstance null", withParams([](zqJson::Object& p) { p["clientInstance"] = zqJson::Value(); }), -32600,
         "\"clientInstance\" property not a string"},
        {"testable a number", withParams([](zqJson::Object& p) { p["testable"] = 1; }), -32600,
         "\"testable\" property wrong type"},
        {"nonblocking a text", withParams([](zqJson::Object& p) { p["nonblocking"] = "true"; }), -32600,
         "\"nonblocking\" property wrong type"},
        {"pid a text", withParams([](zqJson::Object& p) { p["pid"] = "42"; }), -32600, "\"pid\" property wrong type"},
        {"pid a real", withParams([](zqJson::Object& p) { p["pid"] = 1.5; }), -32600, "\"pid\" property wrong type"},
        {"clientLabel a number", withParams([](zqJson::Object& p) { p["clientLabel"] = 7; }), -32600,
         "\"clientLabel\" property wrong type"},
        {"bad member before a bad token",
         withParams([](zqJson::Object& p) { p["testable"] = "no"; p["token"] = "wrong"; }), -32600,
         "\"testable\" property wrong type"},
        {"no token", withParams([](zqJson::Object& p) { p.erase("token"); }), -32600, "\"token\" property not found"},
        {"token a number", withParams([](zqJson::Object& p) { p["token"] = 5; }), -32600,
         "\"token\" property not a string"},
        {"token of the right length, wrong bytes",
         withParams([token](zqJson::Object& p) { p["token"] = std::string(token.size(), token[0] == 'x' ? 'y' : 'x'); }),
         10031, "Invalid client token"},
        {"token cut short", withParams([token](zqJson::Object& p) { p["token"] = token.substr(0, token.size() - 1); }),
         10031, "Invalid client token"},
        {"token with one more byte", withParams([token](zqJson::Object& p) { p["token"] = token + "x"; }), 10031,
         "Invalid client token"},
        {"token empty", withParams([](zqJson::Object& p) { p["token"] = ""; }), 10031, "Invalid client token"},
        {"token in another letter case",
         withParams([token](zqJson::Object& p) {
             // Builds a copy of the token with the letter case of every letter swapped.
             std::string other = token;
             // The cast to unsigned char keeps std::isupper defined for bytes above 127.
             for (char& c : other)
                 c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
             // A token with no letters is unchanged by the swap, so "!" is appended to make sure
             // the sent token differs.
             p["token"] = other == token ? token + "!" : other;
         }),
         10031, "Invalid client token"},
    };

    // A new connection per case means a refusal on one connection cannot affect the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = harness.connect();
        // Each case gets its own copy of valid params, which its request builder edits.
        const zqJson::Value answer = client->call(c.request(harness.registerParams("app", "main")));
        EXPECT_EQ(errorCodeOf(answer), c.code) << zqJson::write(answer);
        EXPECT_EQ(errorMessageOf(answer), c.message);
        EXPECT_EQ(memberOf(answer, "id"), zqJson::Value(7));
        EXPECT_EQ(memberOf(answer, "from"), zqJson::Value("#zqhub"));
        // The state is checked after every case, not just at the end, so the failure trace names
        // the case that changed it.
        const HubState after = stateOf(harness);
        EXPECT_TRUE(after == before) << describe(after);
    }

    // The refusal of a wrong token is logged, but never with a token in it.
    EXPECT_GE(HubLogCapture::instance().count("zqMethodClients::execRegister - Invalid client token"), 5u);
    // Counts every captured line containing the token text; the dump is printed on failure.
    EXPECT_EQ(HubLogCapture::instance().count(token), 0u) << HubLogCapture::instance().dump();
}

TEST(RegistryRegisterTest, RegistrationWhileShuttingDownIsRefusedWith10912)
{
    HubHarness harness;
    auto client = harness.connect();
    // A refused ping proves the connection has joined before the shut-down.
    EXPECT_EQ(errorCodeOf(client->call(makeRequest(1, "ping", "#zqhub"))), 10032);
    // Runs the shutdown on the hub's loop. The lambda returns 0 only because onLoop passes a value
    // back.
    harness.onLoop([&harness] {
        harness.hub()->shutdown(false, 0);
        return 0;
    });
    // Taken after the shutdown, so the comparison isolates what the refused registration itself
    // would change.
    const HubState before = stateOf(harness);

    const zqJson::Value answer = client->call(registerRequest(2, harness.registerParams("app", "late")));

    // Code 10912 with this exact message is expected for a registration during shutdown.
    EXPECT_EQ(errorCodeOf(answer), 10912);
    EXPECT_EQ(errorMessageOf(answer), "execRegister: Hub is shutting down");
    EXPECT_TRUE(stateOf(harness) == before);
    // The shutdown refusal is logged exactly once, naming the instance "late".
    EXPECT_EQ(HubLogCapture::instance().count(
                  "zqMethodClients::execRegister: cannot register instance late - shutdown in progress"),
              1u);
}

// Each case registers the existing instances, each on its own connection, and
// then tries one more on a new connection.
TEST(RegistryRegisterTest, InstanceAndClientNameClashes_TargetCollisionsMadeSafe)
{
    // A client name paired with an instance name.
    struct Name {
        std::string client;
        std::string instance;
    };
    // Describes one case. A code of 0 expects the added registration to succeed; otherwise the
    // code and message must match and the state must stay unchanged.
    struct Case {
        std::vector<Name> existing;
        Name added;
        int code;  // 0: accepted
        std::string message;
    };
    // The refusal message is this prefix followed by the name of the target that already exists.
    const std::string taken = "zqHub::registerTarget: can't register second target: ";
    // Instance names are unique across all clients, so "main" under a second client is refused.
    // Client names clash when one name followed by "_" begins the other. "app" + "_" begins
    // "app_2", "app_a" + "_" begins "app_a_b", and "" + "_" begins "_x". "app2", "app-2" and the
    // pair "app_a"/"app_b" pass this test. Instance "zqhub" makes target "#zqhub". Client "#y"
    // with instance "y" clashes with its own client target.
    const std::vector<Case> cases = {
        {{{"zq", "main"}}, {"other", "main"}, 10010, "Client instance already found."},
        {{{"zq", "main"}}, {"zq", "main"}, 10010, "Client instance already found."},
        {{{"app", "a"}}, {"app_2", "b"}, 10030, "ClientName conflict."},
        {{{"app_2", "a"}}, {"app", "b"}, 10030, "ClientName conflict."},
        {{{"app_a", "a"}}, {"app_a_b", "b"}, 10030, "ClientName conflict."},
        {{{"", "a"}}, {"_x", "b"}, 10030, "ClientName conflict."},
        {{{"app", "a"}}, {"app2", "b"}, 0, ""},
        {{{"app", "a"}}, {"app-2", "b"}, 0, ""},
        {{{"app_a", "a"}}, {"app_b", "b"}, 0, ""},
        {{{"app", "a"}}, {"app", "b"}, 0, ""},
        // Names whose targets the hub already has: refused before anything changes.
        {{}, {"x", "zqhub"}, -32603, taken + "#zqhub"},
        {{}, {"broadcast", "b"}, -32603, taken + "broadcast"},
        {{}, {"#zqhub", "b"}, -32603, taken + "#zqhub"},
        {{{"a", "a1"}}, {"a:current", "b"}, -32603, taken + "a:current"},
        {{{"x", "inst"}}, {"#inst", "b"}, -32603, taken + "#inst"},
        {{}, {"#y", "y"}, -32603, taken + "#y"},
        // The instance joins its existing client: no new client targets to clash.
        {{{"zq", "main"}}, {"zq", "zq:current"}, 0, ""},
    };

    // A fresh harness per case, so each case's existing instances are the only ones registered.
    for (const auto& c : cases) {
        SCOPED_TRACE("adding " + c.added.client + "/" + c.added.instance);
        HubHarness harness;
        // The connections are kept alive, because a closed connection unregisters its instance.
        std::vector<std::unique_ptr<LineClient>> connections;
        for (const auto& name : c.existing)
            connections.push_back(harness.connectAndRegister(name.client, name.instance));
        const HubState before = stateOf(harness);

        auto client = harness.connect();
        const zqJson::Value answer =
            client->call(registerRequest(3, harness.registerParams(c.added.client, c.added.instance)));

        if (c.code == 0) {
            EXPECT_EQ(memberOf(answer, "result"), zqJson::Value(true)) << zqJson::write(answer);
            // An accepted registration adds exactly one instance.
            EXPECT_EQ(stateOf(harness).instances, before.instances + 1);
            continue;
        }
        EXPECT_EQ(errorCodeOf(answer), c.code) << zqJson::write(answer);
        EXPECT_EQ(errorMessageOf(answer), c.message);
        const HubState after = stateOf(harness);
        // A refused one leaves every target, blocker and count as it was.
        EXPECT_TRUE(after == before) << describe(after) << " instead of " << describe(before);
    }
}

// A client named "zq:current" took the link meant for the main client and
// kept the real "zq" out; "#b" blocked an instance "b"; an instance
// "unknown" could register but never send anything again.
TEST(RegistryRegisterTest, NamesTheRouterReservesAreRefused_MadeSafe)
{
    // refusedTarget is the target named in the refusal. The later names register on a new
    // connection after the refusal, using the names the refused registration would have clashed
    // with.
    struct Case {
        const char* client;
        const char* instance;
        const char* refusedTarget;
        const char* laterClient;  // registers once the refusal is over
        const char* laterInstance;
    };
    const Case cases[] = {
        {"zq:current", "z1", "zq:current", "zq", "main"},
        {"a:current", "a2", "a:current", "a", "a1"},
        {"#b", "b1", "#b", "app", "b"},
        {"broadcast", "c1", "broadcast", "c", "c1"},
        {"app", "unknown", "#unknown", "app", "known"},
        {"app", "zqhub", "#zqhub", "app", "hub"},
    };
    const std::string taken = "zqHub::registerTarget: can't register second target: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.client) + "/" + c.instance);
        HubHarness harness;
        const HubState before = stateOf(harness);
        // The log is cleared so the checks below see only this case's lines.
        HubLogCapture::instance().clear();

        auto client = harness.connect();
        const zqJson::Value answer = client->call(registerRequest(3, harness.registerParams(c.client, c.instance)));
        EXPECT_EQ(errorCodeOf(answer), -32603) << zqJson::write(answer);
        EXPECT_EQ(errorMessageOf(answer), taken + c.refusedTarget);
        // The INFO line shows the hub began registering the target. The WARN line with the same
        // name records the refusal of that same target.
        EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_INFO,
                                                       "zqHub::registerTarget registering target: " +
                                                           std::string(c.refusedTarget)));
        EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_WARN, taken + c.refusedTarget));
        const HubState after = stateOf(harness);
        EXPECT_TRUE(after == before) << describe(after) << " instead of " << describe(before);

        // For example, after "zq:current" is refused, the real client "zq" with instance "main" is
        // registered.
        harness.connectAndRegister(c.laterClient, c.laterInstance);
    }
}

namespace {

// Throws from join when the named target registers, as an observer that
// cannot reach its client would.
class ThrowingJoin : public zqMethod {
public:
    // mName is the target name whose join should throw.
    explicit ThrowingJoin(std::string name) : mName(std::move(name)) {}
    // Adds no methods to the hub; the object only observes joins.
    zqMethodTable getMethods() override { return zqMethodTable(); }
    // Receives each target as it registers. It throws only for the named target, and only while
    // mThrow is set.
    void join(std::shared_ptr<zqHub>, std::shared_ptr<zqTarget> target) override
    {
        if (mThrow && target->getTargetName() == mName)
            throw std::runtime_error("join failed");
    }
    // Public so the test can switch the throwing off on the hub's loop.
    bool mThrow = true;

private:
    std::string mName;
};

} // namespace

// The blocker and the first targets stayed when a later step of the
// registration threw.
TEST(RegistryRegisterTest, AMethodObjectThrowingFromJoinUndoesTheWholeRegistration_Mended)
{
    // Each case throws at a different step. "app" throws at the client target, "app:current" at
    // the current target, and "#a1" at the first instance's target. "#a2" throws for a second
    // instance whose client targets already exist.
    const struct {
        const char* throwsFor;
        bool secondInstance;
    } cases[] = {{"app", false}, {"app:current", false}, {"#a1", false}, {"#a2", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.throwsFor);
        const auto thrower = std::make_shared<ThrowingJoin>(c.throwsFor);
        // The harness is built with the throwing method object added to the hub.
        HubHarness harness(std::vector<std::shared_ptr<zqMethod>>{thrower});
        std::unique_ptr<LineClient> first;
        if (c.secondInstance)
            first = harness.connectAndRegister("app", "a1");
        // For the second-instance case, the state taken here already includes a1.
        const HubState before = stateOf(harness);

        auto client = harness.connect();
        const std::string instance = c.secondInstance ? "a2" : "a1";
        const zqJson::Value answer = client->call(registerRequest(3, harness.registerParams("app", instance)));
        EXPECT_EQ(errorCodeOf(answer), -32603) << zqJson::write(answer);
        const HubState after = stateOf(harness);
        EXPECT_TRUE(after == before) << describe(after) << " instead of " << describe(before);
        if (c.secondInstance) {
            const zqJson::Value list = first->call(makeRequest(4, "clients.instancesList", "#zqhub"));
            // After the failed registration of a2, the list still holds only a1.
            EXPECT_EQ(memberOf(list, "result").getArray().size(), 1u);
        }

        // The lambda returns the assigned false only because onLoop needs a return value.
        harness.onLoop([&thrower] { return thrower->mThrow = false; });
        // The same connection retries with the same names. Its acceptance shows that the failed
        // attempt left nothing behind.
        const zqJson::Value again = client->call(registerRequest(5, harness.registerParams("app", instance)));
        EXPECT_EQ(memberOf(again, "result"), zqJson::Value(true)) << zqJson::write(again);
    }
}

TEST(RegistryRegisterTest, OneConnectionHoldsOneInstance)
{
    HubHarness harness;
    auto client = harness.connectAndRegister("app", "a");

    struct Case {
        const char* client;
        const char* instance;
        int code;
        const char* message;
    };
    // A new instance on an already-linked connection gets 10020 whatever the client name. Reusing
    // the existing names gets 10010 instead, and a clashing client name gets 10030. So both of
    // those checks come before the connection check.
    const Case cases[] = {
        {"app", "b", 10020, "Connection has been linked with another client instance."},
        {"other", "c", 10020, "Connection has been linked with another client instance."},
        {"app", "a", 10010, "Client instance already found."},
        // Each registered instance is tested for a name clash before its connection.
        {"app_2", "d", 10030, "ClientName conflict."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance);
        const zqJson::Value answer = client->call(registerRequest(4, harness.registerParams(c.client, c.instance)));
        EXPECT_EQ(errorCodeOf(answer), c.code);
        EXPECT_EQ(errorMessageOf(answer), c.message);
    }
    // None of the refused attempts added an instance.
    EXPECT_EQ(stateOf(harness).instances, 1u);
}

TEST(RegistryRegisterTest, FirstInstanceRegistersClientCurrentAndInstanceTargetsInOrder)
{
    HubHarness harness;
    HubLogCapture& log = HubLogCapture::instance();
    log.clear();
    auto first = harness.connectAndRegister("app", "a1");
    auto second = harness.connectAndRegister("app", "a2");

    std::vector<std::string> registered;
    // Collects, in log order, the target names that follow the registering marker.
    for (const auto& line : log.lines()) {
        const std::string marker = "zqHub::registerTarget registering target: ";
        const auto at = line.find(marker);
        if (at != std::string::npos)
            registered.push_back(line.substr(at + marker.size()));
    }
    // The first instance registers the client target, then its current target, then its instance
    // target. The second instance registers only its own instance target.
    EXPECT_EQ(registered, (std::vector<std::string>{"app", "app:current", "#a1", "#a2"}));

    // The second instance joins the client without becoming current.
    const zqJson::Value current =
        first->call(makeRequest(5, "clients.getCurrentInstance", "#zqhub", zqJson::read(R"({"clientName":"app"})")));
    EXPECT_EQ(memberOf(memberOf(current, "result"), "clientInstance"), zqJson::Value("a1"));
}

TEST(RegistryRegisterTest, NonblockingInstancesHoldNoBlocker)
{
    HubHarness harness;
    // The count the harness starts with is the baseline; the new blockers are counted on top of
    // it.
    const int base = stateOf(harness).blockers;
    auto blocking = harness.connectAndRegister("app", "a1");
    // An explicit "nonblocking": false counts as blocking, the same as leaving the member out.
    auto flagged = harness.connectAndRegister("app", "a2", zqJson::read(R"({"nonblocking":false})").getObj());
    auto nonblocking = harness.connectAndRegister("app", "a3", zqJson::read(R"({"nonblocking":true})").getObj());

    // a1 and a2 hold a blocker each, and a3 holds none.
    EXPECT_EQ(stateOf(harness).blockers, base + 2);
}

TEST(RegistryRegisterTest, RegisterWithoutIdRegistersAllTheSame)
{
    HubHarness harness;
    auto client = harness.connect();
    // The id is given and then erased, turning the request into a notification.
    zqJson::Value request = registerRequest(0, harness.registerParams("app", "quiet"));
    request.getObj().erase("id");
    ASSERT_TRUE(client->sendJson(request));

    // Lines of one connection are handled in order, so the registration is
    // done when the next request is answered.
    const zqJson::Value list = client->call(makeRequest(2, "clients.instancesList", "#zqhub"));
    EXPECT_EQ(memberOf(list, "result"), zqJson::read(R"([{"clientInstance":"quiet","clientName":"app"}])"));
    // A notification gets no result; at most the error for its missing id.
    std::string line;
    // A zero timeout drains only the lines that have already arrived. Each such line must be the
    // missing-id error, never a result.
    while (client->readLine(line, std::chrono::milliseconds(0))) {
        EXPECT_EQ(errorCodeOf(zqJson::read(line)), -32600) << line;
        EXPECT_EQ(errorMessageOf(zqJson::read(line)), "\"id\" property not found");
    }
    // The registration still happened exactly once.
    EXPECT_EQ(stateOf(harness).instances, 1u);
}

TEST(RegistryRegisterTest, StoredParamsKeepEveryMemberButTheToken)
{
    HubHarness harness;
    // Mixes members that the instance also reads (pid, clientLabel, testable) with members it only
    // stores (clientInfo, custom).
    const zqJson::Object extra =
        zqJson::read(R"({"pid":42,"clientLabel":"Main","clientInfo":[1,"two"],"testable":true,"custom":{"k":"v"}})")
            .getObj();
    auto client = harness.connectAndRegister("zq", "main", extra);

    const zqJson::Value list = client->call(makeRequest(2, "clients.instancesList", "#zqhub"));
    // Expects every registration member except "token", with keys in sorted order.
    const zqJson::Value expected = zqJson::read(
        R"([{"clientInfo":[1,"two"],"clientInstance":"main","clientLabel":"Main","clientName":"zq","custom":{"k":"v"},"pid":42,"testable":true}])");
    EXPECT_EQ(memberOf(list, "result"), expected) << zqJson::write(list);

    EXPECT_EQ(HubLogCapture::instance().count(harness.token()), 0u) << HubLogCapture::instance().dump();
    // The instance's accessors are read on the hub's loop.
    harness.onLoop([&harness] {
        const auto instance = harness.clients()->getInstanceByName("main");
        EXPECT_EQ(instance->getPid(), 42);
        EXPECT_TRUE(instance->hasPid());
        EXPECT_TRUE(instance->isTestable());
        // With no "nonblocking" member given, the instance counts as blocking.
        EXPECT_FALSE(instance->isNonblocking());
        EXPECT_EQ(instance->getClientLabel(), "Main");
        EXPECT_EQ(instance->getParams().count("token"), 0u);
        return 0;
    });
}
