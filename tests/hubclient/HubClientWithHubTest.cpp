// The client library against a real hub on a loopback port: the hub runs on
// its harness thread; the library clients share one loop on the test's thread.

#include "hub/zqMethodClients.h"
#include "hubclient/HubClientTestSupport.h"
#include "hubclient/zqIHubClient.h"
#include "methods/zqMethodQuit.h"
#include "methods/zqMethodVersion.h"
#include "support/HubHarness.h"

#include <gtest/gtest.h>

#include <memory>

using namespace zqtest;

namespace {

// One library client with its listener.
struct Peer {
    // The listener member is declared before client, so it is already built when
    // zqIHubClient::create receives it here together with the shared loop.
    explicit Peer(boost::asio::io_context& loop) : loop(loop), client(zqIHubClient::create(listener, loop)) {}

    bool connect(int port)
    {
        client->connect(port, 5000);
        // The check is for exactly one onConnectingDone, so a second connect through the same Peer
        // would never satisfy it.
        return runUntil(loop, [this] { return listener->count("onConnectingDone") == 1; });
    }

    // Connects and registers; true when the hub answered true.
    bool join(int port, const std::string& clientName, const std::string& instance, const std::string& token)
    {
        if (!connect(port))
            return false;
        // The id is taken from the client so that the register answer can be matched to this
        // request in the final check.
        const int id = client->nextId();
        // The last argument is 0 here, while the first test passes kRegisterNonblocking; in both
        // cases the answer arrives as an onRegisterResponse callback.
        client->registerInstance(clientName, instance, zqJson::Object(), token, id, 0);
        if (!runUntil(loop, [this] { return listener->count("onRegisterResponse") == 1; }))
            return false;
        const ClientEvent answer = listener->last("onRegisterResponse");
        // Clearing the recorded events keeps the listener counts in step with seen, which join
        // never advances, so later awaits count from zero.
        listener->events.clear();
        // Joining succeeds only when the answer carries this id, reports ok, and holds no error.
        return answer.id == id && answer.ok && !answer.error.isError();
    }

    // Waits for the next callback of that kind after the ones seen so far.
    ClientEvent await(const std::string& kind)
    {
        // before is the number of events of this kind already handed out; the wait ends once more
        // than that many are recorded.
        const int before = seen[kind];
        if (!runUntil(loop, [&] { return listener->count(kind) > before; })) {
            // On a timeout, seen is left as it was, so the same event is waited for again on the
            // next call.
            ADD_FAILURE() << "no " << kind;
            return ClientEvent();
        }
        ++seen[kind];
        // Returns the before-th event of this kind, counting from 0. For example, if one
        // onMethodResponse was already returned, seen is 1 and the second one is picked.
        int index = 0;
        for (const ClientEvent& event : listener->events) {
            if (event.kind == kind && index++ == before)
                return event;
        }
        return ClientEvent();
    }

    boost::asio::io_context& loop;
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::shared_ptr<zqIHubClient> client;
    // Per kind, the number of events await has returned so far; it indexes into listener->events
    // and is never reset.
    std::map<std::string, int> seen;
};

class HubClientWithHub : public ::testing::Test {
protected:
    // The harness hub serves the quit and version methods besides its own.
    HubClientWithHub() : mHub({zqMethodQuit::create(), zqMethodVersion::create()}) {}

    // Two registered clients: alpha/a1 asks, beta/b1 answers.
    void joinBoth()
    {
        // Each Peer opens its own connection and registers with the token the harness hub accepts.
        ASSERT_TRUE(mAlpha.join(mHub.port(), "alpha", "a1", mHub.token()));
        ASSERT_TRUE(mBeta.join(mHub.port(), "beta", "b1", mHub.token()));
    }

    HubHarness mHub;
    // The loop is declared before both Peers, so it exists when they take a reference to it; the
    // two clients share it.
    boost::asio::io_context mLoop;
    Peer mAlpha{mLoop};
    Peer mBeta{mLoop};
};

} // namespace

TEST_F(HubClientWithHub, RegistersWithTheHubsToken)
{
    ASSERT_TRUE(mAlpha.connect(mHub.port()));
    const int id = mAlpha.client->nextId();
    // With kRegisterNonblocking the answer still comes back through the listener, and it is read
    // with await.
    mAlpha.client->registerInstance("alpha", "a1", zqJson::Object(), mHub.token(), id,
                                    zqIHubClient::kRegisterNonblocking);
    const ClientEvent answer = mAlpha.await("onRegisterResponse");
    EXPECT_EQ(describe(answer), "onRegisterResponse(" + std::to_string(id) + ", true, {0, 0, \"\"})");
    // The hub's client table is read through onLoop, on the hub's own harness thread.
    EXPECT_TRUE(mHub.onLoop([this] { return mHub.clients()->hasInstance("alpha", "a1"); }));
}

TEST_F(HubClientWithHub, AWrongTokenIsRefusedWithTheHubsError)
{
    ASSERT_TRUE(mAlpha.connect(mHub.port()));
    const int id = mAlpha.client->nextId();
    // Any token other than mHub.token() is expected to be refused.
    mAlpha.client->registerInstance("alpha", "a1", zqJson::Object(), "not-the-token", id, 0);
    const ClientEvent answer = mAlpha.await("onRegisterResponse");
    EXPECT_EQ(answer.id, id);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, clientError(2, 10031, "Invalid client token"));
    // A refused registration leaves no instance behind in the hub.
    EXPECT_FALSE(mHub.onLoop([this] { return mHub.clients()->hasInstance("alpha", "a1"); }));
}

