// The broadcast target: a notification to every client, in name order.

#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "hub/zqTargetBroadcast.h"
#include "support/RouterTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using zqtest::RouterBench;
using zqtest::errorOf;
using zqtest::memberOf;

namespace {

const int ERROR = logging::LEVEL_ERROR;

// The three clients are put straight into the registry's map, so they are reached without
// clients.register. They are inserted in the order b, a, c, which differs from their name order,
// and are also kept in this fixture's own map.
class TargetBroadcast : public ::testing::Test {
protected:
    void SetUp() override
    {
        bench.hub->registerTarget(zqTargetBroadcast::create());
        sender = bench.connectInstance("sender");
        // Clients made in an order other than their names'.
        for (const char* name : {"b", "a", "c"}) {
            auto client = std::make_shared<zqtest::RecordingTarget>(name, &bench.journal);
            clients[name] = client;
            bench.clients->mClients[name] = client;
        }
        bench.journal.clear();
        // Clears the journal and the log of everything the setup caused.
        bench.log->clear();
    }

    // Only executions are kept, in the order the clients ran.
    std::vector<std::string> executions()
    {
        std::vector<std::string> order;
        for (const auto& entry : bench.journal) {
            if (entry.find(":execute") != std::string::npos)
                order.push_back(entry);
        }
        return order;
    }

    RouterBench bench;
    std::shared_ptr<zqtest::RecordingParticipant> sender;
    std::map<std::string, std::shared_ptr<zqtest::RecordingTarget>> clients;
};

TEST_F(TargetBroadcast, IsNamedBroadcast)
{
    auto broadcast = zqTargetBroadcast::create();
    EXPECT_EQ(broadcast->getTargetName(), "broadcast");
    EXPECT_EQ(broadcast->getName(), "broadcast");
}

TEST_F(TargetBroadcast, NotificationReachesEveryClientInNameOrderAndIsNotAnswered)
{
    bench.hub->deliver(RouterBench::request(R"("method":"news","target":"broadcast","params":{"n":1})"), sender);

    // Clients run in name order, not in the order they were added.
    EXPECT_EQ(executions(), (std::vector<std::string>{"a:execute", "b:execute", "c:execute"}));
    const auto message = clients["a"]->executed.at(0);
    // Every client is given the same message object, not a copy of its own.
    EXPECT_EQ(clients["b"]->executed.at(0), message);
    EXPECT_EQ(clients["c"]->executed.at(0), message);
    // The message's sender is its registered name, and the sender gets no answer.
    EXPECT_EQ(message->tryGetInFrom(), "#sender");
    EXPECT_EQ(message->getMethodName(), "news");
    EXPECT_TRUE(sender->texts.empty());
    EXPECT_FALSE(bench.log->contains(ERROR, ""));
}

TEST_F(TargetBroadcast, MessageWithAnIdIsRefusedWithoutReachingAnyone)
{
    bench.hub->deliver(RouterBench::request(R"("id":4,"method":"news","target":"broadcast")"), sender);

    ASSERT_EQ(sender->texts.size(), 1u);
    // The refusal comes from "#zqhub" with the request's id, and no client runs.
    EXPECT_EQ(sender->texts[0],
              R"({"error":{"code":10910,"message":"multicast message with ID"},"from":"#zqhub","id":4,"jsonrpc":"2.0"})");
    EXPECT_TRUE(executions().empty());

    // Any "id" member counts, whatever its value.
    auto message = zqMethodMessage::create(sender);
    // Setting mIn and calling execute directly skips deliver, which shows that an id of null is
    // refused as well.
    message->mIn = zqJson::read(R"({"jsonrpc":"2.0","id":null,"method":"m","target":"broadcast","from":"#zqhub"})");
    bench.hub->execute(message);
    EXPECT_EQ(message->getOutErrorCode(), 10910);
    EXPECT_TRUE(executions().empty());
}

TEST_F(TargetBroadcast, ClientThatFailsDoesNotStopTheOthers)
{
    clients["a"]->onExecute = [](std::shared_ptr<zqHub>, std::shared_ptr<zqMethodMessage>) -> std::shared_ptr<zqMethodMessage> {
        throw zqClientsClientNotRegistered("client not registered");
    };
    bench.hub->deliver(RouterBench::request(R"("method":"news","target":"broadcast")"), sender);

    EXPECT_EQ(executions(), (std::vector<std::string>{"a:execute", "b:execute", "c:execute"}));
    // The log's find returns an entry's position. The general error line comes first, then one
    // with the exception's code and reason.
    const int first = bench.log->find(ERROR, "multicast exception, ignoring !");
    const int second = bench.log->find(ERROR, "e.code: 10032, e.reason: client not registered");
    EXPECT_GE(first, 0);
    EXPECT_GT(second, first);
    // A client-not-registered failure is logged and skipped: b and c still run, and the sender
    // gets no answer.
    EXPECT_TRUE(sender->texts.empty());
}

TEST_F(TargetBroadcast, OtherFailureEndsTheDeliveryAndIsAnswered)
{
    clients["b"]->onExecute = [](std::shared_ptr<zqHub>, std::shared_ptr<zqMethodMessage>) -> std::shared_ptr<zqMethodMessage> {
        throw std::runtime_error("broken client");
    };
    auto message = zqMethodMessage::create(sender);
    message->mIn = zqJson::read(R"({"jsonrpc":"2.0","method":"m","target":"broadcast","from":"#sender"})");
    // execute returns the same message, now carrying the error.
    EXPECT_EQ(bench.hub->execute(message), message);

    // The runtime_error from b ends the walk, so c never runs, although a already had.
    EXPECT_EQ(executions(), (std::vector<std::string>{"a:execute", "b:execute"}));
    EXPECT_EQ(message->getOutErrorCode(), -32603);
    // -32603 is the JSON-RPC internal error code; the message is "error:" followed by the
    // exception's text.
    EXPECT_EQ(message->getOutErrorMessage(), "error:broken client");
}

TEST_F(TargetBroadcast, ClientsRegisteredDuringTheDeliveryAreNotReached)
{
    clients["a"]->onExecute = [this](std::shared_ptr<zqHub>, std::shared_ptr<zqMethodMessage>) {
        // The fixture still holds "c", so the erased client stays alive to be reached.
        bench.clients->mClients.erase("c");
        bench.clients->mClients["aa"] = std::make_shared<zqtest::RecordingTarget>("aa", &bench.journal);
        return std::shared_ptr<zqMethodMessage>();
    };
    bench.hub->deliver(RouterBench::request(R"("method":"news","target":"broadcast")"), sender);
    // Delivery goes by the clients present when it began: "c" is still reached, and "aa", added
    // during the walk, is not.
    EXPECT_EQ(executions(), (std::vector<std::string>{"a:execute", "b:execute", "c:execute"}));
}

} // namespace
