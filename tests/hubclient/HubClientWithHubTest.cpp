// The client library against a real hub on a loopback port: the hub runs on
// its harness thread, each client's loop on the test's thread.

#include "hubclient/HubClientTestSupport.h"
#include "hubclient/zqHubClient.h"
#include "hubclient/zqIHubClient.h"
#include "hub/zqMethodClients.h"
#include "methods/zqMethodQuit.h"
#include "methods/zqMethodVersion.h"
#include "support/HubHarness.h"

#include <gtest/gtest.h>

#include <memory>

using namespace zqtest;

namespace {

// One library client with its listener and loop.
struct Peer {
    boost::asio::io_context loop;
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::shared_ptr<zqIHubClient> client = zqIHubClient::create(listener, loop);

    bool connect(int port)
    {
        client->connect(port, 5000);
        return runUntil(loop, [this] { return listener->count("onConnectingDone") == 1; });
    }

    // Registers and waits for the answer; true when the hub said true.
    bool registerAs(const std::string& clientName, const std::string& instance, const std::string& token)
    {
        const int id = client->nextId();
        client->registerInstance(clientName, instance, zqJson::Object(), token, id, 0);
        if (!runUntil(loop, [this] { return listener->count("onRegisterResponse") > 0; }))
            return false;
        const ClientEvent answer = listener->last("onRegisterResponse");
        return answer.id == id && answer.ok && !answer.error.isError();
    }

    // Runs this loop and the other's in turn until the condition holds.
    template <class Condition>
    bool runWith(Peer& other, Condition condition)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            runUntil(loop, [] { return false; }, std::chrono::milliseconds(5));
            runUntil(other.loop, [] { return false; }, std::chrono::milliseconds(5));
        }
        return true;
    }
};

class HubClientWithHub : public ::testing::Test {
protected:
    HubClientWithHub() : mHub({zqMethodQuit::create(), zqMethodVersion::create()}) {}

    HubHarness mHub;
};

} // namespace

TEST_F(HubClientWithHub, RegistersWithTheHubsToken)
{
    Peer peer;
    ASSERT_TRUE(peer.connect(mHub.port()));
    const int id = peer.client->nextId();
    peer.client->registerInstance("alpha", "alpha1", zqJson::Object(), mHub.token(), id, zqIHubClient::kRegisterNonblocking);

    ASSERT_TRUE(runUntil(peer.loop, [&] { return peer.listener->count("onRegisterResponse") == 1; }));
    const ClientEvent answer = peer.listener->last("onRegisterResponse");
    EXPECT_EQ(answer.id, id);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.error.code, 0);
    EXPECT_EQ(answer.error.message, "");
    EXPECT_TRUE(mHub.onLoop([this] { return mHub.clients()->hasInstance("alpha", "alpha1"); }));
}

TEST_F(HubClientWithHub, AWrongTokenIsRefusedWithTheHubsError)
{
    Peer peer;
    ASSERT_TRUE(peer.connect(mHub.port()));
    const int id = peer.client->nextId();
    peer.client->registerInstance("alpha", "alpha1", zqJson::Object(), "not-the-token", id, 0);

    ASSERT_TRUE(runUntil(peer.loop, [&] { return peer.listener->count("onRegisterResponse") == 1; }));
    const ClientEvent answer = peer.listener->last("onRegisterResponse");
    EXPECT_EQ(answer.id, id);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, clientError(2, 10031, "Invalid client token"));
}
