// The router's delivery: what a connection's text becomes, who is answered
// with what, and how requests wait in the incoming and outgoing queues.

#include "hub/zqHub.h"
#include "hub/zqHubEmptyParticipant.h"
#include "hub/zqHubException.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "support/RouterTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>

using zqtest::RouterBench;
using zqtest::errorOf;
using zqtest::memberOf;

namespace {

const int INFO = logging::LEVEL_INFO;
const int WARN = logging::LEVEL_WARN;
const int ERROR = logging::LEVEL_ERROR;

// A connection as the router's log lines print it.
std::string address(const std::shared_ptr<zqtest::RecordingParticipant>& participant)
{
    // Streaming the shared pointer writes the address it holds. The traffic-line test joins this
    // text into its expected lines, so these helpers and the router's log lines must print a
    // connection the same way.
    std::ostringstream text;
    text << participant.get();
    return text.str();
}

// A target that answers every request at once with its params as the result.
std::shared_ptr<zqMethodMessage> echo(std::shared_ptr<zqHub>, std::shared_ptr<zqMethodMessage> message)
{
    // The target answers in the call itself: it sets the result on the same message and returns
    // it. The router then writes that message back to the caller under the caller's id. For
    // example, params {"a":1} come back as "result":{"a":1}.
    message->setOutResult(message->tryGetParams());
    return message;
}

// Each test gets a new bench. It has three targets: the hub target answering with echo, one
// throwing a hub exception and one throwing a library exception. It also has three connections:
// alice and bob connected as instances, and stranger only connected, which the router treats as
// not registered.
class RouterDelivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Any request to kZQHubTarget that passes the router's checks is answered at once by echo.
        // The tests rely on this to get a reply with no second connection involved.
        auto hubTarget = bench.addTarget(kZQHubTarget);
        hubTarget->onExecute = echo;
        auto thrower = bench.addTarget("thrower");
        thrower->onExecute = [](std::shared_ptr<zqHub>, std::shared_ptr<zqMethodMessage>) -> std::shared_ptr<zqMethodMessage> {
            // A zqHubException subclass carries its own code and reason. The error table expects
            // this one to reach the caller as 10031 with "Invalid client token".
            throw zqClientsInvalidToken("Invalid client token");
        };
        auto failer = bench.addTarget("failer");
        failer->onExecute = [](std::shared_ptr<zqHub>, std::shared_ptr<zqMethodMessage>) -> std::shared_ptr<zqMethodMessage> {
            // A plain std::exception has no hub code. The tables expect it as -32603, with the
            // message "error:" followed by what() (here "error:boom").
            throw std::runtime_error("boom");
        };
        alice = bench.connectInstance("alice");
        bob = bench.connectInstance("bob");
        // stranger is connected but not registered. Requests from it meet the registration gate
        // checked in the gate and ping tests.
        stranger = bench.connect("stranger");
        // Setup writes its own log lines. Clearing the log makes every later contains or find
        // check match only lines from the test body.
        bench.log->clear();
    }

    // The one text a connection got, as an object; fails when it got another number.
    zqJson::Object onlyText(const std::shared_ptr<zqtest::RecordingParticipant>& participant)
    {
        // gtest's ASSERT_ macros only compile in functions returning void, so a wrong count is
        // reported with EXPECT_EQ and the first text is still read.
        EXPECT_EQ(participant->texts.size(), 1u);
        return participant->object(0);
    }

    RouterBench bench;
    std::shared_ptr<zqtest::RecordingParticipant> alice;
    std::shared_ptr<zqtest::RecordingParticipant> bob;
    std::shared_ptr<zqtest::RecordingParticipant> stranger;
};

// One row of the error table. registered picks alice or stranger as sender, and code must match
// exactly. id is what the answer's "id" must be: a null Value when the router could not read an
// integer id, or when the text was itself a response.
struct ErrorCase {
    const char* name;
    bool registered;
    std::string text;
    int code;
    std::string message;  // a prefix of the error's "message"
    zqJson::Value id;
};

