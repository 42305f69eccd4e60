// Clients talking to each other through a real hub: instance, client,
// current-instance and broadcast targets over real loopback TCP.

#include "hub/zqClientInstance.h"
#include "hub/zqHub.h"
#include "hub/zqMethodClients.h"
#include "support/HubHarness.h"
#include "support/ProcessFixture.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <map>
#include <sstream>

using namespace zqtest;

namespace {

// The instances a notification of that method went to, in the order the hub
// sent it, read from the router's "request   hub->client:" lines.
std::vector<std::string> deliveryOrder(HubHarness& harness, const std::string& method)
{
    // The id-to-name map is built inside harness.onLoop and returned by value, so the log parsing
    // below works on a snapshot of the registered instances.
    const auto names = harness.onLoop([&harness] {
        std::map<std::string, std::string> byAddress;
        for (const auto& entry : harness.clients()->getInstances()) {
            std::ostringstream address;
            // Keys are connection pointers printed as text; they must match how the router's log
            // line prints the receiving connection.
            address << static_cast<const void*>(entry.first.get());
            byAddress[address.str()] = entry.second->getName();
        }
        return byAddress;
    });
    std::vector<std::string> order;
    const std::string marker = "hub->client:";
    for (const auto& line : HubLogCapture::instance().lines()) {
        const auto at = line.find(marker);
        // Skips lines that are not hub-to-client sends and lines for other methods. The trailing
        // comma keeps a method such as "to.all" from matching one that merely starts with it.
        if (at == std::string::npos || line.find("method: " + method + ",") == std::string::npos)
            continue;
        // Takes the text after the marker, drops leading spaces and cuts at the first comma:
        // "hub->client:  ADDR, method: m," gives "ADDR".
        std::string address = line.substr(at + marker.size());
        address = address.substr(address.find_first_not_of(' '));
        address = address.substr(0, address.find(','));
        const auto found = names.find(address);
        // An address with no registered instance shows as "?" plus the address, so a wrong order
        // is visible in the failure message.
        order.push_back(found == names.end() ? "?" + address : found->second);
    }
    return order;
}

// Lets cases write params as JSON text, parsed by zqJson::read before makeRequest builds the
// request.
zqJson::Value request(int id, const std::string& method, const std::string& target, const std::string& params)
{
    return makeRequest(id, method, target, zqJson::read(params));
}

} // namespace

