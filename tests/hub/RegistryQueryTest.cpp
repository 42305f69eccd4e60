// "clients.instancesList", "clients.getCurrentInstance" and
// "clients.setCurrentInstance" over real loopback TCP.

#include "support/HubHarness.h"

#include <gtest/gtest.h>

using namespace zqtest;

namespace {

// Builds a request to "#zqhub". An empty params string means the request carries no "params"
// member at all, which the "\"params\" property not found" cases need.
zqJson::Value clientsRequest(int id, const std::string& method, const std::string& params)
{
    // A non-empty params text is parsed with zqJson::read. An empty one hands makeRequest a
    // default Value, which the next lines then remove.
    zqJson::Value request = makeRequest(id, method, "#zqhub", params.empty() ? zqJson::Value() : zqJson::read(params));
    // The member is erased rather than left null, so whatever makeRequest stores for a default
    // Value, the hub sees no "params" member at all.
    if (params.empty())
        request.getObj().erase("params");
    return request;
}

} // namespace

// The expected lists are sorted by client name and then by instance name. For example, registering
// b1, a2, a1 and u1 yields u1, a1, a2, b1, because "" sorts before "a" and "a" before "b".
TEST(RegistryQueryTest, InstancesList)
{
    HubHarness harness;
    // Registered out of name order, so the list's order is the registry's own.
    auto b1 = harness.connectAndRegister("b", "b1");
    // The extra "pid" member given at registration comes back in a2's list entry and in no other
    // entry.
    auto a2 = harness.connectAndRegister("a", "a2", zqJson::read(R"({"pid":7})").getObj());
    auto a1 = harness.connectAndRegister("a", "a1");
    // An empty client name is accepted.
    auto unnamed = harness.connectAndRegister("", "u1");

    // Describes one case. An empty params text sends no "params" member. A null result means the
    // case expects the error given by code and message.
    struct Case {
        const char* params;
        const char* result;  // nullptr: an error
        int code;
        const char* message;
    };
    // Both a missing params member and a non-object "[1]" return the full list, not a refusal. A
    // clientName filter keeps only that client's instances, and an unknown name gives an empty
    // array. A non-string name is refused with -32600.
    const Case cases[] = {
        {"",
         R"([{"clientInstance":"u1","clientName":""},{"clientInstance":"a1","clientName":"a"},{"clientInstance":"a2","clientName":"a","pid":7},{"clientInstance":"b1","clientName":"b"}])",
         0, nullptr},
        {"[1]",
         R"([{"clientInstance":"u1","clientName":""},{"clientInstance":"a1","clientName":"a"},{"clientInstance":"a2","clientName":"a","pid":7},{"clientInstance":"b1","clientName":"b"}])",
         0, nullptr},
        {R"({"clientName":"a"})",
         R"([{"clientInstance":"a1","clientName":"a"},{"clientInstance":"a2","clientName":"a","pid":7}])", 0, nullptr},
        {R"({"clientName":"b"})", R"([{"clientInstance":"b1","clientName":"b"}])", 0, nullptr},
        {R"({"clientName":"nobody"})", "[]", 0, nullptr},
        {R"({"clientName":5})", nullptr, -32600, "\"clientName\" property wrong type"},
    };
    // Every case is asked by a1 with id 3. call returns the parsed answer to that request.
    for (const auto& c : cases) {
        // Labels any failure with the case's params text, which is empty for the first case.
        SCOPED_TRACE(c.params);
        const zqJson::Value answer = a1->call(clientsRequest(3, "clients.instancesList", c.params));
        if (c.result) {
            // The whole result is compared, so an extra or missing member in any entry, or a
            // different order, fails. The raw answer is printed on failure.
            EXPECT_EQ(memberOf(answer, "result"), zqJson::read(c.result)) << zqJson::write(answer);
            EXPECT_EQ(memberOf(answer, "from"), zqJson::Value("#zqhub"));
        } else {
            EXPECT_EQ(errorCodeOf(answer), c.code);
            EXPECT_EQ(errorMessageOf(answer), c.message);
        }
    }
}