TEST_F(RouterDelivery, EveryFailedTextIsAnsweredToItsSenderWithCodeTextAndId)
{
    // What the rows show about order: text that does not parse, or is not an object, gets a null
    // id. An unregistered sender without "method" gets -32600, not 10032, so the method check
    // comes before the registration gate. Text with both "method" and "result" is handled as a
    // response. A notification to an unknown target is still answered, with a null id. "#ZQHUB"
    // does not match "#zqhub", so target names are compared case-sensitively.
    const std::vector<ErrorCase> cases = {
        {"empty line", true, "", -32700, "parse error in line:", zqJson::Value()},
        {"not json", true, "{nope", -32700, "parse error in line:", zqJson::Value()},
        {"array", true, "[1,2]", -32600, "incoming message is not an json object", zqJson::Value()},
        {"number", true, "5", -32600, "incoming message is not an json object", zqJson::Value()},
        {"unregistered ping", false, RouterBench::request(R"("id":5,"method":"ping","target":"#zqhub")"), 10032,
         "client not registered", zqJson::Value(5)},
        {"unregistered without method", false, RouterBench::request(R"("id":5,"target":"#zqhub")"), -32600,
         "\"method\" property not found", zqJson::Value(5)},
        {"no target", true, RouterBench::request(R"("id":6,"method":"m")"), -32600,
         "\"target\" property not found", zqJson::Value(6)},
        {"wrong version", true, R"({"jsonrpc":"1.0","id":7,"method":"m","target":"#zqhub"})", -32600,
         "\"jsonrpc\" != \"2.0\"", zqJson::Value(7)},
        {"text id", true, RouterBench::request(R"("id":"x","method":"m","target":"#zqhub")"), -32600,
         "\"id\" property not an integer", zqJson::Value()},
        {"unknown target", true, RouterBench::request(R"("id":8,"method":"m","target":"nowhere")"), -32801,
         "zqHub::execute: unknown target: nowhere", zqJson::Value(8)},
        {"target differing in case", true, RouterBench::request(R"("id":9,"method":"m","target":"#ZQHUB")"), -32801,
         "zqHub::execute: unknown target: #ZQHUB", zqJson::Value(9)},
        {"notification to unknown target", true, RouterBench::request(R"("method":"m","target":"nowhere")"), -32801,
         "zqHub::execute: unknown target: nowhere", zqJson::Value()},
        {"target's hub exception", true, RouterBench::request(R"("id":10,"method":"m","target":"thrower")"), 10031,
         "Invalid client token", zqJson::Value(10)},
        {"target's library exception", true, RouterBench::request(R"("id":11,"method":"m","target":"failer")"),
         -32603, "error:boom", zqJson::Value(11)},
        {"response with error not an object", true, RouterBench::request(R"("id":1,"error":5)"), -32600,
         "error is not a valid json object", zqJson::Value()},
        {"response without code", true, RouterBench::request(R"("id":1,"error":{"message":"x"})"), -32600,
         "\"code\" property not found", zqJson::Value()},
        {"response nobody waits for", true, RouterBench::request(R"("id":77,"result":1)"), -32600,
         "got response for not existing request", zqJson::Value()},
        {"method and result is a response", true,
         RouterBench::request(R"("id":78,"method":"m","target":"#zqhub","result":1)"), -32600,
         "got response for not existing request", zqJson::Value()},
        {"response with text id", true, RouterBench::request(R"("id":"x","result":1)"), -32603, "error:value type is",
         zqJson::Value()},
    };
    // The rows run against one hub in order. Any row leaving state behind, such as a queue entry,
    // would show up in the checks of later rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the two unregistered rows use stranger; the others come from alice, who is
        // registered.
        const auto sender = c.registered ? alice : stranger;
        sender->texts.clear();
        // deliver is synchronous here: by the time it returns, the error answer has been written
        // to the sender's recorded texts.
        bench.hub->deliver(c.text, sender);

        ASSERT_EQ(sender->texts.size(), 1u);
        const zqJson::Object response = sender->object(0);
        EXPECT_EQ(memberOf(response, kFrom), zqJson::Value(kZQHubFrom));
        EXPECT_EQ(memberOf(response, kJsonRpc), zqJson::Value("2.0"));
        EXPECT_EQ(memberOf(response, kId), c.id);
        const zqJson::Object error = errorOf(response);
        EXPECT_EQ(memberOf(error, kCode), zqJson::Value(c.code));
        ASSERT_EQ(memberOf(error, kMessage).type(), zqJson::str_type);
        // rfind with position 0 can only match at the start, so it gives 0 exactly when the
        // message begins with the row's text. For example, "parse error in line:1 column:..."
        // starts with "parse error in line:"; any other message gives npos and fails.
        EXPECT_EQ(memberOf(error, kMessage).getStr().rfind(c.message, 0), 0u) << memberOf(error, kMessage).getStr();
        // bob is checked on every row because no refused text may be passed on. The empty incoming
        // queue shows that even refused rows with an integer id (5 to 11) leave no waiting entry.
        EXPECT_TRUE(bob->texts.empty());
        EXPECT_TRUE(bench.hub->getIncoming().empty());
    }
}

TEST_F(RouterDelivery, ParseErrorNamesLineColumnAndReason)
{
    bench.hub->deliver("", alice);
    const std::string message = memberOf(errorOf(onlyText(alice)), kMessage).getStr();
    EXPECT_NE(message.find("parse error in line:1 column:"), std::string::npos) << message;
    EXPECT_NE(message.find(" reason: "), std::string::npos) << message;
    EXPECT_TRUE(bench.log->contains(WARN, "zqHub::deliver catch (json_spirit::Error_position &e), e: parse error"));
}

TEST_F(RouterDelivery, UnregisteredPingLogsRefusalAndMissingConnection)
{
    // The text claims to come from #bob, but stranger is not registered. The final check shows the
    // router logs the request with "#unknown", not the claimed sender.
    bench.hub->deliver(RouterBench::request(R"("id":5,"method":"ping","target":"#zqhub","from":"#bob")"), stranger);

    EXPECT_EQ(memberOf(errorOf(onlyText(stranger)), kCode), zqJson::Value(10032));
    // Four lines must appear in this order: the refusal, the register-first warning, the catch in
    // deliver, and then an ERROR line. That last line shows the error path tries to take id 5 out
    // of the incoming queue, where the refused request was never put.
    const int refusal = bench.log->find(WARN, "zqHub::setInFromOrRegi:   ");
    const int first = bench.log->find(WARN, "zqHub::setInFromOrRegister: register first");
    const int caught = bench.log->find(WARN, "zqHub::deliver catch (zqHubException &e), e: client not registered");
    const int missing = bench.log->find(ERROR, "zqHub::removeQueue name: Incoming connection not found, Id:5");
    // The first check proves the refusal line was found. Each later one must then lie strictly
    // after a found line, which proves all four are present and in order.
    EXPECT_GE(refusal, 0);
    EXPECT_GT(first, refusal);
    EXPECT_GT(caught, first);
    EXPECT_GT(missing, caught);
    // The refused request is logged with the "from" the router gave it.
    EXPECT_TRUE(bench.log->contains(WARN, ", id: 5, method: ping, from: #unknown, to: #zqhub"));
}

TEST_F(RouterDelivery, RegistrationGateLetsOnlyRegisterToTheHubThrough_MadeSafe)
{
    struct GateCase {
        const char* name;
        std::string text;
        bool passes;
    };
    // Only clients.register aimed at exactly "#zqhub" passes, as a request or as a notification.
    // Another instance, broadcast, a missing target or a method differing in case gets 10032. For
    // an unregistered sender, the gate runs before the missing-target check that gives registered
    // alice -32600.
    const std::vector<GateCase> cases = {
        {"register to the hub", RouterBench::request(R"("id":1,"method":"clients.register","target":"#zqhub")"), true},
        {"register notification to the hub", RouterBench::request(R"("method":"clients.register","target":"#zqhub")"),
         true},
        {"register to another target", RouterBench::request(R"("id":2,"method":"clients.register","target":"#bob")"),
         false},
        {"register to broadcast", RouterBench::request(R"("method":"clients.register","target":"broadcast")"), false},
        {"register without target", RouterBench::request(R"("id":3,"method":"clients.register")"), false},
        {"register differing in case", RouterBench::request(R"("id":4,"method":"Clients.register","target":"#zqhub")"),
         false},
        {"notification to an instance", RouterBench::request(R"("method":"m","target":"#bob")"), false},
    };
    // at() throws if no hub target is installed. The unchecked static_pointer_cast relies on
    // bench.addTarget having installed a RecordingTarget under kZQHubTarget.
    auto hubTarget = std::static_pointer_cast<zqtest::RecordingTarget>(bench.hub->getTargets().at(kZQHubTarget));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stranger->texts.clear();
        hubTarget->executed.clear();
        bench.hub->deliver(c.text, stranger);
        EXPECT_TRUE(bob->texts.empty());
        if (c.passes) {
            ASSERT_EQ(hubTarget->executed.size(), 1u);
            // A passing request reaches the hub target with its in-from set to kUnknownFrom. This
            // is how the register handler can tell that the sender has no routing key yet.
            EXPECT_EQ(hubTarget->executed[0]->tryGetInFrom(), kUnknownFrom);
        } else {
            EXPECT_TRUE(hubTarget->executed.empty());
            ASSERT_EQ(stranger->texts.size(), 1u);
            EXPECT_EQ(memberOf(errorOf(stranger->object(0)), kCode), zqJson::Value(10032));
            EXPECT_EQ(memberOf(errorOf(stranger->object(0)), kMessage), zqJson::Value("client not registered"));
        }
    }
}

TEST_F(RouterDelivery, RequestAnsweredAtOnceCarriesItsIdAndLeavesNoQueueEntry)
{
    bench.hub->deliver(RouterBench::request(R"("id":5,"method":"echo","target":"#zqhub","params":{"a":1})"), alice);

    // The expected text is matched byte for byte. Its members are in alphabetical key order with
    // no spaces, so this check also fixes the order the writer emits keys in.
    EXPECT_EQ(alice->texts, std::vector<std::string>{R"({"from":"#zqhub","id":5,"jsonrpc":"2.0","result":{"a":1}})"});
    EXPECT_TRUE(bench.hub->getIncoming().empty());
    // The answer sent straight back to the caller is logged at INFO with the same "response
    // hub->client:" prefix that forwarded answers use.
    EXPECT_TRUE(bench.log->contains(INFO, "response hub->client:     "));
}

TEST_F(RouterDelivery, SenderFromIsAlwaysReplacedByItsRoutingKey)
{
    auto hubTarget = std::static_pointer_cast<zqtest::RecordingTarget>(bench.hub->getTargets().at(kZQHubTarget));
    // Both senders claim "#bob". The executed list shows the claim is dropped: alice gets her
    // routing key "#alice", and unregistered stranger gets "#unknown".
    bench.hub->deliver(RouterBench::request(R"("id":5,"method":"echo","target":"#zqhub","from":"#bob")"), alice);
    bench.hub->deliver(RouterBench::request(R"("id":6,"method":"clients.register","target":"#zqhub","from":"#bob")"),
                       stranger);

    ASSERT_EQ(hubTarget->executed.size(), 2u);
    EXPECT_EQ(hubTarget->executed[0]->tryGetInFrom(), "#alice");
    EXPECT_EQ(hubTarget->executed[1]->tryGetInFrom(), "#unknown");
}

TEST_F(RouterDelivery, ForwardedRequestIsAnsweredUnderTheCallersIdFromTheAnsweringInstance)
{
    // The request reaches bob with "from" replaced by "#alice" and its id replaced by one the hub
    // allocates, at least kFirstId. The router keeps the request twice: in incoming under (alice,
    // 7) to answer the caller, and in outgoing under (bob, hubId) to match bob's response.
    bench.hub->deliver(RouterBench::request(R"("id":7,"method":"m","target":"#bob","from":"#forged")"), alice);

    ASSERT_EQ(bob->texts.size(), 1u);
    const zqJson::Object forwarded = bob->object(0);
    EXPECT_EQ(memberOf(forwarded, kFrom), zqJson::Value("#alice"));
    EXPECT_EQ(memberOf(forwarded, kTarget), zqJson::Value("#bob"));
    const int hubId = memberOf(forwarded, kId).getInt();
    EXPECT_GE(hubId, zqMethodMessage::kFirstId);
    EXPECT_EQ(bench.hub->getIncoming().at(alice).count(7), 1u);
    EXPECT_EQ(bench.hub->getOutgoing().at(bob).count(hubId), 1u);
    EXPECT_TRUE(alice->texts.empty());

    // bob's response also claims a false sender. The router answers alice with "from":"#bob" and
    // her own id 7, and removes both queue entries.
    bench.hub->deliver(R"({"jsonrpc":"2.0","id":)" + std::to_string(hubId) + R"(,"result":5,"from":"#forged"})", bob);

    EXPECT_EQ(alice->texts, std::vector<std::string>{R"({"from":"#bob","id":7,"jsonrpc":"2.0","result":5})"});
    // bob still has only the forwarded request, so nothing about his response is written back to
    // him.
    EXPECT_EQ(bob->texts.size(), 1u);
    EXPECT_TRUE(bench.hub->getIncoming().empty());
    EXPECT_TRUE(bench.hub->getOutgoing().empty());
}

TEST_F(RouterDelivery, TrafficLinesNameTheConnectionIdMethodAndEnds)
{
    // Three deliveries: a request forwarded to bob, bob's error answer without "message", and a
    // request to an unknown target. Together they produce six traffic lines, two per step.
    bench.hub->deliver(RouterBench::request(R"("id":7,"method":"m","target":"#bob")"), alice);
    const int hubId = memberOf(bob->object(0), kId).getInt();
    bench.hub->deliver(R"({"jsonrpc":"2.0","id":)" + std::to_string(hubId) + R"(,"error":{"code":3}})", bob);
    bench.hub->deliver(RouterBench::request(R"("id":8,"method":"m","target":"nowhere")"), alice);

    const std::string hub = std::to_string(hubId);
    // The padding after each prefix differs, and the expected strings must keep it exactly, since
    // find matches the whole text.
    const std::vector<std::string> lines = {
        "request  client->hub:     " + address(alice) + ", id: 7, method: m, from: #alice, to: #bob",
        "request   hub->client:    " + address(bob) + ", id: " + hub + ", method: m, from: #alice, to: #bob",
        // An error without "message" is still shown, with an empty text.
        "response  client->hub:    " + address(bob) + ", id: " + hub + ", code: 3, error: ",
        "response hub->client:     " + address(alice) + ", id: 7, code: 3, error: ",
        "request  client->hub:     " + address(alice) + ", id: 8, method: m, from: #alice, to: nowhere",
        "response hub->client:     " + address(alice) + ", id: 8, code: -32801, error: zqHub::execute: unknown target: nowhere",
    };
    // Starting below every position, each line must be found after the one before, so the six
    // lines must appear in this order.
    int previous = -1;
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        const int position = bench.log->find(INFO, line);
        EXPECT_GT(position, previous);
        previous = position;
    }
}

TEST_F(RouterDelivery, AnswerWithoutFromIsRefusedBeforeAnythingIsSent)
{
    auto careless = bench.addTarget("careless");
    careless->onExecute = [](std::shared_ptr<zqHub>, std::shared_ptr<zqMethodMessage> message) {
        // The target replaces mOut with an answer lacking "from". The router checks this before
        // writing, so alice gets only the -32600 refusal from "#zqhub", under id 4.
        message->mOut = zqJson::read(R"({"jsonrpc":"2.0","id":4,"result":1})");
        return message;
    };
    bench.hub->deliver(RouterBench::request(R"("id":4,"method":"m","target":"careless")"), alice);

    EXPECT_EQ(alice->texts, std::vector<std::string>{
                                R"({"error":{"code":-32600,"message":"\"from\" property not found"},"from":"#zqhub","id":4,"jsonrpc":"2.0"})"});
    // The refused answer still takes id 4 out of the incoming queue; otherwise a later request
    // under id 4 would be refused as a duplicate.
    EXPECT_TRUE(bench.hub->getIncoming().empty());
}

TEST_F(RouterDelivery, ForwardedErrorsReachTheCallerUnchanged_MendedForErrorsWithoutMessage)
{
    struct Case {
        const char* name;
        std::string error;
    };
    // Each error object must reach alice exactly as bob sent it. Nothing is added to an error
    // without "message", extra members such as "data" are kept, and a code of 18446744073709551615
    // is passed on as parsed rather than narrowed.
    const std::vector<Case> cases = {
        {"full error", R"({"code":1,"message":"no"})"},
        {"error without message", R"({"code":3})"},
        {"error with extra members", R"({"code":4,"data":[1],"message":"x"})"},
        {"code above the signed 64-bit range", R"({"code":18446744073709551615,"message":"x"})"},
    };
    // Ids start at 21 and rise once per row, so no row reuses an id that an earlier row might
    // still have waiting.
    int callerId = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alice->texts.clear();
        bob->texts.clear();
        ++callerId;
        bench.hub->deliver(RouterBench::request(R"("id":)" + std::to_string(callerId) + R"(,"method":"m","target":"#bob")"),
                           alice);
        ASSERT_EQ(bob->texts.size(), 1u);
        const std::string hubId = std::to_string(memberOf(bob->object(0), kId).getInt());
        // The response is matched by the hub id bob saw, not by alice's id; this works because the
        // router rewrote the id on the way out.
        bench.hub->deliver(R"({"jsonrpc":"2.0","id":)" + hubId + R"(,"error":)" + c.error + "}", bob);

        ASSERT_EQ(alice->texts.size(), 1u);
        const zqJson::Object answer = alice->object(0);
        // The whole error object is compared against a fresh parse of the same text, so any member
        // added, dropped or changed fails the row.
        EXPECT_EQ(memberOf(answer, kError), zqJson::read(c.error));
        EXPECT_EQ(memberOf(answer, kId), zqJson::Value(callerId));
        EXPECT_EQ(memberOf(answer, kFrom), zqJson::Value("#bob"));
        EXPECT_EQ(bob->texts.size(), 1u);
    }
    EXPECT_TRUE(bench.hub->getIncoming().empty());
    EXPECT_TRUE(bench.hub->getOutgoing().empty());
}

TEST_F(RouterDelivery, SecondRequestUnderAPendingIdIsRefusedToItsSender_MadeSafe)
{
    // Both requests use id 7 while the first is still waiting. The second is refused with -32600
    // under id 7 and never reaches bob, and the incoming entry still holds the first.
    bench.hub->deliver(RouterBench::request(R"("id":7,"method":"first","target":"#bob")"), alice);
    bench.hub->deliver(RouterBench::request(R"("id":7,"method":"second","target":"#bob")"), alice);

    // Refused at once, under its own id, before anyone else saw it.
    ASSERT_EQ(alice->texts.size(), 1u);
    EXPECT_EQ(memberOf(alice->object(0), kId), zqJson::Value(7));
    EXPECT_EQ(memberOf(errorOf(alice->object(0)), kCode), zqJson::Value(-32600));
    ASSERT_EQ(bob->texts.size(), 1u);
    EXPECT_EQ(memberOf(bob->object(0), kMethod), zqJson::Value("first"));
    EXPECT_EQ(bench.hub->getIncoming().at(alice).count(7), 1u);

    // The first request's answer still reaches the caller, and bob is not blamed.
    const std::string hubId = std::to_string(memberOf(bob->object(0), kId).getInt());
    // bob's answer to the first request is matched through outgoing and reaches alice as her
    // second text. bob gets nothing back, so the earlier duplicate did not count against him.
    bench.hub->deliver(R"({"jsonrpc":"2.0","id":)" + hubId + R"(,"result":"first answer"})", bob);
    ASSERT_EQ(alice->texts.size(), 2u);
    EXPECT_EQ(alice->texts[1], R"({"from":"#bob","id":7,"jsonrpc":"2.0","result":"first answer"})");
    EXPECT_EQ(bob->texts.size(), 1u);
    EXPECT_TRUE(bench.hub->getIncoming().empty());
}

TEST_F(RouterDelivery, AnsweringClientIsNotBlamedForFailuresOnTheCallersSide_MadeSafe)
{
    // A hub-made request that was never queued as incoming, and a caller
    // whose connection refuses the answer.
    auto hubMade = zqMethodMessage::create(std::make_shared<zqHubEmptyParticipant>());
    // The request comes from "#zqhub" with an empty participant and is run through execute, not
    // deliver, so it goes out to bob without any incoming entry for a caller.
    hubMade->mIn = zqJson::read(RouterBench::request(R"("id":5,"from":"#zqhub","method":"m","target":"#bob")"));
    bench.hub->execute(hubMade);
    bench.hub->deliver(RouterBench::request(R"("id":6,"method":"m","target":"#bob")"), alice);
    ASSERT_EQ(bob->texts.size(), 2u);
    // From here alice's connection refuses every send, so the answer to her request (id 6) fails
    // on the caller's side.
    alice->failSend = true;

    // bob answers both forwarded requests by the hub ids he saw, in the order they reached him.
    for (size_t i = 0; i < 2; ++i) {
        const std::string hubId = std::to_string(memberOf(bob->object(i), kId).getInt());
        bench.hub->deliver(R"({"jsonrpc":"2.0","id":)" + hubId + R"(,"result":1})", bob);
    }

    // bob gets no error text for either answer. The hub-made request receives result 1, the failed
    // write to alice is logged at ERROR, and both queues end empty.
    EXPECT_EQ(bob->texts.size(), 2u);
    EXPECT_EQ(hubMade->getOutResult(), zqJson::Value(1));
    EXPECT_TRUE(bench.log->contains(ERROR, "zqHub::responseFromClient: answer to the caller failed"));
    EXPECT_TRUE(bench.hub->getIncoming().empty());
    EXPECT_TRUE(bench.hub->getOutgoing().empty());
}

TEST_F(RouterDelivery, RefusedRequestDoesNotTakeThePendingEntryOfItsId_MadeSafe)
{
    bench.hub->deliver(RouterBench::request(R"("id":7,"method":"m","target":"#bob")"), alice);
    // Refused for other reasons, under the same id.
    bench.hub->deliver(RouterBench::request(R"("id":7,"method":"m")"), alice);
    bench.hub->deliver(RouterBench::request(R"("id":7,"method":"m","target":"nowhere")"), alice);
    EXPECT_EQ(alice->texts.size(), 2u);
    EXPECT_EQ(bench.hub->getIncoming().at(alice).count(7), 1u);

    const std::string hubId = std::to_string(memberOf(bob->object(0), kId).getInt());
    // The answer to the first request arrives as alice's third text, after her two refusals,
    // carrying bob's result 1.
    bench.hub->deliver(R"({"jsonrpc":"2.0","id":)" + hubId + R"(,"result":1})", bob);
    ASSERT_EQ(alice->texts.size(), 3u);
    EXPECT_EQ(memberOf(alice->object(2), kResult), zqJson::Value(1));
    EXPECT_EQ(bob->texts.size(), 1u);
}

TEST_F(RouterDelivery, AnswerToTheHubsOwnRequestIsNotEchoedToTheAnsweringClient_Mended)
{
    // The hub's own request to bob is queued in outgoing under its id and sent. It has no caller,
    // so no incoming entry is made.
    auto request = zqMethodMessage::createRequest(kZQHubFrom, "selfTest", "#bob", zqJson::Object(), bob);
    bench.hub->requestToClient(request);
    ASSERT_EQ(bob->texts.size(), 1u);
    EXPECT_EQ(bench.hub->getOutgoing().at(bob).count(request->getId()), 1u);

    // The answer is stored into the request itself: result true and out-from "#bob". Nothing is
    // written back to bob, and the outgoing entry is removed.
    bench.hub->deliver(R"({"jsonrpc":"2.0","id":)" + std::to_string(request->getId()) + R"(,"result":true})", bob);

    EXPECT_EQ(bob->texts.size(), 1u);
    EXPECT_TRUE(bench.hub->getOutgoing().empty());
    EXPECT_TRUE(request->isOutResultTrue());
    EXPECT_EQ(request->tryGetOutFrom(), "#bob");
}

TEST_F(RouterDelivery, ContinuationOfTheHubsOwnRequestDecidesWhatIsSent)
{
    auto request = zqMethodMessage::createRequest(kZQHubFrom, "selfTest", "#bob", zqJson::Object(), bob);
    int runs = 0;
    // runs is captured by reference and checked before the test returns. Returning a null message
    // tells the router there is nothing to send, so bob gets nothing more.
    request->mContinuation = [&runs](const std::shared_ptr<zqHub>&, const std::shared_ptr<zqMethodMessage>&) {
        ++runs;
        return std::shared_ptr<zqMethodMessage>();
    };
    bench.hub->requestToClient(request);
    bench.hub->deliver(R"({"jsonrpc":"2.0","id":)" + std::to_string(request->getId()) + R"(,"result":1})", bob);

    EXPECT_EQ(runs, 1);
    EXPECT_EQ(bob->texts.size(), 1u);
    EXPECT_TRUE(bench.hub->getOutgoing().empty());
}

TEST_F(RouterDelivery, ContinuationFailureIsAnsweredToTheConnectionThatAnswered)
{
    auto request = zqMethodMessage::createRequest(kZQHubFrom, "selfTest", "#bob", zqJson::Object(), bob);
    request->mContinuation = [](const std::shared_ptr<zqHub>&,
                                const std::shared_ptr<zqMethodMessage>&) -> std::shared_ptr<zqMethodMessage> {
        // The exception from the continuation is answered to bob, whose response triggered it, as
        // "error:continuation failed". The outgoing entry is still removed.
        throw std::runtime_error("continuation failed");
    };
    bench.hub->requestToClient(request);
    bench.hub->deliver(R"({"jsonrpc":"2.0","id":)" + std::to_string(request->getId()) + R"(,"result":1})", bob);

    ASSERT_EQ(bob->texts.size(), 2u);
    EXPECT_EQ(memberOf(errorOf(bob->object(1)), kMessage), zqJson::Value("error:continuation failed"));
    EXPECT_TRUE(bench.hub->getOutgoing().empty());
}

TEST_F(RouterDelivery, NotificationToAnInstanceIsPassedOnAndNotAnswered)
{
    // A text without "id" is passed on to bob with "from" set to "#alice" and params unchanged. No
    // answer is expected, so nothing goes to alice and nothing waits in outgoing.
    bench.hub->deliver(RouterBench::request(R"("method":"hello","target":"#bob","params":[1,"x"])"), alice);

    EXPECT_TRUE(alice->texts.empty());
    ASSERT_EQ(bob->texts.size(), 1u);
    EXPECT_EQ(bob->texts[0], R"({"from":"#alice","jsonrpc":"2.0","method":"hello","params":[1,"x"],"target":"#bob"})");
    EXPECT_TRUE(bench.hub->getOutgoing().empty());
}

// What waited to be answered to a caller that left was kept until the
// answer came, and the answer was then sent to the departed connection.
TEST_F(RouterDelivery, CallerThatLeftIsAnsweredNothingAndItsQueueIsEmptiedAtOnce_Mended)
{
    bench.hub->deliver(RouterBench::request(R"("id":3,"method":"m","target":"#bob")"), alice);
    // Leaving takes alice's waiting entry out of incoming at once. bob's outgoing entry stays
    // until he answers.
    bench.hub->leave(alice);
    EXPECT_TRUE(bench.hub->getIncoming().empty());
    const std::string hubId = std::to_string(memberOf(bob->object(0), kId).getInt());
    // The answer finds its outgoing entry, but the caller is gone. Nothing is written to alice,
    // bob is not sent an error, and the outgoing entry is removed.
    bench.hub->deliver(R"({"jsonrpc":"2.0","id":)" + hubId + R"(,"result":1})", bob);

    EXPECT_EQ(alice->texts.size(), 0u);
    EXPECT_EQ(bob->texts.size(), 1u);
    EXPECT_TRUE(bench.hub->getOutgoing().empty());
}

TEST_F(RouterDelivery, LeavingConnectionFailsEveryRequestWaitingForItWithConnectionLost)
{
    // alice and carol both use id 1. Incoming is keyed per connection, so these do not collide.
    // carol's notification reaches bob but leaves nothing waiting.
    auto carol = bench.connectInstance("carol");
    bench.hub->deliver(RouterBench::request(R"("id":1,"method":"m","target":"#bob")"), alice);
    bench.hub->deliver(RouterBench::request(R"("id":2,"method":"m","target":"#bob")"), alice);
    bench.hub->deliver(RouterBench::request(R"("id":1,"method":"m","target":"#bob")"), carol);
    bench.hub->deliver(RouterBench::request(R"("method":"note","target":"#bob")"), carol);
    ASSERT_EQ(bob->texts.size(), 4u);
    // Only what leave does is recorded in the journal from here on.
    bench.journal.clear();

    bench.hub->leave(bob);

    // Each request waiting on bob is failed with -32802 from "#zqhub" under its caller's own id.
    // alice's two answers may come in either order, so their ids are compared as a set. carol's
    // notification had nothing waiting and gets no answer.
    ASSERT_EQ(alice->texts.size(), 2u);
    std::set<int> aliceIds;
    for (size_t i = 0; i < 2; ++i) {
        const zqJson::Object answer = alice->object(i);
        aliceIds.insert(memberOf(answer, kId).getInt());
        EXPECT_EQ(memberOf(answer, kFrom), zqJson::Value(kZQHubFrom));
        EXPECT_EQ(memberOf(answer, kError), zqJson::read(R"({"code":-32802,"message":"connection to client lost"})"));
    }
    EXPECT_EQ(aliceIds, (std::set<int>{1, 2}));
    ASSERT_EQ(carol->texts.size(), 1u);
    EXPECT_EQ(memberOf(carol->object(0), kId), zqJson::Value(1));
    EXPECT_EQ(bob->texts.size(), 4u);
    EXPECT_TRUE(bench.hub->getOutgoing().empty());
    EXPECT_TRUE(bench.hub->getIncoming().empty());
    // Every target heard of the departure before the callers were answered.
    ASSERT_FALSE(bench.journal.empty());
    // The first journal entry must be a participantLeft notice, so targets hear of the departure
    // before any caller is answered.
    EXPECT_NE(bench.journal.front().find(":participantLeft"), std::string::npos);
    EXPECT_TRUE(bench.log->contains(INFO, "code: -32802, error: connection to client lost"));
}

TEST_F(RouterDelivery, FailuresWhileALeavingConnectionIsForgottenEndNothing_MadeSafe)
{
    // A target that fails on the departure, and a continuation that fails
    // while its request is failed: the other waiting request is still failed.
    auto grumpy = bench.addTarget("grumpy");
    // This target throws whenever it is told a connection left. leave must log the failure and go
    // on to fail the waiting requests.
    grumpy->onNotice = [](std::shared_ptr<zqHub>) { throw std::runtime_error("grumpy"); };
    auto broken = zqMethodMessage::createRequest(kZQHubFrom, "selfTest", "#bob", zqJson::Object(), bob);
    broken->mContinuation = [](const std::shared_ptr<zqHub>&,
                               const std::shared_ptr<zqMethodMessage>&) -> std::shared_ptr<zqMethodMessage> {
        throw std::runtime_error("continuation failed");
    };
    // Two requests wait on bob: the hub's own request, whose continuation throws, and alice's
    // request.
    bench.hub->requestToClient(broken);
    bench.hub->deliver(RouterBench::request(R"("id":1,"method":"m","target":"#bob")"), alice);

    // Neither failure may escape leave. alice is still answered -32802, outgoing ends empty, and
    // both failures appear at ERROR level.
    EXPECT_NO_THROW(bench.hub->leave(bob));

    ASSERT_EQ(alice->texts.size(), 1u);
    EXPECT_EQ(memberOf(errorOf(alice->object(0)), kCode), zqJson::Value(-32802));
    EXPECT_TRUE(bench.hub->getOutgoing().empty());
    EXPECT_TRUE(bench.log->contains(ERROR, "zqHub::leave: participantLeft failed, e: grumpy"));
    EXPECT_TRUE(bench.log->contains(ERROR, "continuation failed"));
}

TEST_F(RouterDelivery, NoTextEndsTheEventLoopEvenWhenAnsweringFails_MadeSafe)
{
    auto weird = bench.addTarget("weird");
    weird->onExecute = [](std::shared_ptr<zqHub>, std::shared_ptr<zqMethodMessage>) -> std::shared_ptr<zqMethodMessage> {
        // The target throws an int, which is no std::exception. deliver must still catch it rather
        // than let it leave the event loop.
        throw 42;
    };
    // Every answer to alice now fails to send. The texts cover a parse error, a non-object, a
    // request answered at once, an unknown target, a response nobody waits for, and a target
    // throwing an int.
    alice->failSend = true;
    const std::vector<std::string> texts = {
        "",
        "[1]",
        RouterBench::request(R"("id":1,"method":"echo","target":"#zqhub")"),
        RouterBench::request(R"("id":2,"method":"m","target":"nowhere")"),
        RouterBench::request(R"("id":3,"result":1)"),
        RouterBench::request(R"("id":4,"method":"m","target":"weird")"),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_NO_THROW(bench.hub->deliver(text, alice));
    }
    // When writing an error answer fails, the failure is logged at ERROR level and deliver still
    // returns normally.
    EXPECT_TRUE(bench.log->contains(ERROR, "zqHub::deliver: error response failed, e: connection refuses to send"));
    // The request whose answer could not be written is not left waiting.
    EXPECT_TRUE(bench.hub->getIncoming().empty());

    alice->failSend = false;
    // Once sends work again, a new request is answered. Exactly one recorded text shows that the
    // refused sends left nothing in alice's texts.
    bench.hub->deliver(RouterBench::request(R"("id":5,"method":"echo","target":"#zqhub")"), alice);
    EXPECT_EQ(alice->texts.size(), 1u);
}

TEST_F(RouterDelivery, ExecuteLeavesTheAnswerInTheMessageAndSendsNothing)
{
    struct Case {
        const char* name;
        std::string in;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown target", RouterBench::request(R"("id":1,"method":"m","target":"nowhere")"), -32801,
         "zqHub::execute: unknown target: nowhere"},
        {"no target", RouterBench::request(R"("id":1,"method":"m")"), -32600, "\"target\" property not found"},
        {"hub exception", RouterBench::request(R"("id":1,"method":"m","target":"thrower")"), 10031,
         "Invalid client token"},
        {"library exception", RouterBench::request(R"("id":1,"method":"m","target":"failer")"), -32603, "error:boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sender is a new participant the hub has never seen. The empty-texts check shows
        // execute only writes the answer into the message and leaves sending to its caller.
        auto sender = std::make_shared<zqtest::RecordingParticipant>();
        auto message = zqMethodMessage::create(sender);
        message->mIn = zqJson::read(c.in);
        // execute returns the very message it was given, with the error code and message set on it
        // as the table gives them.
        const auto answer = bench.hub->execute(message);
        ASSERT_EQ(answer, message);
        EXPECT_EQ(message->getOutErrorCode(), c.code);
        EXPECT_EQ(message->getOutErrorMessage(), c.message);
        EXPECT_TRUE(sender->texts.empty());
    }
    // These lines show execute's catch blocks: a hub exception, such as the unknown-target one, is
    // logged at WARN under the zqHubException catch, and a library exception under the
    // std::exception catch.
    EXPECT_TRUE(bench.log->contains(WARN, "zqHub::execute: unknown target: nowhere"));
    EXPECT_TRUE(bench.log->contains(WARN, "zqHub::execute catch (zqHubException &e), e: zqHub::execute: unknown target"));
    EXPECT_TRUE(bench.log->contains(WARN, "zqHub::execute catch (std::exception &e), e: boom"));
}

TEST_F(RouterDelivery, MessagesThatCannotGoOutSendNothing)
{
    auto empty = std::make_shared<zqHubEmptyParticipant>();
    // To an empty participant: dropped without error.
    auto toEmpty = zqMethodMessage::createRequest(kZQHubFrom, "m", "#x", zqJson::Object(), empty);
    // Sending to an empty participant is dropped without error. The removal on the next line would
    // throw if nothing were queued, as the missing-entry check below shows with true, so toEmpty
    // was still queued in outgoing.
    EXPECT_NO_THROW(bench.hub->requestToClient(toEmpty));
    bench.hub->removeFromOutgoing(empty, toEmpty->getId(), true);

    // No participant, or nothing to send: one INFO line each.
    auto nobody = zqMethodMessage::create(std::shared_ptr<zqHubParticipant>());
    // With no participant there is nowhere to send. requestToClient logs an INFO line beginning
    // "request   hub->client: no request" and returns.
    nobody->mIn = zqJson::read(RouterBench::request(R"("from":"#zqhub","method":"m","target":"#bob")"));
    bench.hub->requestToClient(nobody);
    EXPECT_TRUE(bench.log->contains(INFO, "request   hub->client: no request (mAnswer = "));
    // A new message with nothing to send is logged at INFO as "no response" along with its state;
    // passing a null message must also return without throwing.
    bench.hub->respondToClient(zqMethodMessage::create(bob), true);
    EXPECT_TRUE(bench.log->contains(INFO, "response hub->client: no response (mAnswer = "));
    EXPECT_TRUE(bench.log->contains(INFO, ", mOut = 1)"));
    bench.hub->respondToClient(std::shared_ptr<zqMethodMessage>(), true);

    // A request without "from" is refused before it is queued or sent.
    auto fromless = zqMethodMessage::create(bob);
    fromless->mIn = zqJson::read(RouterBench::request(R"("id":3,"method":"m","target":"#bob")"));
    // ADD_FAILURE marks the test failed if no exception is thrown. The catch checks code -32600
    // and the missing-"from" reason, and afterwards nothing was sent to bob or queued.
    try {
        bench.hub->requestToClient(fromless);
        ADD_FAILURE() << "no exception";
    } catch (const zqHubException& e) {
        EXPECT_EQ(e.code, -32600);
        EXPECT_EQ(e.reason, "\"from\" property not found");
    }
    EXPECT_TRUE(bob->texts.empty());
    EXPECT_TRUE(bench.hub->getOutgoing().empty());
}

TEST_F(RouterDelivery, QueuesKeepTheFirstMessageUnderAnIdAndForgetEmptyConnections)
{
    auto first = zqMethodMessage::create(bob);
    first->mIn = zqJson::read(RouterBench::request(R"("id":9,"method":"m","target":"#bob")"));
    auto second = zqMethodMessage::create(bob);
    second->mIn = first->mIn;
    // Both messages carry id 9 for bob. The second add leaves the entry holding the first, so the
    // first message under an id wins.
    bench.hub->addToIncoming(first);
    bench.hub->addToIncoming(second);
    EXPECT_EQ(bench.hub->getIncoming().at(bob).at(9), first);

    // Removing the last entry also removes bob's per-connection map, so incoming is empty rather
    // than holding an empty map.
    EXPECT_EQ(bench.hub->removeFromIncoming(bob, 9, true), first);
    EXPECT_TRUE(bench.hub->getIncoming().empty());
    // With false, a missing entry gives nullptr. With true, as in the outgoing removal below, it
    // throws zqHubInvalidRequestException. Both cases log an ERROR line naming the queue and the
    // id.
    EXPECT_EQ(bench.hub->removeFromIncoming(bob, 9, false), nullptr);
    EXPECT_TRUE(bench.log->contains(ERROR, "zqHub::removeQueue name: Incoming connection not found, Id:9"));
    EXPECT_THROW(bench.hub->removeFromOutgoing(bob, 9, true), zqHubInvalidRequestException);
    EXPECT_TRUE(bench.log->contains(ERROR, "zqHub::removeQueue name: Outgoing Request not found, Id:9"));

    // A message without an integer id is refused and leaves no empty entry.
    auto idless = zqMethodMessage::create(alice);
    idless->mIn = zqJson::read(RouterBench::request(R"("method":"m","target":"#bob")"));
    // A message without an integer id cannot be keyed. addToOutgoing throws and leaves no empty
    // entry for alice behind.
    EXPECT_THROW(bench.hub->addToOutgoing(idless), zqHubException);
    EXPECT_TRUE(bench.hub->getOutgoing().empty());
}

} // namespace
