// The hub's own target "#zqhub": method objects, their handlers and the
// notices it passes on to them.

#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "hub/zqTargetZQHub.h"
#include "support/RouterTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using zqtest::RecordingMethod;
using zqtest::RouterBench;
using zqtest::errorOf;
using zqtest::memberOf;

namespace {

// Shorthands for the log levels passed to bench.log->contains.
const int WARN = logging::LEVEL_WARN;
const int ERROR = logging::LEVEL_ERROR;

// Builds a handler that sets a string result on the message and returns it; when calls is non-null
// it also counts invocations, so a test can check whether the handler ran.
zqMethodHandler answerWith(const std::string& result, int* calls = nullptr)
{
    return [result, calls](const std::shared_ptr<zqHub>&, const std::shared_ptr<zqMethodMessage>& message) {
        if (calls)
            ++*calls;
        message->setOutResult(zqJson::Value(result));
        return message;
    };
}

// The fixture registers three method objects on the "#zqhub" target in the order m1, m2, m3. m1
// handles "ping", m2 has no handlers, and m3 handles "clients.register" and has an empty "blank"
// handler. The target is registered with the hub only after that. Journal and log are cleared
// last, so each test sees only what it causes.
class HubTarget : public ::testing::Test {
protected:
    void SetUp() override
    {
        hubTarget = zqTargetZQHub::create();
        first = RecordingMethod::create("m1", &bench.journal);
        first->table["ping"] = answerWith("pong", &pings);
        empty = RecordingMethod::create("m2", &bench.journal);
        last = RecordingMethod::create("m3", &bench.journal);
        last->table["clients.register"] = answerWith("registered");
        // An empty std::function: the method name is listed, but the hub answers it as unknown,
        // with the "execute2" message checked below.
        last->table["blank"] = zqMethodHandler();
        hubTarget->registerMethod(first);
        hubTarget->registerMethod(empty);
        hubTarget->registerMethod(last);
        bench.hub->registerTarget(hubTarget);
        alice = bench.connectInstance("alice");
        bench.journal.clear();
        bench.log->clear();
    }

    // Journal entries have the form "name:notice". Only entries starting with "m" are kept, and
    // the names of those matching the notice are returned in journal order; for example
    // "m2:blockersChanged 1" gives "m2". Entries of objects named otherwise, such as "dup", are
    // ignored.
    std::vector<std::string> methodsTold(const std::string& notice)
    {
        std::vector<std::string> order;
        for (const auto& entry : bench.journal) {
            const auto colon = entry.find(':');
            if (entry.compare(0, 1, "m") == 0 && entry.substr(colon + 1) == notice)
                order.push_back(entry.substr(0, colon));
        }
        return order;
    }