TEST(EndToEndRoutingTest, RequestToAnInstanceIsForwardedAndAnsweredUnderTheCallersId)
{
    HubHarness harness;
    auto a = harness.connectAndRegister("app", "A");
    auto b = harness.connectAndRegister("other", "B");

    // Per case: the params A sends, the params B must see, the answer B returns and what A must
    // receive.
    struct Case {
        const char* name;
        const char* params;
        const char* forwardedParams;
        std::function<zqJson::Object(int id)> answer;  // what B sends back under the hub's id
        const char* expected;                          // what A receives, "from" and "id" aside
    };
    const Case cases[] = {
        {"result", R"({"k":"v"})", R"({"k":"v"})",
         [](int) { return zqJson::read(R"({"jsonrpc":"2.0","result":5})").getObj(); }, R"({"jsonrpc":"2.0","result":5})"},
        {"params of another type become {}", "[1,2]", "{}",
         [](int) { return zqJson::read(R"({"jsonrpc":"2.0","result":{"x":[1]}})").getObj(); },
         R"({"jsonrpc":"2.0","result":{"x":[1]}})"},
        {"error passed on unchanged", "{}", "{}",
         [](int) { return zqJson::read(R"({"jsonrpc":"2.0","error":{"code":42,"message":"no","data":[1]}})").getObj(); },
         R"({"jsonrpc":"2.0","error":{"code":42,"data":[1],"message":"no"}})"},
        {"forged from replaced", "{}", "{}",
         [](int) { return zqJson::read(R"({"jsonrpc":"2.0","from":"#zqhub","result":null})").getObj(); },
         R"({"jsonrpc":"2.0","result":null})"},
    };
    // Incremented per case, so A sends ids 101 to 104 and each answer can be matched to its own
    // case.
    int callerId = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++callerId;
        ASSERT_TRUE(a->sendJson(request(callerId, "do.it", "#B", c.params)));

        const zqJson::Value forwarded = b->readJson();
        EXPECT_EQ(memberOf(forwarded, "from"), zqJson::Value("#A"));
        EXPECT_EQ(memberOf(forwarded, "method"), zqJson::Value("do.it"));
        EXPECT_EQ(memberOf(forwarded, "target"), zqJson::Value("#B"));
        EXPECT_EQ(memberOf(forwarded, "params"), zqJson::read(c.forwardedParams));
        EXPECT_EQ(memberOf(forwarded, "jsonrpc"), zqJson::Value("2.0"));
        const zqJson::Value hubId = memberOf(forwarded, "id");
        ASSERT_EQ(hubId.type(), zqJson::int_type) << zqJson::write(forwarded);
        // The hub forwards under an integer id of its own, not the caller's id.
        EXPECT_NE(hubId, zqJson::Value(callerId));
        // Exactly six members: from, method, target, params, jsonrpc and id. Any member passed
        // through from A would raise the count.
        EXPECT_EQ(forwarded.getObj().size(), 6u) << zqJson::write(forwarded);

        zqJson::Object answer = c.answer(hubId.getInt());
        // B's answer must carry the hub's id, since the hub uses it to find the waiting request
        // from A.
        answer["id"] = hubId;
        ASSERT_TRUE(b->sendJson(answer));

        zqJson::Value received = a->readJson();
        // The hub puts back A's own id and sets "from" to "#B", even when B's answer claims
        // "#zqhub", as in the last case.
        EXPECT_EQ(memberOf(received, "id"), zqJson::Value(callerId));
        EXPECT_EQ(memberOf(received, "from"), zqJson::Value("#B"));
        // id and from are removed so the rest of the answer can be compared whole with the case's
        // expected text.
        received.getObj().erase("id");
        received.getObj().erase("from");
        EXPECT_EQ(received, zqJson::read(c.expected)) << zqJson::write(received);
    }
}

TEST(EndToEndRoutingTest, NotificationToAnInstanceArrivesUnchangedAndIsNotAnswered)
{
    HubHarness harness;
    auto a = harness.connectAndRegister("app", "A");
    auto b = harness.connectAndRegister("other", "B");

    // The note carries an unknown member and a forged "from". B's line below keeps "extra",
    // replaces "from" with "#A", and writes keys in sorted order.
    ASSERT_TRUE(a->sendLine(R"({"jsonrpc":"2.0","method":"note","target":"#B","params":[1,"two"],"extra":true,"from":"me"})"));

    std::string line;
    ASSERT_TRUE(b->readLine(line));
    EXPECT_EQ(line, R"({"extra":true,"from":"#A","jsonrpc":"2.0","method":"note","params":[1,"two"],"target":"#B"})");
    // Lines of one connection are handled in order: had the note been
    // answered, the answer would be held before the answer to this request.
    a->call(makeRequest(2, "clients.instancesList", "#zqhub"));
    std::string extra;
    // A zero timeout only looks at lines already received. The call above consumed its own answer,
    // so anything left here would be a reply to the note.
    EXPECT_FALSE(a->readLine(extra, std::chrono::milliseconds(0))) << extra;
}

TEST(EndToEndRoutingTest, ClientNameAndCurrentTargets)
{
    HubHarness harness;
    // "b" registers before "a", so name order (a, b) differs from registration order, and b is x's
    // first current instance.
    auto xb = harness.connectAndRegister("x", "b");
    auto xa = harness.connectAndRegister("x", "a");
    auto caller = harness.connectAndRegister("y", "caller");

    // A notification to the client name reaches every instance, in instance-name order.
    HubLogCapture::instance().clear();
    ASSERT_TRUE(caller->sendJson(makeNotification("to.all", "x", zqJson::read(R"({"n":1})"))));
    const std::string expected = R"({"from":"#caller","jsonrpc":"2.0","method":"to.all","params":{"n":1},"target":"x"})";
    std::string line;
    // Each client has its own connection, so reading a before b proves nothing about send order;
    // deliveryOrder checks that from the hub's log.
    ASSERT_TRUE(xa->readLine(line));
    EXPECT_EQ(line, expected);
    ASSERT_TRUE(xb->readLine(line));
    EXPECT_EQ(line, expected);
    EXPECT_EQ(deliveryOrder(harness, "to.all"), (std::vector<std::string>{"a", "b"}));

    // A request to the client name is refused; no instance hears of it.
    const zqJson::Value refused = caller->call(request(8, "to.all", "x", "{}"));
    // 10910 is the code of zqMulticastWithIDException.
    EXPECT_EQ(errorCodeOf(refused), 10910);
    EXPECT_EQ(errorMessageOf(refused), "multicast message with ID");

    // "x:current" reaches the current instance: b, which registered first, then a.
    struct Step {
        const char* makeCurrent;
        LineClient* expectedReceiver;
        const char* from;
    };
    // The first step changes nothing, to check the initial current instance; the second makes a
    // current.
    const Step steps[] = {{nullptr, xb.get(), "#b"}, {"a", xa.get(), "#a"}};
    // Ids run 21 for the first "who", then 22 for setCurrentInstance and 23 for the second "who".
    int id = 20;
    for (const auto& step : steps) {
        if (step.makeCurrent) {
            zqJson::Object params;
            params["clientName"] = "x";
            params["clientInstance"] = step.makeCurrent;
            ASSERT_EQ(memberOf(caller->call(makeRequest(++id, "clients.setCurrentInstance", "#zqhub", params)), "result"),
                      zqJson::Value(true));
            // setCurrentInstance sends one event line to each x instance. They are read away so
            // the next readJson gets the forwarded request.
            ASSERT_TRUE(xa->readLine(line));  // the "observer" events
            ASSERT_TRUE(xb->readLine(line));
        }
        ASSERT_TRUE(caller->sendJson(request(++id, "who", "x:current", "{}")));
        const zqJson::Value forwarded = step.expectedReceiver->readJson();
        EXPECT_EQ(memberOf(forwarded, "target"), zqJson::Value("x:current"));
        zqJson::Object answer;
        answer["jsonrpc"] = "2.0";
        answer["id"] = memberOf(forwarded, "id");
        answer["result"] = "here";
        ASSERT_TRUE(step.expectedReceiver->sendJson(answer));
        const zqJson::Value received = caller->readJson();
        // The caller gets its own id back, 21 then 23, from the instance that answered.
        EXPECT_EQ(memberOf(received, "id"), zqJson::Value(id));
        EXPECT_EQ(memberOf(received, "from"), zqJson::Value(step.from));
        EXPECT_EQ(memberOf(received, "result"), zqJson::Value("here"));
    }
}

TEST(EndToEndRoutingTest, BroadcastReachesEveryInstanceInClientThenInstanceOrder)
{
    HubHarness harness;
    // Registered as b1, a2, a1, so the expected order a1, a2, b1 cannot come from registration
    // order.
    auto b1 = harness.connectAndRegister("b", "b1");
    auto a2 = harness.connectAndRegister("a", "a2");
    auto a1 = harness.connectAndRegister("a", "a1");
    HubLogCapture::instance().clear();

    ASSERT_TRUE(a1->sendJson(makeNotification("hello", "broadcast", zqJson::read("[3]"))));

    const std::string expected = R"({"from":"#a1","jsonrpc":"2.0","method":"hello","params":[3],"target":"broadcast"})";
    // The sender a1 receives its own broadcast as well.
    for (LineClient* client : {a1.get(), a2.get(), b1.get()}) {
        std::string line;
        ASSERT_TRUE(client->readLine(line));
        EXPECT_EQ(line, expected);
    }
    EXPECT_EQ(deliveryOrder(harness, "hello"), (std::vector<std::string>{"a1", "a2", "b1"}));

    const zqJson::Value refused = a1->call(request(9, "hello", "broadcast", "{}"));
    EXPECT_EQ(errorCodeOf(refused), 10910);
    EXPECT_EQ(memberOf(refused, "id"), zqJson::Value(9));
    // After the refusal, the other instances must get nothing within 100 ms, so the request was
    // not forwarded.
    for (LineClient* client : {a2.get(), b1.get()})
        EXPECT_TRUE(client->staysSilent(std::chrono::milliseconds(100)));
}

TEST(EndToEndRoutingTest, CallersOfAVanishedInstanceGetConnectionLost)
{
    HubHarness harness;
    auto caller = harness.connectAndRegister("app", "A");
    auto callee = harness.connectAndRegister("other", "B");

    ASSERT_TRUE(caller->sendJson(request(1, "slow", "#B", "{}")));
    // "other:current" resolves to B, the only instance of "other", so both requests wait on B.
    ASSERT_TRUE(caller->sendJson(request(2, "slow", "other:current", "{}")));
    // Both forwarded requests are read before B closes, so both are pending in the hub when the
    // connection drops.
    EXPECT_FALSE(callee->readJson().isNull());
    EXPECT_FALSE(callee->readJson().isNull());
    callee->close();

    std::map<int, zqJson::Value> answers;
    for (int i = 0; i < 2; ++i) {
        const zqJson::Value answer = caller->readJson();
        // The two errors may arrive in either order, so they are keyed by id. An answer without an
        // integer id lands under -1 and fails the count check.
        answers[memberOf(answer, "id").type() == zqJson::int_type ? memberOf(answer, "id").getInt() : -1] = answer;
    }
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(answers.count(id), 1u);
        EXPECT_EQ(errorCodeOf(answers[id]), -32802);
        EXPECT_EQ(errorMessageOf(answers[id]), "connection to client lost");
        EXPECT_EQ(memberOf(answers[id], "from"), zqJson::Value("#zqhub"));
    }
    // The hub goes on serving the caller.
    const zqJson::Value list = caller->call(makeRequest(3, "clients.instancesList", "#zqhub"));
    // Only A is listed, so B's instance was removed when its connection closed.
    EXPECT_EQ(memberOf(list, "result"), zqJson::read(R"([{"clientInstance":"A","clientName":"app"}])"));
}

TEST(EndToEndRoutingTest, UnknownTargetsAndMethods)
{
    HubHarness harness;
    auto a = harness.connectAndRegister("app", "A");

    struct Case {
        const char* line;
        int code;
        const char* message;
        bool hasId;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"m","target":"#nobody"})", -32801, "zqHub::execute: unknown target: #nobody", true},
        {R"({"jsonrpc":"2.0","method":"m","target":"#nobody"})", -32801, "zqHub::execute: unknown target: #nobody", false},
        {R"({"jsonrpc":"2.0","id":2,"method":"m","target":"APP"})", -32801, "zqHub::execute: unknown target: APP", true},
        {R"({"jsonrpc":"2.0","id":3,"method":"nothing","target":"#zqhub"})", -32601, "zqHub::execute: unknown method: nothing", true},
        {R"({"jsonrpc":"2.0","id":4,"method":"Clients.instancesList","target":"#zqhub"})", -32601,
         "zqHub::execute: unknown method: Clients.instancesList", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(a->sendLine(c.line));
        const zqJson::Value answer = a->readJson();
        EXPECT_EQ(errorCodeOf(answer), c.code);
        EXPECT_EQ(errorMessageOf(answer), c.message);
        // Only the notification case has no id, and its answer's id must be null.
        EXPECT_EQ(memberOf(answer, "id").isNull(), !c.hasId);
    }
}

namespace {

// Open sockets of this process: the test's clients and the hub's sessions.
std::size_t openSockets()
{
    std::size_t count = 0;
    // Counts /proc/self/fd entries whose link target starts with "socket:". Entries that cannot be
    // read, such as descriptors closed during the scan, are skipped through the error_code instead
    // of throwing.
    for (boost::filesystem::directory_iterator it("/proc/self/fd"), end; it != end; ++it) {
        boost::system::error_code error;
        const boost::filesystem::path target = boost::filesystem::read_symlink(it->path(), error);
        if (!error && target.string().compare(0, 7, "socket:") == 0)
            ++count;
    }
    return count;
}

} // namespace

// A caller that closed while its forwarded request waited kept its socket, its
// request and the continuation holding its message until the callee answered.
TEST(EndToEndRoutingTest, CallersThatCloseWhileTheirRequestsWaitLeaveNothingBehind_Mended)
{
    HubHarness harness;
    auto callee = harness.connectAndRegister("other", "B");
    // The baseline is taken after the callee connects, so the count must return to it once every
    // caller is gone.
    const std::size_t socketsBefore = openSockets();
    HubLogCapture::instance().clear();

    std::vector<int> forwardedIds;
    for (int i = 0; i < 20; ++i) {
        // Each caller goes out of scope at the end of its pass while B still holds its request
        // unanswered. The wait below for 20 disconnect lines shows the hub saw each one leave.
        auto caller = harness.connectAndRegister("app", "c" + std::to_string(i));
        ASSERT_TRUE(caller->sendJson(request(1, "slow", "#B", "{}")));
        // The hub's id for each forwarded request is kept so a late answer can be sent below.
        forwardedIds.push_back(memberOf(callee->readJson(), "id").getInt());
    }
    ASSERT_TRUE(HubLogCapture::instance().waitForCount("client disconnected without unregister, instance:c", 20));

    EXPECT_TRUE(waitUntil([&] { return openSockets() == socketsBefore; }, std::chrono::milliseconds(20000)))
        << openSockets() << " sockets instead of " << socketsBefore;
    // Reads hub state inside onLoop: no incoming request may remain, and no outgoing entry may
    // still hold a continuation.
    const auto waiting = harness.onLoop([&harness] {
        std::size_t withContinuation = 0;
        for (const auto& connection : harness.hub()->getOutgoing()) {
            for (const auto& entry : connection.second)
                withContinuation += entry.second->mContinuation ? 1 : 0;
        }
        return std::make_pair(harness.hub()->getIncoming().size(), withContinuation);
    });
    EXPECT_EQ(waiting.first, 0u);
    EXPECT_EQ(waiting.second, 0u);

    // A late answer is dropped without a word, and its request with it.
    HubLogCapture::instance().clear();
    ASSERT_TRUE(callee->sendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(forwardedIds.front()) +
                                 R"(,"result":true})"));
    EXPECT_TRUE(callee->staysSilent(std::chrono::milliseconds(300)));
    // The answer for the first id removes its entry from B's outgoing list, leaving 19 of the 20.
    EXPECT_EQ(harness.onLoop([&harness] { return harness.hub()->getOutgoing().begin()->second.size(); }), 19u);
    EXPECT_EQ(HubLogCapture::instance().count("failed"), 0u) << HubLogCapture::instance().dump();
}

// Every integer counts as an error code, above the signed 64-bit range too:
// such an answer was refused to its sender by the router's own log line, and
// the caller waited for it until the answering instance left.
TEST(EndToEndRoutingTest, ErrorAnswersOfEveryIntegerCodeReachTheCallerAndTheLogShowsTheCode)
{
    HubHarness harness;
    auto a = harness.connectAndRegister("app", "A");
    auto b = harness.connectAndRegister("other", "B");
    // The codes cover small values, the signed 64-bit bounds, and values above the signed maximum
    // up to the unsigned 64-bit maximum.
    const char* const codes[] = {"42", "-32000", "-9223372036854775808", "9223372036854775807",
                                 "9223372036854775808", "18446744073709551615"};
    int callerId = 200;
    for (const char* code : codes) {
        SCOPED_TRACE(code);
        HubLogCapture::instance().clear();
        ASSERT_TRUE(a->sendJson(request(++callerId, "do.it", "#B", "{}")));
        const zqJson::Value hubId = memberOf(b->readJson(), "id");
        ASSERT_EQ(hubId.type(), zqJson::int_type);
        // The error is assembled as text so each code goes out exactly as written, with no C++
        // integer conversion.
        const std::string error = std::string(R"({"code":)") + code + R"(,"message":"x"})";
        ASSERT_TRUE(b->sendLine(R"({"jsonrpc":"2.0","id":)" + zqJson::write(hubId) + R"(,"error":)" + error + "}"));

        const zqJson::Value received = a->readJson();
        EXPECT_EQ(memberOf(received, "id"), zqJson::Value(callerId));
        EXPECT_EQ(memberOf(received, "from"), zqJson::Value("#B"));
        // Compared with zqJson::read of the same text, so both sides are the reader's value for
        // that number.
        EXPECT_EQ(memberOf(received, "error"), zqJson::read(error));
        EXPECT_TRUE(b->staysSilent(std::chrono::milliseconds(50)));
        // The answer's line as it came in and as it went out.
        EXPECT_EQ(HubLogCapture::instance().count(std::string(", code: ") + code + ", error: x"), 2u)
            << HubLogCapture::instance().dump();
    }
    // Every forwarded request was answered, so the hub has no outgoing entries left.
    EXPECT_TRUE(harness.onLoop([&harness] { return harness.hub()->getOutgoing().empty(); }));
}
