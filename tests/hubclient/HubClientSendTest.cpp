// What the hub client writes, and what it refuses to write.

#include "hubclient/HubClientScriptedFixture.h"
#include "hubclient/zqIHubClient.h"

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

using namespace zqtest;

namespace {

// The exact message of the onError a client reports when an operation is called before it is
// connected; the not-connected test compares it byte for byte.
const std::string kNotConnected =
    "Can't call method - client is not connected! Call connect and wait for succesfull onConnected first";

// One row of the parameterised send tests: a label for test names, the operation to run on the
// client, the exact line the server must receive, and the operation name expected in the first
// captured debug line.
struct SendCase {
    std::string name;
    std::function<void(zqIHubClient&)> send;
    std::string line;
    std::string logged;  // the operation's name in its "sending.." line
};

// A one-member object used by the register, request and response rows, so non-empty params and
// results appear written out, e.g. {"pid":42}.
zqJson::Object info()
{
    zqJson::Object object;
    object["pid"] = 42;
    return object;
}

// Expected lines are compact with members in key byte order, so "error" precedes "id" and "id"
// precedes "jsonrpc". The flags of registerInstance behave like bits: 2 adds "nonblocking", 3 adds
// both it and "testable", and 0 or 4|8 add neither. sendMethod with id 0 writes no "id" member,
// while sendResponse writes id 0 as given.
const std::vector<SendCase> kSendCases = {
    {"version", [](zqIHubClient& c) { c.version(7); },
     R"({"id":7,"jsonrpc":"2.0","method":"version","target":"#zqhub"})", "version"},
    {"registerNonblocking", [](zqIHubClient& c) { c.registerInstance("A", "B", zqJson::Object(), "tok", 3, 2); },
     R"({"id":3,"jsonrpc":"2.0","method":"clients.register","params":{"clientInfo":{},"clientInstance":"B","clientName":"A","nonblocking":true,"token":"tok"},"target":"#zqhub"})",
     "registerInstance"},
    {"registerWithoutFlags", [](zqIHubClient& c) { c.registerInstance("A", "B", info(), "tok", 4, 0); },
     R"({"id":4,"jsonrpc":"2.0","method":"clients.register","params":{"clientInfo":{"pid":42},"clientInstance":"B","clientName":"A","token":"tok"},"target":"#zqhub"})",
     "registerInstance"},
    {"registerBothFlags", [](zqIHubClient& c) { c.registerInstance("A", "B", zqJson::Object(), "tok", 5, 3); },
     R"({"id":5,"jsonrpc":"2.0","method":"clients.register","params":{"clientInfo":{},"clientInstance":"B","clientName":"A","nonblocking":true,"testable":true,"token":"tok"},"target":"#zqhub"})",
     "registerInstance"},
    {"registerOtherBitsIgnored", [](zqIHubClient& c) { c.registerInstance("A", "B", zqJson::Object(), "tok", 6, 4 | 8); },
     R"({"id":6,"jsonrpc":"2.0","method":"clients.register","params":{"clientInfo":{},"clientInstance":"B","clientName":"A","token":"tok"},"target":"#zqhub"})",
     "registerInstance"},
    {"unregister", [](zqIHubClient& c) { c.unregisterInstance("A", "B", 8); },
     R"({"id":8,"jsonrpc":"2.0","method":"clients.unregister","params":{"clientInstance":"B","clientName":"A"},"target":"#zqhub"})",
     "unregisterInstance"},
    {"registerUrl", [](zqIHubClient& c) { c.registerUrl("zq://x", "onUrl", 9); },
     R"({"id":9,"jsonrpc":"2.0","method":"osZQProtocol.registerUrl","params":{"callback_method":"onUrl","url":"zq://x"},"target":"#zqhub"})",
     "registerUrl"},
    {"unregisterUrl", [](zqIHubClient& c) { c.unregisterUrl("zq://x", 10); },
     R"({"id":10,"jsonrpc":"2.0","method":"osZQProtocol.unregisterUrl","params":{"url":"zq://x"},"target":"#zqhub"})",
     "unregisterUrl"},
    {"list", [](zqIHubClient& c) { c.list("zq", 11); },
     R"({"id":11,"jsonrpc":"2.0","method":"clients.instancesList","params":{"clientName":"zq"},"target":"#zqhub"})",
     "list"},
    {"notificationWithEmptyParams", [](zqIHubClient& c) { c.sendMethod("quit", "#zqhub", zqJson::Object(), 0); },
     R"({"jsonrpc":"2.0","method":"quit","params":{},"target":"#zqhub"})", "sendMethod"},
    {"request", [](zqIHubClient& c) { c.sendMethod("echo", "#peer", info(), 12); },
     R"({"id":12,"jsonrpc":"2.0","method":"echo","params":{"pid":42},"target":"#peer"})", "sendMethod"},
    {"responseWithIdZero", [](zqIHubClient& c) { c.sendResponse(zqJson::Value(true), 0); },
     R"({"id":0,"jsonrpc":"2.0","result":true})", "sendResponse"},
    {"responseWithObject", [](zqIHubClient& c) { c.sendResponse(zqJson::Value(info()), 1000000001); },
     R"({"id":1000000001,"jsonrpc":"2.0","result":{"pid":42}})", "sendResponse"},
    {"errorResponse", [](zqIHubClient& c) { c.sendErrorResponse("no such \"thing\"", -32601, 13); },
     R"({"error":{"code":-32601,"message":"no such \"thing\""},"id":13,"jsonrpc":"2.0"})", "sendErrorResponse"},
};

// Joins the fixture's loop, scripted server and recording listener with gtest's parameter support,
// so each SendCase runs as its own test.
class HubClientSend : public HubClientScriptedFixture, public ::testing::TestWithParam<SendCase> {};

// Named in test listings by its name, not by its bytes.
void PrintTo(const SendCase& value, std::ostream* out)
{
    *out << value.name;
}

// Suffixes each instantiated test with the row's name, e.g.
// Operations/HubClientSend.WritesOneCompactLineWithMembersInByteOrder/version, so the names must
// be unique and valid in test names.
std::string caseName(const ::testing::TestParamInfo<SendCase>& info)
{
    return info.param.name;
}

} // namespace

TEST_P(HubClientSend, WritesOneCompactLineWithMembersInByteOrder)
{
    // Connecting before the capture starts keeps the connect's own log lines out of it, so the
    // first captured line must be the operation's "sending.." line.
    connect();
    StderrCapture capture;
    GetParam().send(*mClient);
    EXPECT_EQ(sentLine(0), GetParam().line);
    // A send alone raises no callback; connect() cleared the record before it.
    EXPECT_TRUE(mListener->events.empty());
    const std::vector<std::string> lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[hubClient.zqHubClien debug] obj: X: zqHubClient::" + GetParam().logged + " sending..");
}

TEST_P(HubClientSend, WhileNotConnectedReportsAtOnceAndSendsNothing)
{
    // The client was never connected here.
    GetParam().send(*mClient);
    // Delivered before the operation returned, without the loop running.
    EXPECT_EQ(mListener->described(),
              (std::vector<std::string>{describe([] {
                  ClientEvent event;
                  event.kind = "onError";
                  // Category 1 and code 5 are the values this test pins down for the not-connected
                  // error.
                  event.error = clientError(1, 5, kNotConnected);
                  return event;
              }())}));

    // Nothing was recorded either: an answer with the id finds no request.
    connect();
    // No request with id 3 is pending, so the answer comes back as onMethod with empty method and
    // sender; the marker that deliver appends has already been dropped.
    deliver({R"({"id":3,"result":true})"});
    EXPECT_EQ(mListener->described(), (std::vector<std::string>{R"(onMethod("", "", {}, 3))"}));
    // The server got no line at all: neither the refused call nor the delivery wrote anything.
    EXPECT_TRUE(mServer.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Operations, HubClientSend, ::testing::ValuesIn(kSendCases), caseName);

class HubClientSendScripted : public HubClientScriptedFixture, public ::testing::Test {};

TEST_F(HubClientSendScripted, NeverLogsAnOutgoingTextSinceTheRegistrationHoldsTheToken)
{
    connect();
    StderrCapture capture;
    // The token reaches the server in the registration line but must not appear anywhere in what
    // was written to stderr meanwhile.
    mClient->registerInstance("A", "B", zqJson::Object(), "secret-token-4711", mClient->nextId(), 0);
    EXPECT_NE(sentLine(0).find("secret-token-4711"), std::string::npos);
    EXPECT_EQ(capture.text().find("secret-token-4711"), std::string::npos);
}

TEST_F(HubClientSendScripted, ATextTheWriterRefusesRaisesToTheCallerAndNothingGoesOut)
{
    connect();
    // A string that ends inside a multi-byte character.
    EXPECT_THROW(mClient->sendMethod("m", "#t", zqJson::Object{{"cut", zqJson::Value("\xC3")}}, 0), std::runtime_error);
    // The client keeps working after the writer threw, and the refused message left no partial
    // line: the later message is the only one the server got.
    mClient->sendMethod("after", "#t", zqJson::Object(), 0);
    EXPECT_EQ(sentLine(0), R"({"jsonrpc":"2.0","method":"after","params":{},"target":"#t"})");
    EXPECT_EQ(mServer.lines().size(), 1u);
}

TEST_F(HubClientSendScripted, IdsCountFromOneAndWrapAfterTheLastClientId)
{
    EXPECT_EQ(mClient->nextId(), 1);
    EXPECT_EQ(mClient->nextId(), 2);
    // The next id is one more than the value set here; after 999999999 the counter restarts at 1.
    mClient->setLastId(999999998);
    EXPECT_EQ(mClient->nextId(), 999999999);
    EXPECT_EQ(mClient->nextId(), 1);
    EXPECT_EQ(mClient->nextId(), 2);
}

TEST_F(HubClientSendScripted, SendsFromOtherThreadsAllGoOutWithDistinctIds)
{
    connect();
    const int perThread = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // Each of the three threads sends 100 notifications, drawing ids with nextId concurrently
        // with the others.
        threads.emplace_back([this] {
            for (int i = 0; i < perThread; ++i)
                mClient->sendMethod("ping", "#zqhub", zqJson::Object(), mClient->nextId());
        });
    }
    // The test thread keeps running the loop while the senders work, because client and server are
    // both driven by mLoop; the threads are joined only once all 300 lines have arrived.
    ASSERT_TRUE(runUntil(mLoop, [&] { return mServer.lines().size() == 3 * perThread; }));
    for (std::thread& thread : threads)
        thread.join();
    std::set<int> ids;
    for (const std::string& line : mServer.lines())
        ids.insert(zqJson::read(line).getObj().at("id").getInt());
    // 300 distinct ids show that concurrent nextId calls hand out no id twice.
    EXPECT_EQ(ids.size(), 3u * perThread);
}

TEST(HubClientCreate, ASystemErrorWhileBuildingIsReportedToTheListenerAndGivesNoClient)
{
    auto listener = std::make_shared<RecordingListener>();
    const boost::system::error_code code = boost::system::errc::make_error_code(boost::system::errc::too_many_files_open);
    // createWith runs the factory; a thrown boost system_error becomes an onError with category 4
    // and the error's value and message, and no client is returned.
    const auto client = zqIHubClient::createWith(listener, [&]() -> std::shared_ptr<zqIHubClient> {
        throw boost::system::system_error(code);
    });
    EXPECT_FALSE(client);
    ClientEvent expected;
    expected.kind = "onError";
    expected.error = clientError(4, code.value(), code.message());
    EXPECT_EQ(listener->described(), (std::vector<std::string>{describe(expected)}));

    // A listener that has gone hears nothing; any other failure passes on.
    std::weak_ptr<zqHubClientListener> gone;
    // The weak_ptr was never bound, so the error has no listener to reach, yet createWith still
    // swallows it and returns no client.
    EXPECT_FALSE(zqIHubClient::createWith(gone, [&]() -> std::shared_ptr<zqIHubClient> {
        throw boost::system::system_error(code);
    }));
    // Exceptions other than a system error propagate out of createWith.
    EXPECT_THROW(zqIHubClient::createWith(listener, []() -> std::shared_ptr<zqIHubClient> {
                     throw std::logic_error("not a system error");
                 }),
                 std::logic_error);
}
