// How the hub client reads what arrives: answers to its requests by the
// method recorded for their id, requests and notifications of the peer, and
// every kind of malformed text.

#include "hub/zqProtocol.h"
#include "hubclient/HubClientScriptedFixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zqtest;

namespace {

using Texts = std::vector<std::string>;

// The message of a malformed text. With an id above 0, as below, the report puts "Error occured
// with message, id=N: " in front of it; with id 0 it stands alone.
const std::string kBad = "Incoming json could not be parsed properly";
const std::string kBad5 = "Error occured with message, id=5: " + kBad;

// The request each case leaves outstanding, under id 5 (none: nothing).
using Request = std::function<void(zqIHubClient&)>;
// Each request leaves id 5 outstanding, so the client records which method an answer with that id
// belongs to. kNone leaves nothing outstanding.
const Request kNone = [](zqIHubClient&) {};
const Request kVersion = [](zqIHubClient& c) { c.version(5); };
const Request kRegister = [](zqIHubClient& c) { c.registerInstance("A", "B", zqJson::Object(), "t", 5, 0); };
const Request kUnregister = [](zqIHubClient& c) { c.unregisterInstance("A", "B", 5); };
const Request kRegisterUrl = [](zqIHubClient& c) { c.registerUrl("zq://u", "cb", 5); };
const Request kUnregisterUrl = [](zqIHubClient& c) { c.unregisterUrl("zq://u", 5); };
const Request kList = [](zqIHubClient& c) { c.list("zq", 5); };
const Request kMethod = [](zqIHubClient& c) { c.sendMethod("echo", "#peer", zqJson::Object(), 5); };

// One table row. Its name becomes the test name, so it must be unique and made of letters, digits
// and underscores.
struct ReceiveCase {
    std::string name;
    Request request;
    Texts lines;         // what the peer sends
    Texts callbacks;     // what the listener hears, described
    Texts errorLines;    // the client's error-level log lines, without their prefix
};

// In the callback descriptions, the error triple is {category, code, message}: 0 on success, 2 for
// the peer's error object, 1 for a malformed text. The first answer for an id uses up its recorded
// method. A second answer, an unknown id or id 0 then goes to onMethod or onMethodResponse.
// version has no error slot, so a version error arrives as onError.
const std::vector<ReceiveCase> kReceiveCases = {
    // Answers by the recorded method.
    {"registerTrue", kRegister, {R"({"id":5,"result":true})"}, {R"(onRegisterResponse(5, true, {0, 0, ""}))"}, {}},
    {"registerFalse", kRegister, {R"({"id":5,"result":false})"}, {R"(onRegisterResponse(5, false, {0, 0, ""}))"}, {}},
    {"unregisterError", kUnregister, {R"({"error":{"code":-32601,"message":"Method not found"},"id":5})"},
     {R"(onUnregisterResponse(5, false, {2, -32601, "Method not found"}))"},
     {"zqHubClient::processMessageAndCallAdequateMethod - response is error"}},
    {"registerUrlTrue", kRegisterUrl, {R"({"id":5,"result":true})"}, {R"(onRegisterUrlResponse(5, true, {0, 0, ""}))"}, {}},
    {"unregisterUrlTrue", kUnregisterUrl, {R"({"id":5,"result":true})"},
     {R"(onUnregisterUrlResponse(5, true, {0, 0, ""}))"}, {}},
    {"booleanAnswerWithAString", kRegisterUrl, {R"({"id":5,"result":"yes"})"}, {"onError(5, {1, 2, \"" + kBad5 + "\"})"},
     {"zqHubClient::processBooleanResult - bad result type!"}},
    {"listTakesAnyResult", kList, {R"({"id":5,"result":[1,"a"]})"}, {R"(onListResponse(5, [1,"a"], {0, 0, ""}))"}, {}},
    {"methodAnswerWithFrom", kMethod, {R"({"from":"#peer","id":5,"result":{"k":1}})"},
     {R"(onMethodResponse(5, {"k":1}, {0, 0, ""}, "#peer"))"}, {}},
    {"answerWithoutResultOrError", kMethod, {R"({"from":"#peer","id":5})"},
     {R"(onMethodResponse(5, null, {1, 2, "result value not set"}, "#peer"))"},
     {"processResponse: expected value", "zqHubClient::processMessageAndCallAdequateMethod - response is error"}},
    {"answerWithResultAndError", kMethod, {R"({"error":{"code":3,"message":"m"},"id":5,"result":1})"},
     {R"(onMethodResponse(5, 1, {2, 3, "m"}, ""))"},
     {"zqHubClient::processMessageAndCallAdequateMethod - response is error"}},
    {"fromThatIsANumberIsIgnored", kMethod, {R"({"from":12,"id":5,"result":true})"},
     {R"(onMethodResponse(5, true, {0, 0, ""}, ""))"}, {}},
    {"versionAnswer", kVersion, {R"({"id":5,"result":{"version":"12.0.0.0"}})"},
     {R"(onVersionResponse(5, "12.0.0.0"))"}, {}},
    {"versionWithoutVersion", kVersion, {R"({"id":5,"result":{}})"}, {"onError(5, {1, 2, \"" + kBad5 + "\"})"},
     {"zqHubClient::processVersionResult - no version!"}},
    {"versionThatIsNoText", kVersion, {R"({"id":5,"result":{"version":12}})"}, {"onError(5, {1, 2, \"" + kBad5 + "\"})"},
     {"zqHubClient::processVersionResult - bad type!"}},
    {"versionErrorReachesOnlyTheLog", kVersion, {R"({"error":{"code":-32601,"message":"x"},"id":5})"},
     {"onError(5, {1, 2, \"" + kBad5 + "\"})"},
     {"zqHubClient::processMessageAndCallAdequateMethod - response is error",
      "zqHubClient::processVersionResult - bad type!"}},
    {"nullIdErrorGoesToMethodResponse", kNone, {R"({"error":{"code":7,"message":"m"},"from":"#zqhub","id":null})"},
     {R"(onMethodResponse(0, null, {2, 7, "m"}, "#zqhub"))"},
     {"zqHubClient::processMessageAndCallAdequateMethod - response is error"}},
    {"idZeroGoesToMethodResponse", kRegister, {R"({"id":0,"result":1})"}, {R"(onMethodResponse(0, 1, {0, 0, ""}, ""))"}, {}},
    {"theSameAnswerTwice", kRegister, {R"({"id":5,"result":true})", R"({"id":5,"result":true})"},
     {R"(onRegisterResponse(5, true, {0, 0, ""}))", R"(onMethod("", "", {}, 5))"}, {}},
    {"anAnswerNobodyWaitsFor", kNone, {R"({"id":77,"result":true})"}, {R"(onMethod("", "", {}, 77))"}, {}},

    // Requests and notifications of the peer.
    {"quitNotification", kNone, {R"({"from":"#zqhub","jsonrpc":"2.0","method":"quit","params":{},"target":"broadcast"})"},
     {R"(onMethod("quit", "#zqhub", {}, 0))"}, {}},
    {"requestOfThePeer", kNone, {R"({"from":"#a","id":1000000007,"method":"bringToFront","params":{"x":[1]}})"},
     {R"(onMethod("bringToFront", "#a", {"x":[1]}, 1000000007))"}, {}},
    {"notificationWithoutMembers", kNone, {R"({"jsonrpc":"2.0"})"}, {R"(onMethod("", "", {}, 0))"}, {}},

    // Texts that are not a JSON object, or whose id is unusable.
    {"notJson", kNone, {"not json"}, {"onError(0, {1, 2, \"" + kBad + "\"})"},
     {"zqHubClient::processReceivedMessage - bad value type"}},
    {"emptyLine", kNone, {""}, {"onError(0, {1, 2, \"" + kBad + "\"})"}, {"zqHubClient::processReceivedMessage - bad value type"}},
    {"array", kNone, {"[1,2]"}, {"onError(0, {1, 2, \"" + kBad + "\"})"}, {"zqHubClient::processReceivedMessage - bad value type"}},
    {"stringId", kRegister, {R"({"id":"5","result":true})"}, {"onError(0, {1, 2, \"" + kBad + "\"})"},
     {"processReceivedMessage - bad type!"}},
    {"realId", kRegister, {R"({"id":5.0,"result":true})"}, {"onError(0, {1, 2, \"" + kBad + "\"})"},
     {"processReceivedMessage - bad type!"}},

    // Malformed error objects: reported, and the answer still reaches its
    // callback as a failure.
    {"errorThatIsNoObject", kRegister, {R"({"error":"bad","id":5})"},
     {"onError(5, {1, 2, \"" + kBad5 + "\"})", R"(onRegisterResponse(5, false, {2, -32603, ""}))"},
     {"zqHubClient::processErrorResponse - bad type!",
      "zqHubClient::processMessageAndCallAdequateMethod - response is error"}},
    {"errorWithoutMessage", kRegister, {R"({"error":{"code":12},"id":5})"},
     {"onError(5, {1, 2, \"" + kBad5 + "\"})", R"(onRegisterResponse(5, false, {2, 12, ""}))"},
     {"zqHubClient::processErrorResponse - no error message!",
      "zqHubClient::processMessageAndCallAdequateMethod - response is error"}},
    {"errorMessageThatIsNoText", kRegister, {R"({"error":{"code":12,"message":1},"id":5})"},
     {"onError(5, {1, 2, \"" + kBad5 + "\"})", R"(onRegisterResponse(5, false, {2, 12, ""}))"},
     {"zqHubClient::processErrorResponse - bad message type!",
      "zqHubClient::processMessageAndCallAdequateMethod - response is error"}},
};

// Texts that a simpler reading would pass on as success, cut to a wrong
// number, hand over half-read, or let escape the event loop.
const std::vector<ReceiveCase> kSounderCases = {
    {"errorWithoutCodeIsAFailure", kRegister, {R"({"error":{"message":"m"},"id":5})"},
     {"onError(5, {1, 2, \"" + kBad5 + "\"})", R"(onRegisterResponse(5, false, {2, -32603, ""}))"},
     {"zqHubClient::processErrorResponse - no error code!",
      "zqHubClient::processMessageAndCallAdequateMethod - response is error"}},
    {"errorCodeOfWrongTypeIsAFailure", kMethod, {R"({"error":{"code":"12","message":"m"},"id":5})"},
     {"onError(5, {1, 2, \"" + kBad5 + "\"})", R"(onMethodResponse(5, null, {2, -32603, ""}, ""))"},
     {"zqHubClient::processErrorResponse - bad code type!",
      "zqHubClient::processMessageAndCallAdequateMethod - response is error"}},
    {"errorCodeBeyondIntIsNotCut", kRegister, {R"({"error":{"code":4294967296,"message":"m"},"id":5})"},
     {"onError(5, {1, 2, \"" + kBad5 + "\"})", R"(onRegisterResponse(5, false, {2, -32603, ""}))"},
     {"zqHubClient::processErrorResponse - bad code type!",
      "zqHubClient::processMessageAndCallAdequateMethod - response is error"}},
    // 2^32 + 5: its low 32 bits are the outstanding id 5, which stays outstanding.
    {"idBeyondIntMatchesNoRequest", kRegister, {R"({"id":4294967301,"result":false})", R"({"id":5,"result":true})"},
     {"onError(0, {1, 2, \"" + kBad + "\"})", R"(onRegisterResponse(5, true, {0, 0, ""}))"},
     {"processReceivedMessage - bad type!"}},
    {"idBeyondInt64", kNone, {R"({"id":18446744073709551615,"method":"m"})"}, {"onError(0, {1, 2, \"" + kBad + "\"})"},
     {"processReceivedMessage - bad type!"}},
    {"methodThatIsNoText", kNone, {R"({"from":"#a","method":5,"params":{}})"}, {"onError(0, {1, 2, \"" + kBad + "\"})"},
     {"zqHubClient::processHubMessage - bad member type!"}},
    {"fromThatIsNoText", kNone, {R"({"from":{},"method":"m","params":{}})"}, {"onError(0, {1, 2, \"" + kBad + "\"})"},
     {"zqHubClient::processHubMessage - bad member type!"}},
    {"paramsThatIsNoObjectInARequest", kNone, {R"({"from":"#a","id":9,"method":"m","params":[1]})"},
     {"onError(9, {1, 2, \"Error occured with message, id=9: " + kBad + "\"})"},
     {"zqHubClient::processHubMessage - bad member type!"}},
    {"objectCutShortIsNotHalfRead", kRegister, {R"({"id":5,"result":true)", R"({"id":5,"result":true})"},
     {"onError(0, {1, 2, \"" + kBad + "\"})", R"(onRegisterResponse(5, true, {0, 0, ""}))"},
     {"zqHubClient::processReceivedMessage - bad value type"}},
};

// Named in test listings by its name, not by its bytes.
void PrintTo(const ReceiveCase& value, std::ostream* out)
{
    *out << value.name;
}

// The name generator for gtest: each instance takes its row's name.
std::string caseName(const ::testing::TestParamInfo<ReceiveCase>& info)
{
    return info.param.name;
}

// The client's error-level lines, without "[category level] obj: X: ".
Texts clientErrorLines(const Texts& lines)
{
    // Only the client's own error lines count. Lines of other categories or levels are skipped,
    // and the address already reads "X".
    const std::string prefix = "[hubClient.zqHubClien error] obj: X: ";
    Texts result;
    for (const std::string& line : lines) {
        // Compares only the start of the line, so this is a prefix test.
        if (line.compare(0, prefix.size(), prefix) == 0)
            result.push_back(line.substr(prefix.size()));
    }
    return result;
}

// The fixture supplies the loop, the scripted server, the client and the recording listener, and
// this class adds the table parameter.
class HubClientReceive : public HubClientScriptedFixture, public ::testing::TestWithParam<ReceiveCase> {
protected:
    void check()
    {
        // Connect and request come first. Capture begins only afterwards, so their log lines are
        // left out of the comparison.
        connect();
        GetParam().request(*mClient);
        StderrCapture capture;
        // Sends every line of the row before the listener's record is compared.
        deliver(GetParam().lines);
        EXPECT_EQ(mListener->described(), GetParam().callbacks);
        EXPECT_EQ(clientErrorLines(capture.lines()), GetParam().errorLines);
    }
};

// A separate class, so the second table runs as its own suite under its own test name.
class HubClientReceiveMadeSounder : public HubClientReceive {};

} // namespace

TEST_P(HubClientReceive, ReachesTheCallbackItsMethodCallsFor)
{
    check();
}

TEST_P(HubClientReceiveMadeSounder, IsReportedAsMalformedAndNeverLeavesTheLoop)
{
    check();
}

// ValuesIn copies every row, and caseName gives each instance its row's name.
INSTANTIATE_TEST_SUITE_P(Texts, HubClientReceive, ::testing::ValuesIn(kReceiveCases), caseName);
INSTANTIATE_TEST_SUITE_P(Texts, HubClientReceiveMadeSounder, ::testing::ValuesIn(kSounderCases), caseName);

class HubClientScripted : public HubClientScriptedFixture, public ::testing::Test {};

TEST_F(HubClientScripted, AnOutstandingRequestSurvivesADisconnectAndANewConnect)
{
    connect();
    // Leaves id 5 outstanding on the first connection.
    mClient->registerInstance("A", "B", zqJson::Object(), "t", 5, 0);
    sentLine(0);
    mClient->disconnect();
    // A disconnect that was asked for ends with onDisconnected.
    ASSERT_TRUE(runUntil(mLoop, [&] { return mListener->count("onDisconnected") == 1; }));
    connect();
    // The answer comes on a new connection, yet it still reaches the register callback: the
    // recorded id outlived the disconnect.
    deliver({R"({"id":5,"result":true})"});
    EXPECT_EQ(mListener->described(), (Texts{R"(onRegisterResponse(5, true, {0, 0, ""}))"}));
}

TEST_F(HubClientScripted, AnAnswerForAListenerThatHasGoneIsConsumedSilently)
{
    connect();
    mClient->registerInstance("A", "B", zqJson::Object(), "t", 5, 0);
    sentLine(0);
    // The weak_ptr proves that the reset destroyed the listener, so no other owner keeps it alive.
    std::weak_ptr<RecordingListener> watch = mListener;
    mListener.reset();
    ASSERT_TRUE(watch.expired());
    StderrCapture capture;
    mServer.sendLine(R"({"id":5,"result":true})");
    // With no listener left, the only sign that the answer was read is the client's log line.
    ASSERT_TRUE(runUntil(mLoop, [&] {
        return capture.text().find("zqHubClient::processResponse") != std::string::npos;
    }));
    // The client goes on reading.
    mServer.sendLine("not json");
    EXPECT_TRUE(runUntil(mLoop, [&] { return capture.text().find("bad value type") != std::string::npos; }));
}

TEST_F(HubClientScripted, ConnectionEventsReachTheListener)
{
    mClient->connect(mServer.port(), 5000);
    ASSERT_TRUE(runUntil(mLoop, [&] { return mListener->count("onConnectingDone") == 1; }));
    mServer.closeConnection();
    ASSERT_TRUE(runUntil(mLoop, [&] { return mListener->count("onError") == 1; }));
    // A peer that closes arrives as a category-3 error carrying eof's code and message, not as
    // onDisconnected.
    const boost::system::error_code eof = boost::asio::error::eof;
    EXPECT_EQ(mListener->last("onError").error, clientError(3, eof.value(), eof.message()));

    // A callback may connect again; a requested disconnect ends with onDisconnected.
    mListener->events.clear();
    connect();
    mClient->disconnect();
    ASSERT_TRUE(runUntil(mLoop, [&] { return mListener->count("onDisconnected") == 1; }));
    EXPECT_EQ(mListener->kinds(), (Texts{"onDisconnected"}));
}

TEST_F(HubClientScripted, ARefusedConnectIsACategoryThreeErrorAndCanBeRetriedFromTheCallback)
{
    ScriptedLineServer other(mLoop);
    const std::uint16_t port = other.port();
    // Closing the other server leaves its port with nothing listening, so every connect is
    // refused.
    other.close();
    int attempts = 0;
    mListener->onEvent = [&](const ClientEvent& event) {
        // attempts becomes 1 and then 2 before reconnecting, and stops at 3. That makes three
        // connects: the first plus two retries from the callback.
        if (event.kind == "onError" && ++attempts < 3)
            mClient->connect(port, 1000);
    };
    mClient->connect(port, 1000);
    ASSERT_TRUE(runUntil(mLoop, [&] { return attempts == 3; }));
    const boost::system::error_code refused = boost::asio::error::connection_refused;
    EXPECT_EQ(mListener->last("onError").error, clientError(3, refused.value(), refused.message()));
    // Each refused attempt is reported once, all as category 3.
    EXPECT_EQ(mListener->count("onError"), 3);
}

TEST_F(HubClientScripted, APeerThatNeverEndsItsLineIsReportedAsABrokenConnection_MadeSafer)
{
    connect();
    // Four times the line limit of '{' and no "\n", sent from the background so the loop keeps
    // running.
    mServer.sendRawInBackground(std::string(4 * kMaxLineLength, '{'));
    ASSERT_TRUE(runUntil(mLoop, [&] { return mListener->count("onError") == 1; }));
    const boost::system::error_code tooLong = boost::asio::error::message_size;
    // The over-long line is the only event: one onError, and no onDisconnected.
    EXPECT_EQ(mListener->kinds(), (Texts{"onError"}));
    EXPECT_EQ(mListener->last("onError").error, clientError(3, tooLong.value(), tooLong.message()));
    // The client closes its side, and the server sees it.
    ASSERT_TRUE(runUntil(mLoop, [&] { return mServer.closedByPeer() == 1; }));
}
