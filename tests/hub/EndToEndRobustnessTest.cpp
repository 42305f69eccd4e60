// No line a client can send stops the hub: every malformed text is answered
// (or dropped) and the same connection, and every other, goes on being served.

#include "support/HubHarness.h"

#include <gtest/gtest.h>

using namespace zqtest;

namespace {

struct Malformed {
    const char* name;
    std::string line;
    // A line that carries a nonzero code must get an answer with that exact code. With 0, any
    // answer the line gets must still be an error from "#zqhub".
    int code;  // 0: any error, or no answer at all
    // Requests of a connection that has not registered are refused first.
    bool refusedUnregistered;
};

std::vector<Malformed> malformedLines()
{
    // Lines with zero bytes are built with an explicit length, 9 or 8, because a constructor
    // taking only a pointer would stop at the first zero byte.
    return {
        {"empty", "", -32700, false},
        {"cut object", "{", -32700, false},
        {"garbage", "hello world", -32700, false},
        {"byte-order mark before a request",
         "\xEF\xBB\xBF" + std::string(R"({"jsonrpc":"2.0","id":1,"method":"clients.instancesList","target":"#zqhub"})"),
         -32700, false},
        {"array", "[]", -32600, false},
        {"number", "5", -32600, false},
        {"string", "\"text\"", -32600, false},
        {"null", "null", -32600, false},
        {"bytes that are not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\xfe\",\"target\":\"#zqhub\"}", -32700, false},
        {"zero bytes", std::string("{\"a\":\0\0}", 9), -32700, false},
        {"zero byte after the value",
         std::string(R"({"jsonrpc":"2.0","id":31,"method":"ping","target":"#zqhub"})") + std::string("\0 }}}{{{", 8),
         -32700, false},
        {"deep nesting", std::string(20000, '['), -32700, false},
        {"number out of range", "{\"id\":1e999999}", -32700, false},
        {"lone surrogate", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\\ud800\",\"target\":\"#zqhub\"}", 0, false},
        {"id larger than an int", R"({"jsonrpc":"2.0","id":4294967297,"method":"clients.instancesList","target":"#zqhub"})", -32600, true},
        {"id a text", R"({"jsonrpc":"2.0","id":"1","method":"clients.instancesList","target":"#zqhub"})", -32600, true},
        {"no method", R"({"jsonrpc":"2.0","id":1,"target":"#zqhub"})", -32600, false},
        {"method a number", R"({"jsonrpc":"2.0","id":1,"method":5,"target":"#zqhub"})", 0, false},
        {"no target", R"({"jsonrpc":"2.0","id":1,"method":"clients.instancesList"})", 0, true},
        {"version a number", R"({"jsonrpc":2,"id":1,"method":"clients.instancesList","target":"#zqhub"})", 0, true},
        {"answer to nothing", R"({"jsonrpc":"2.0","id":1,"result":true})", -32600, false},
        {"answer with a text id", R"({"jsonrpc":"2.0","id":"x","result":true})", 0, false},
        {"answer with a bad error", R"({"jsonrpc":"2.0","id":1,"error":5})", -32600, false},
        {"answer without id", R"({"jsonrpc":"2.0","error":{"code":1}})", -32600, false},
        {"register with a cut UTF-8 name",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"clients.register\",\"target\":\"#zqhub\",\"params\":{\"clientName\":\"\xc3\"}}",
         -32700, false},
        {"register with params of every wrong type",
         R"({"jsonrpc":"2.0","id":1,"method":"clients.register","target":"#zqhub","params":{"clientName":[],"clientInstance":{},"token":null}})",
         -32600, false},
        {"unregister without params", R"({"jsonrpc":"2.0","id":1,"method":"clients.unregister","target":"#zqhub"})", 0, true},
        {"notification to a missing target", R"({"jsonrpc":"2.0","method":"m","target":"#ghost"})", 0, true},
        {"request to a client with an id of null", R"({"jsonrpc":"2.0","id":null,"method":"m","target":"app"})", 0, true},
    };
}

// Sends each line, reads whatever comes before the answer to the next
// request of the same connection, and checks that answer still comes.
void sendAll(HubHarness& harness, LineClient& client, int expectedProbeCode)
{
    // Probe ids start at 1001 and rise by one per line, so no probe shares an id with a malformed
    // line.
    int id = 1000;
    for (const auto& m : malformedLines()) {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(client.sendLine(m.line));
        // Whatever the malformed line got back arrives before this answer on the same connection.
        // call must return the probe's answer so that those lines stay in the buffer.
        const zqJson::Value probe = client.call(makeRequest(++id, "clients.instancesList", "#zqhub"));
        // 0 means the connection is registered and the probe succeeds. Any other value is the
        // error the probe must get, 10032 for a connection that never registered.
        if (expectedProbeCode == 0)
            EXPECT_TRUE(memberOf(probe, "result").type() == zqJson::array_type) << zqJson::write(probe);
        else
            EXPECT_EQ(errorCodeOf(probe), expectedProbeCode);
        // What came for the malformed line itself, if anything, is one error from the hub.
        std::string line;
        // A zero timeout drains only lines already received, without waiting for more.
        while (client.readLine(line, std::chrono::milliseconds(0))) {
            const zqJson::Value answer = zqJson::read(line);
            EXPECT_NE(errorCodeOf(answer), 0) << line;
            EXPECT_EQ(memberOf(answer, "from"), zqJson::Value("#zqhub")) << line;
            // An unregistered connection gets the 10032 refusal instead of the line's own code.
            // For example, "id a text" gets 10032 from the stranger but -32600 from a registered
            // client.
            if (m.refusedUnregistered && expectedProbeCode == 10032) {
                EXPECT_EQ(errorCodeOf(answer), 10032) << line;
            } else if (m.code != 0) {
                EXPECT_EQ(errorCodeOf(answer), m.code) << line;
            }
        }
        // Checked after every line, so SCOPED_TRACE names the line that stopped the loop.
        ASSERT_FALSE(harness.loopEnded()) << harness.loopError();
    }
}

} // namespace

TEST(EndToEndRobustnessTest, MalformedLinesFromAnUnregisteredClientNeverStopTheHub)
{
    HubHarness harness;
    // This connection never registers, so its probes are refused with 10032.
    auto stranger = harness.connect();
    sendAll(harness, *stranger, 10032);
    // A new connection that registers after all the lines shows that the hub still serves other
    // connections.
    auto later = harness.connectAndRegister("app", "later");
    EXPECT_TRUE(memberOf(later->call(makeRequest(1, "clients.instancesList", "#zqhub")), "result").type() ==
                zqJson::array_type);
}

TEST(EndToEndRobustnessTest, MalformedLinesFromARegisteredClientNeverStopTheHub)
{
    HubHarness harness;
    // The second instance registers first, so its list below also shows whether a malformed
    // register line added or dropped an instance.
    auto target = harness.connectAndRegister("app", "a2");
    auto client = harness.connectAndRegister("app", "a1");
    sendAll(harness, *client, 0);
    // The other instance heard of nothing it should not have.
    const zqJson::Value list = target->call(makeRequest(1, "clients.instancesList", "#zqhub"));
    // Only a1 and a2 are listed: no malformed line registered or removed an instance.
    EXPECT_EQ(memberOf(list, "result").getArray().size(), 2u);
}