    RouterBench bench;
    std::shared_ptr<zqTargetZQHub> hubTarget;
    std::shared_ptr<RecordingMethod> first;
    std::shared_ptr<RecordingMethod> empty;
    std::shared_ptr<RecordingMethod> last;
    std::shared_ptr<zqtest::RecordingParticipant> alice;
    int pings = 0;
};

TEST_F(HubTarget, IsNamedHashZqhubAndZqhub)
{
    EXPECT_EQ(hubTarget->getTargetName(), "#zqhub");
    EXPECT_EQ(hubTarget->getName(), "zqhub");
}

TEST_F(HubTarget, RequestRunsTheHandlerOfItsMethod)
{
    // The answer carries the request's id 3 and "from":"#zqhub", with keys in sorted order.
    bench.hub->deliver(RouterBench::request(R"("id":3,"method":"ping","target":"#zqhub")"), alice);
    EXPECT_EQ(alice->texts, std::vector<std::string>{R"({"from":"#zqhub","id":3,"jsonrpc":"2.0","result":"pong"})"});
}

TEST_F(HubTarget, UnknownOrEmptyMethodIsAnsweredWithMethodNotFound)
{
    struct Case {
        std::string method;
        std::string message;
    };
    // Method names are case-sensitive ("PING" is unknown). A listed name with an empty handler
    // fails with a different message prefix.
    const std::vector<Case> cases = {
        {"nope", "zqHub::execute: unknown method: nope"},
        {"PING", "zqHub::execute: unknown method: PING"},
        {"blank", "zqHub::execute2: unknown method: blank"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        alice->texts.clear();
        bench.hub->deliver(RouterBench::request(R"("id":4,"method":")" + c.method + R"(","target":"#zqhub")"), alice);
        ASSERT_EQ(alice->texts.size(), 1u);
        EXPECT_EQ(memberOf(alice->object(0), kId), zqJson::Value(4));
        EXPECT_EQ(memberOf(errorOf(alice->object(0)), kCode), zqJson::Value(-32601));
        EXPECT_EQ(memberOf(errorOf(alice->object(0)), kMessage), zqJson::Value(c.message));
        // Each refusal is also logged at error level with the same text it sends.
        EXPECT_TRUE(bench.log->contains(ERROR, c.message));
    }
}

TEST_F(HubTarget, MessageWithoutMethodFailsWithTheMessagesError)
{
    // execute is called directly, skipping deliver, with a message whose input lacks "method". The
    // error is then set on the message itself: -32600 with the property text.
    auto message = zqMethodMessage::create(alice);
    message->mIn = zqJson::read(R"({"jsonrpc":"2.0","id":1,"target":"#zqhub"})");
    bench.hub->execute(message);
    EXPECT_EQ(message->getOutErrorCode(), -32600);
    EXPECT_EQ(message->getOutErrorMessage(), "\"method\" property not found");
}

TEST_F(HubTarget, NotificationRunsTheHandlerAndIsNeverAnswered_Mended)
{
    // A client that notifies a method expects no answer (JSON-RPC and the
    // hub's own client library rely on it), even when the handler cannot set
    // a result for want of an id, or fails.
    auto failing = RecordingMethod::create("m4", nullptr);
    // A handler that always throws, to show that a failing notification still sends nothing back.
    int failures = 0;
    failing->table["fail"] = [&failures](const std::shared_ptr<zqHub>&,
                                         const std::shared_ptr<zqMethodMessage>&) -> std::shared_ptr<zqMethodMessage> {
        ++failures;
        throw zqHubPropertyException("\"x\" property not found");
    };
    hubTarget->registerMethod(failing);

    // Neither line has an id, so both are notifications. The ping handler runs but can set no
    // result, which produces the warning checked below.
    bench.hub->deliver(RouterBench::request(R"("method":"ping","target":"#zqhub")"), alice);
    bench.hub->deliver(RouterBench::request(R"("method":"fail","target":"#zqhub")"), alice);

    EXPECT_EQ(pings, 1);
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(alice->texts.empty());
    EXPECT_TRUE(bench.log->contains(WARN, "zqHub::execute: notification ping not answered"));

    // An unknown method is still answered, as it was never a method of the hub.
    bench.hub->deliver(RouterBench::request(R"("method":"nope","target":"#zqhub")"), alice);
    ASSERT_EQ(alice->texts.size(), 1u);
    EXPECT_EQ(memberOf(errorOf(alice->object(0)), kCode), zqJson::Value(-32601));
}

TEST_F(HubTarget, RegistrationGateLetsTheRegisterRequestReachItsHandler)
{
    // stranger is connected but not registered as an instance, yet its "clients.register" request
    // passes the registration gate and gets the handler's answer.
    auto stranger = bench.connect();
    bench.hub->deliver(RouterBench::request(R"("id":1,"method":"clients.register","target":"#zqhub")"), stranger);
    EXPECT_EQ(stranger->texts,
              std::vector<std::string>{R"({"from":"#zqhub","id":1,"jsonrpc":"2.0","result":"registered"})"});
}

TEST_F(HubTarget, MethodNameTakenRefusesTheWholeObject)
{
    // The "dup" object has "ping", which m1 already holds, and "fresh", which is free. The whole
    // object is refused, so "fresh" stays unknown.
    auto second = RecordingMethod::create("dup", &bench.journal);
    int secondPings = 0;
    second->table["ping"] = answerWith("other pong", &secondPings);
    second->table["fresh"] = answerWith("fresh");
    try {
        hubTarget->registerMethod(second);
        ADD_FAILURE() << "no exception";
    } catch (const zqHubInternalErrorException& e) {
        EXPECT_EQ(e.code, -32603);
        EXPECT_EQ(e.reason, "zqHub::registerMethod: can't register method: ping");
    }
    EXPECT_TRUE(bench.log->contains(ERROR, "zqHub::registerMethod: can't register method: ping"));

    bench.hub->deliver(RouterBench::request(R"("id":1,"method":"ping","target":"#zqhub")"), alice);
    bench.hub->deliver(RouterBench::request(R"("id":2,"method":"fresh","target":"#zqhub")"), alice);
    EXPECT_EQ(memberOf(alice->object(0), kResult), zqJson::Value("pong"));
    EXPECT_EQ(memberOf(errorOf(alice->object(1)), kCode), zqJson::Value(-32601));
    EXPECT_EQ(secondPings, 0);

    // addBlocker sends a notice to every registered method object. No journal entry from "dup"
    // shows it was never added to the list.
    bench.hub->addBlocker();
    for (const auto& entry : bench.journal)
        EXPECT_NE(entry.rfind("dup:", 0), 0u) << entry;
}

TEST_F(HubTarget, EveryNoticeReachesEveryMethodObjectInRegistrationOrder)
{
    struct Case {
        const char* notice;
        std::function<void()> cause;
    };
    // The cases run in order and share bob: it connects, joins as target "#bob", leaves that
    // target, then disconnects. Each step relies on the one before.
    std::shared_ptr<zqtest::RecordingParticipant> bob;
    const std::vector<Case> cases = {
        {"participantJoined", [&] { bob = bench.connect(); }},
        {"join #bob", [&] { bench.hub->registerTarget(std::make_shared<zqtest::ForwardingInstance>("bob", bob)); }},
        {"leave #bob 1", [&] { bench.hub->unregisterTarget("#bob", 1); }},
        {"participantLeft", [&] { bench.hub->leave(bob); }},
        {"blockersChanged 1", [&] { bench.hub->addBlocker(); }},
        {"shutdown orderly", [&] { bench.hub->shutdown(false, 0); }},
        {"shutdown force", [&] { bench.hub->shutdownForce(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notice);
        bench.journal.clear();
        c.cause();
        EXPECT_EQ(methodsTold(c.notice), (std::vector<std::string>{"m1", "m2", "m3"}));
    }
}

TEST_F(HubTarget, FirstFailingMethodObjectEndsTheFanOut)
{
    // m2 throws on the first blockersChanged notice. The exception comes out of addBlocker, and m3
    // is never told.
    empty->onNotice = [](const std::string& notice) {
        if (notice == "blockersChanged 1")
            throw std::runtime_error("watchdog failed");
    };
    EXPECT_THROW(bench.hub->addBlocker(), std::runtime_error);
    EXPECT_EQ(methodsTold("blockersChanged 1"), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(HubTarget, MethodObjectRegisteredDuringANoticeHearsOnlyLaterNotices_MadeSafe)
{
    std::shared_ptr<RecordingMethod> late;
    // On the first "blockersChanged 1" only, m1 registers 64 fillers and then m9. The late pointer
    // stops this from repeating on later notices. Fillers have no journal, so only m9 can show up.
    first->onNotice = [&](const std::string& notice) {
        if (notice != "blockersChanged 1" || late)
            return;
        late = RecordingMethod::create("m9", &bench.journal);
        // Enough objects to make the list move in memory.
        for (int i = 0; i < 64; ++i)
            hubTarget->registerMethod(RecordingMethod::create("filler", nullptr));
        hubTarget->registerMethod(late);
    };
    bench.hub->addBlocker();
    // The fan-out in progress works on the list as it was when the notice began, so m9 is missing
    // here and present for the next notice.
    EXPECT_EQ(methodsTold("blockersChanged 1"), (std::vector<std::string>{"m1", "m2", "m3"}));

    bench.hub->addBlocker();
    EXPECT_EQ(methodsTold("blockersChanged 2"), (std::vector<std::string>{"m1", "m2", "m3", "m9"}));
}

TEST_F(HubTarget, ParticipantLeftReachesTheRegistryLastSoItForgetsTheConnectionAfterTheOthers)
{
    // The registry, registered last, unregisters the departing instance; the
    // objects before it have dropped the connection's entries by then.
    auto registry = RecordingMethod::create("m4", &bench.journal);
    // m4 is registered after m1 to m3, so it hears participantLeft last. Its unregisterTarget
    // starts the "leave #alice 1" fan-out only after all four have logged participantLeft, which
    // gives the order expected below.
    registry->onNotice = [&](const std::string& notice) {
        if (notice == "participantLeft")
            bench.hub->unregisterTarget("#alice", 1);
    };
    hubTarget->registerMethod(registry);
    bench.journal.clear();

    bench.hub->leave(alice);

    const std::vector<std::string> expected = {"m1:participantLeft", "m2:participantLeft", "m3:participantLeft",
                                               "m4:participantLeft", "m1:leave #alice 1", "m2:leave #alice 1",
                                               "m3:leave #alice 1", "m4:leave #alice 1"};
    std::vector<std::string> methodEntries;
    // Keeps only method-object entries, dropping whatever else the bench journals.
    for (const auto& entry : bench.journal) {
        if (entry.compare(0, 1, "m") == 0)
            methodEntries.push_back(entry);
    }
    EXPECT_EQ(methodEntries, expected);
}

} // namespace
