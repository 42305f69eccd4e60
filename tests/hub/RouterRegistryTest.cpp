// The router with the real client registry: connections register through
// "clients.register" as clients do, and the router names, gates, broadcasts
// and delivers links by what the registry holds.

#include "hub/zqHub.h"
#include "hub/zqMethodClients.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "hub/zqTargetBroadcast.h"
#include "hub/zqTargetZQHub.h"
#include "support/RouterTestSupport.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>

using zqtest::RecordingParticipant;
using zqtest::errorOf;
using zqtest::memberOf;

namespace {

// Each test gets a hub wired to a real zqMethodClients registry. The same registry object is the
// method behind "#zqhub" requests such as clients.register, and it is also the hub's own source of
// client names, passed to zqHub::create. The broadcast target is registered as well, so tests can
// address "broadcast".
class RouterWithRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The capture is a process-wide singleton, so it is cleared to make contains() see only
        // this test's messages.
        log = &zqtest::HubLogCapture::instance();
        log->clear();
        clients = zqMethodClients::create();
        auto hubTarget = zqTargetZQHub::create();
        hubTarget->registerMethod(clients);
        hub = zqHub::create(io, clients);
        hub->registerTarget(hubTarget);
        hub->registerTarget(zqTargetBroadcast::create());
    }

    // The participant joins but is not registered, so until clients.register succeeds the hub
    // names it "#unknown". Whatever it is sent goes to its texts and to the shared journal under
    // the given name.
    std::shared_ptr<RecordingParticipant> connect(const std::string& name)
    {
        auto participant = std::make_shared<RecordingParticipant>(&journal, name);
        hub->join(participant);
        return participant;
    }

    // The names are pasted in unescaped, so they must not contain quotes or backslashes. The
    // request always uses id 1. For example, registerText("zq", "main") gives params
    // {"clientName":"zq","clientInstance":"main"}, and passing true appends "nonblocking":true to
    // those params.
    std::string registerText(const std::string& clientName, const std::string& instance, bool nonblocking = false)
    {
        return R"({"jsonrpc":"2.0","id":1,"method":"clients.register","target":"#zqhub","params":{"clientName":")" +
               clientName + R"(","clientInstance":")" + instance + R"(")" + (nonblocking ? R"(,"nonblocking":true)" : "") +
               "}}";
    }

    // The instance name doubles as the journal name. The check expects the success answer to id 1
    // as the last text; it is an EXPECT, so the participant is returned even when registration
    // fails.
    std::shared_ptr<RecordingParticipant> connectAndRegister(const std::string& clientName, const std::string& instance)
    {
        auto participant = connect(instance);
        hub->deliver(registerText(clientName, instance), participant);
        EXPECT_EQ(participant->texts.back(), R"({"from":"#zqhub","id":1,"jsonrpc":"2.0","result":true})");
        return participant;
    }

    // Declared before hub, so the io_context is destroyed after the hub.
    boost::asio::io_context io;
    zqtest::HubLogCapture* log = nullptr;
    std::shared_ptr<zqMethodClients> clients;
    std::shared_ptr<zqHub> hub;
    // Entries look like "a1:send:<text>", as the broadcast test below compares them.
    std::vector<std::string> journal;
};

