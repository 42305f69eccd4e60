// The router behind real loopback connections: the order in which a
// registering client sees its answer and the queued links, refused duplicate
// ids, and texts that must not stop the hub.

#include "hub/zqHub.h"
#include "hub/zqProtocol.h"
#include "support/HubHarness.h"
#include "support/LineClient.h"

#include <gtest/gtest.h>

using zqtest::HubHarness;
using zqtest::errorCodeOf;
using zqtest::makeNotification;
using zqtest::makeRequest;
using zqtest::memberOf;

namespace {

// The links are queued before the hub starts, so they are waiting when the first client registers.
TEST(RouterOverTcp, QueuedLinksArriveAfterTheAnswerToTheMainClientsRegistration)
{
    HubHarness::Options options;
    options.start = false;
    HubHarness harness(options);
    harness.hub()->addLink("zq://first");
    harness.hub()->addLink("zq://second");
    harness.start();

    auto main = harness.connect();
    // The registration is sent as request id 7 to "#zqhub" for client "zq", instance "main".
    ASSERT_TRUE(main->sendJson(makeRequest(7, kMethodClientsRegister, kZQHubTarget, harness.registerParams("zq", "main"))));

    // Over a real socket, too, the answer to the registration comes before both links, which then
    // arrive in queue order.
    EXPECT_EQ(zqJson::write(main->readJson()), R"({"from":"#zqhub","id":7,"jsonrpc":"2.0","result":true})");
    for (const char* link : {"zq://first", "zq://second"}) {
        EXPECT_EQ(zqJson::write(main->readJson()),
                  std::string(R"({"from":"#zqhub","jsonrpc":"2.0","method":"client.onExternalLinkClicked","params":{"zqLink":")") +
                      link + R"("},"target":"zq:current"})");
    }
    // No third link or any other text follows.
    EXPECT_TRUE(main->staysSilent(std::chrono::milliseconds(200)));
}

TEST(RouterOverTcp, DuplicateIdIsRefusedAndTheFirstAnswerStillArrives_MadeSafe)
{
    HubHarness harness;
    auto caller = harness.connectAndRegister("app", "caller");
    auto callee = harness.connectAndRegister("app", "callee");

    // The first request with id 3 is forwarded, so it is pending when the second one with the same
    // id arrives.
    ASSERT_TRUE(caller->sendJson(makeRequest(3, "work", "#callee", zqJson::read(R"({"n":1})"))));
    const zqJson::Value forwarded = callee->readJson();
    ASSERT_TRUE(caller->sendJson(makeRequest(3, "work", "#callee", zqJson::read(R"({"n":2})"))));

    // The refusal goes back to the caller with id 3 and -32600, the JSON-RPC invalid-request code,
    // and the callee never sees the duplicate.
    const zqJson::Value refusal = caller->readJson();
    EXPECT_EQ(memberOf(refusal, kId), zqJson::Value(3));
    EXPECT_EQ(errorCodeOf(refusal), -32600);
    EXPECT_TRUE(callee->staysSilent(std::chrono::milliseconds(100)));

    zqJson::Object answer = zqJson::read(R"({"jsonrpc":"2.0","result":"done"})").getObj();
    // The answer reuses the id the callee received instead of assuming it is 3.
    answer[kId] = memberOf(forwarded, kId);
    ASSERT_TRUE(callee->sendJson(answer));
    // The caller gets the answer to its first request, with its own id 3, from "#callee".
    EXPECT_EQ(zqJson::write(caller->readJson()), R"({"from":"#callee","id":3,"jsonrpc":"2.0","result":"done"})");
    EXPECT_TRUE(callee->staysSilent(std::chrono::milliseconds(100)));
}

TEST(RouterOverTcp, NoTextFromAClientStopsTheHub_MadeSafe)
{
    HubHarness harness;
    auto client = harness.connectAndRegister("app", "noisy");
    auto stranger = harness.connect();
    // Empty, broken or non-object JSON, malformed answers, an out-of-range id, a registration sent
    // to broadcast, a broadcast carrying an id, and an unknown notification to the hub.
    const std::vector<std::string> lines = {
        "",
        "}{",
        "[]",
        "null",
        R"({"jsonrpc":"2.0","id":1,"error":"x"})",
        R"({"jsonrpc":"2.0","id":1,"error":{"code":"x"}})",
        R"({"jsonrpc":"2.0","id":"1","result":1})",
        R"({"jsonrpc":"2.0","id":99999999999,"method":"m","target":"#noisy"})",
        R"({"jsonrpc":"2.0","id":1,"method":"clients.register","target":"broadcast"})",
        R"({"jsonrpc":"2.0","id":2,"method":"m","target":"broadcast"})",
        R"({"jsonrpc":"2.0","method":"nope","target":"#zqhub"})",
    };
    for (const auto& line : lines) {
        // Each line goes from both a registered and an unregistered connection.
        ASSERT_TRUE(client->sendLine(line)) << line;
        ASSERT_TRUE(stranger->sendLine(line)) << line;
    }

    // The hub still answers afterwards. The list holds only "noisy": the stranger never
    // registered, and the registration sent to broadcast added no one.
    const zqJson::Value list = client->call(makeRequest(50, kMethodClientsInstancesList, kZQHubTarget));
    EXPECT_EQ(memberOf(list, kResult), zqJson::read(R"([{"clientInstance":"noisy","clientName":"app"}])"));
    // If the loop did end, its error is printed with the failure.
    EXPECT_FALSE(harness.loopEnded()) << harness.loopError();
}

} // namespace