// y1 asks about client x. Every case must be refused with the listed code and message, and the
// answer must still echo id 11.
TEST(RegistryQueryTest, CurrentInstanceRefusals)
{
    HubHarness harness;
    auto x1 = harness.connectAndRegister("x", "x1");
    auto y1 = harness.connectAndRegister("y", "y1");

    struct Case {
        const char* method;
        const char* params;
        int code;
        const char* message;
    };
    // y1 exists but belongs to client y. Naming it under "x" is therefore an unknown instance
    // (10320), while an unknown client name gives 10310. Missing, wrongly typed members and a
    // missing params member get -32600.
    const Case cases[] = {
        {"clients.setCurrentInstance", R"({"clientName":"z","clientInstance":"x1"})", 10310,
         "setCurrentInstance: Unknown client name."},
        {"clients.setCurrentInstance", R"({"clientName":"x","clientInstance":"y1"})", 10320,
         "setCurrentInstance: Unknown client instance."},
        {"clients.setCurrentInstance", R"({"clientName":"x"})", -32600, "\"clientInstance\" property not found"},
        {"clients.setCurrentInstance", R"({"clientName":"x","clientInstance":1})", -32600,
         "\"clientInstance\" property wrong type"},
        {"clients.setCurrentInstance", R"({"clientName":true,"clientInstance":"x1"})", -32600,
         "\"clientName\" property wrong type"},
        {"clients.setCurrentInstance", "", -32600, "\"params\" property not found"},
        {"clients.getCurrentInstance", R"({"clientName":"z"})", 10310, "getCurrentInstance: Unknown client name."},
        {"clients.getCurrentInstance", R"({})", -32600, "\"clientName\" property not found"},
        {"clients.getCurrentInstance", R"({"clientName":["x"]})", -32600, "\"clientName\" property wrong type"},
        {"clients.getCurrentInstance", "", -32600, "\"params\" property not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        const zqJson::Value answer = y1->call(clientsRequest(11, c.method, c.params));
        EXPECT_EQ(errorCodeOf(answer), c.code) << zqJson::write(answer);
        EXPECT_EQ(errorMessageOf(answer), c.message);
        // Refusals still carry the request's id.
        EXPECT_EQ(memberOf(answer, "id"), zqJson::Value(11));
    }
    // Nothing was sent to the client whose current instance was asked about.
    EXPECT_TRUE(x1->staysSilent(std::chrono::milliseconds(100)));
}

// x1 asks for x2 to become current. Both instances of x receive the observer event, and x1
// receives it before its own answer. Repeating the request with x2 already current sends the event
// again.
TEST(RegistryQueryTest, SettingTheCurrentInstanceTellsEveryInstanceBeforeTheAnswer)
{
    HubHarness harness;
    auto x1 = harness.connectAndRegister("x", "x1");
    auto x2 = harness.connectAndRegister("x", "x2", zqJson::read(R"({"clientLabel":"second"})").getObj());
    auto y1 = harness.connectAndRegister("y", "y1");
    // Lines are compared as exact text, so member order and spacing must match what the hub
    // writes. The event's target is the client name "x", which reaches every instance of x.
    const std::string event =
        R"({"from":"#zqhub","jsonrpc":"2.0","method":"observer","params":{"clientInstance":"x2","clientName":"x","event":"zqhub-clients-changeCurrentInstance"},"target":"x"})";

    // Asked by an instance of the client itself: its event comes first, then the answer.
    ASSERT_TRUE(x1->sendJson(clientsRequest(5, "clients.setCurrentInstance", R"({"clientName":"x","clientInstance":"x2"})")));
    std::string line;
    ASSERT_TRUE(x1->readLine(line));
    EXPECT_EQ(line, event);
    ASSERT_TRUE(x1->readLine(line));
    EXPECT_EQ(line, R"({"from":"#zqhub","id":5,"jsonrpc":"2.0","result":true})");
    // x2 sent nothing, so the event is the only line it should get.
    ASSERT_TRUE(x2->readLine(line));
    EXPECT_EQ(line, event);

    // Another client reads back x2 as current. The answer includes the clientLabel that x2 gave
    // when it registered.
    const zqJson::Value current =
        y1->call(clientsRequest(6, "clients.getCurrentInstance", R"({"clientName":"x"})"));
    EXPECT_EQ(memberOf(current, "result"), zqJson::read(R"({"clientInstance":"x2","clientLabel":"second","clientName":"x"})"));

    // Naming the instance that is current already tells everyone again.
    const zqJson::Value again =
        y1->call(clientsRequest(7, "clients.setCurrentInstance", R"({"clientName":"x","clientInstance":"x2"})"));
    EXPECT_EQ(memberOf(again, "result"), zqJson::Value(true));
    // The event is broadcast to x1 again even though the current instance did not change.
    ASSERT_TRUE(x1->readLine(line));
    EXPECT_EQ(line, event);
    ASSERT_TRUE(x2->readLine(line));
    EXPECT_EQ(line, event);
    // y1 is not an instance of x, so after its answer it gets nothing more.
    EXPECT_TRUE(y1->staysSilent(std::chrono::milliseconds(100)));
}