TEST_F(HubClientWithHub, ARequestToAnotherClientComesBackWithItsAnswer)
{
    joinBoth();
    // Beta answers from inside its listener as each event is recorded; events with id 0 are
    // notifications and get no answer.
    mBeta.listener->onEvent = [this](const ClientEvent& event) {
        if (event.kind != "onMethod" || event.id == 0)
            return;
        if (event.method == "echo")
            mBeta.client->sendResponse(zqJson::Value(event.params), event.id);
        else
            mBeta.client->sendErrorResponse("cannot " + event.method, 42, event.id);
    };

    const int echoId = mAlpha.client->nextId();
    mAlpha.client->sendMethod("echo", "#b1", zqJson::Object{{"x", zqJson::Value(1)}}, echoId);
    const ClientEvent request = mBeta.await("onMethod");
    EXPECT_EQ(request.method, "echo");
    // The forwarded request names its sender by instance, "#a1".
    EXPECT_EQ(request.from, "#a1");
    // The hub forwards under an id of its own.
    EXPECT_GE(request.id, 1000000000);
    EXPECT_EQ(describe(mAlpha.await("onMethodResponse")),
              "onMethodResponse(" + std::to_string(echoId) + ", {\"x\":1}, {0, 0, \"\"}, \"#b1\")");

    const int failId = mAlpha.client->nextId();
    // Addressed through "beta:current", yet the answer still reports "#b1" as its sender.
    mAlpha.client->sendMethod("fly", "beta:current", zqJson::Object(), failId);
    EXPECT_EQ(describe(mAlpha.await("onMethodResponse")),
              "onMethodResponse(" + std::to_string(failId) + ", null, {2, 42, \"cannot fly\"}, \"#b1\")");
}

TEST_F(HubClientWithHub, ARequestToATargetThatIsNotThereGetsTheHubsError)
{
    joinBoth();
    const int id = mAlpha.client->nextId();
    // No instance "#nobody" is registered, so the answer comes from "#zqhub" itself instead of
    // from a client.
    mAlpha.client->sendMethod("echo", "#nobody", zqJson::Object(), id);
    const ClientEvent answer = mAlpha.await("onMethodResponse");
    EXPECT_EQ(answer.id, id);
    EXPECT_EQ(answer.error.category, 2);
    EXPECT_EQ(answer.error.code, -32801);
    EXPECT_EQ(answer.from, "#zqhub");
}

TEST_F(HubClientWithHub, NotificationsArriveWithIdZero)
{
    joinBoth();
    // Id 0 sends a notification: beta receives it with id 0, and no response is expected.
    mAlpha.client->sendMethod("note", "#b1", zqJson::Object{{"k", zqJson::Value("v")}}, 0);
    EXPECT_EQ(describe(mBeta.await("onMethod")), R"(onMethod("note", "#a1", {"k":"v"}, 0))");
    // To the client name: every instance of it.
    mAlpha.client->sendMethod("note", "beta", zqJson::Object(), 0);
    EXPECT_EQ(describe(mBeta.await("onMethod")), R"(onMethod("note", "#a1", {}, 0))");
}

TEST_F(HubClientWithHub, QuitReachesEveryInstanceThroughOnMethod)
{
    joinBoth();
    // Quit goes to the hub, and the hub passes it on to each registered instance, the sender
    // included.
    mAlpha.client->sendMethod("quit", "#zqhub", zqJson::Object(), 0);
    EXPECT_EQ(describe(mAlpha.await("onMethod")), R"(onMethod("quit", "#zqhub", {}, 0))");
    EXPECT_EQ(describe(mBeta.await("onMethod")), R"(onMethod("quit", "#zqhub", {}, 0))");
}

TEST_F(HubClientWithHub, TheHubsOwnMethodsAnswerThroughTheirCallbacks)
{
    joinBoth();
    const int versionId = mAlpha.client->nextId();
    // Version is answered by the zqMethodVersion method given to the harness, through
    // onVersionResponse.
    mAlpha.client->version(versionId);
    const ClientEvent version = mAlpha.await("onVersionResponse");
    EXPECT_EQ(version.id, versionId);
    EXPECT_FALSE(version.version.empty());

    const int listId = mAlpha.client->nextId();
    // Listing by the client name "beta" must return a result whose JSON mentions beta's instance
    // b1.
    mAlpha.client->list("beta", listId);
    const ClientEvent list = mAlpha.await("onListResponse");
    EXPECT_EQ(list.id, listId);
    EXPECT_FALSE(list.error.isError());
    EXPECT_NE(zqJson::write(list.result).find("b1"), std::string::npos) << zqJson::write(list.result);

    const int unregisterId = mBeta.client->nextId();
    // After a successful unregister, the hub no longer holds beta/b1.
    mBeta.client->unregisterInstance("beta", "b1", unregisterId);
    EXPECT_EQ(describe(mBeta.await("onUnregisterResponse")),
              "onUnregisterResponse(" + std::to_string(unregisterId) + ", true, {0, 0, \"\"})");
    EXPECT_FALSE(mHub.onLoop([this] { return mHub.clients()->hasInstance("beta", "b1"); }));
}