TEST_F(RouterWithRegistry, ConnectionIsNamedByItsInstanceOnlyWhileRegistered)
{
    EXPECT_EQ(hub->getClients(), clients);
    auto main = connect("main");
    // Before registering, an instancesList request is refused with error code 10032, read from the
    // first reply the connection got.
    EXPECT_EQ(hub->getClientName(main), "#unknown");
    hub->deliver(R"({"jsonrpc":"2.0","id":5,"method":"clients.instancesList","target":"#zqhub"})", main);
    EXPECT_EQ(memberOf(errorOf(main->object(0)), kCode), zqJson::Value(10032));

    hub->deliver(registerText("zq", "main"), main);
    // Once registered, the connection is named "#" plus its instance name.
    EXPECT_EQ(hub->getClientName(main), "#main");

    hub->deliver(R"({"jsonrpc":"2.0","id":2,"method":"clients.unregister","target":"#zqhub","params":{"clientName":"zq","clientInstance":"main"}})",
                 main);
    EXPECT_EQ(main->texts.back(), R"({"from":"#zqhub","id":2,"jsonrpc":"2.0","result":true})");
    EXPECT_EQ(hub->getClientName(main), "#unknown");
    // The registry no longer holds "main", so a second unregister fails with the same code as the
    // unregistered request above.
    hub->deliver(R"({"jsonrpc":"2.0","id":3,"method":"clients.unregister","target":"#zqhub","params":{"clientName":"zq","clientInstance":"main"}})",
                 main);
    EXPECT_EQ(memberOf(errorOf(main->object(main->texts.size() - 1)), kCode), zqJson::Value(10032));
}

TEST_F(RouterWithRegistry, QueuedLinkFollowsTheRegistrationAnswerOfTheMainClient)
{
    // The link is queued before any client exists. Registration runs inside a posted handler so
    // the hub's own posted delivery of the link can run after it on the same loop; run_for returns
    // as soon as no work is left.
    hub->addLink("zq://open?item=1");
    std::shared_ptr<RecordingParticipant> main;
    boost::asio::post(io, [&] { main = connectAndRegister("zq", "main"); });
    io.run_for(std::chrono::seconds(5));

    // Exactly two texts: the answer to id 1 first, then the link as a notification without an id,
    // addressed to "zq:current".
    ASSERT_EQ(main->texts.size(), 2u);
    EXPECT_EQ(main->texts[0], R"({"from":"#zqhub","id":1,"jsonrpc":"2.0","result":true})");
    EXPECT_EQ(main->texts[1],
              R"({"from":"#zqhub","jsonrpc":"2.0","method":"client.onExternalLinkClicked","params":{"zqLink":"zq://open?item=1"},"target":"zq:current"})");
}

TEST_F(RouterWithRegistry, BroadcastReachesEveryInstanceByClientThenInstanceName)
{
    auto b1 = connectAndRegister("b", "b1");
    auto a2 = connectAndRegister("a", "a2");
    auto a1 = connectAndRegister("a", "a1");
    // Dropping the registration answers leaves only the broadcast in the journal.
    journal.clear();

    // The "from" of "#b1" written by the sender is replaced by its registered name "#a1". The
    // sender also receives its own broadcast, and delivery goes by client name, then instance
    // name: a1, a2, b1, not the registration order b1, a2, a1.
    hub->deliver(R"({"jsonrpc":"2.0","method":"news","target":"broadcast","params":{"n":1},"from":"#b1"})", a1);

    const std::string expected =
        R"({"from":"#a1","jsonrpc":"2.0","method":"news","params":{"n":1},"target":"broadcast"})";
    EXPECT_EQ(journal, (std::vector<std::string>{"a1:send:" + expected, "a2:send:" + expected, "b1:send:" + expected}));
}

TEST_F(RouterWithRegistry, ClosedConnectionIsUnregisteredAndItsCallersGetConnectionLost)
{
    auto caller = connectAndRegister("app", "caller");
    auto callee = connectAndRegister("app", "callee");
    hub->deliver(R"({"jsonrpc":"2.0","id":9,"method":"work","target":"#callee"})", caller);
    // The callee's two texts are its registration answer and the forwarded request, so id 9 is now
    // pending.
    ASSERT_EQ(callee->texts.size(), 2u);

    // Leaving removes "#callee" from the target table and answers the pending call for the caller
    // with -32802 and the original id 9. After that, both request tables are empty.
    hub->leave(callee);

    EXPECT_EQ(hub->getTargets().count("#callee"), 0u);
    EXPECT_EQ(caller->texts.back(),
              R"({"error":{"code":-32802,"message":"connection to client lost"},"from":"#zqhub","id":9,"jsonrpc":"2.0"})");
    EXPECT_TRUE(hub->getOutgoing().empty());
    EXPECT_TRUE(hub->getIncoming().empty());
}

TEST_F(RouterWithRegistry, LastBlockingInstanceLeavingStopsTheLoop)
{
    auto quiet = connect("quiet");
    // The nonblocking instance is registered without the answer check and does not count, so only
    // "main" makes the single blocker.
    hub->deliver(registerText("tool", "quiet", true), quiet);
    auto main = connectAndRegister("zq", "main");
    EXPECT_EQ(hub->getBlockers(), 1);

    hub->leave(main);

    EXPECT_EQ(hub->getBlockers(), 0);
    EXPECT_TRUE(io.stopped());
    EXPECT_TRUE(log->contains(logging::LEVEL_INFO, "Stopping asio IO service"));
}

} // namespace
