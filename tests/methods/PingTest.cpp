// "ping" over real loopback TCP.

#include "methods/zqMethodPing.h"
#include "support/HubHarness.h"

#include <gtest/gtest.h>

using namespace zqtest;

// Each case sends id 3 with a different params value, or with none at all. The answer is compared
// as exact text, so the member order from, id, jsonrpc, result is checked too, and so is the
// "#zqhub" sender.
TEST(PingTest, AnswersTrueWhateverTheParams)
{
    HubHarness harness({zqMethodPing::create()});
    auto client = harness.connectAndRegister("app", "a1");

    const char* const paramsCases[] = {nullptr, "{}", R"({"any":[1,2]})", "[1]", "\"text\"", "null"};
    for (const char* params : paramsCases) {
        SCOPED_TRACE(params ? params : "no params");
        zqJson::Value request = makeRequest(3, "ping", "#zqhub", params ? zqJson::read(params) : zqJson::Value());
        // A null params pointer yields a request whose "params" member is removed entirely. This
        // differs from the "null" case, which sends "params":null.
        if (!params)
            request.getObj().erase("params");
        ASSERT_TRUE(client->sendJson(request));
        std::string line;
        ASSERT_TRUE(client->readLine(line));
        EXPECT_EQ(line, R"({"from":"#zqhub","id":3,"jsonrpc":"2.0","result":true})");
    }
}

TEST(PingTest, NotificationGetsNoResult)
{
    HubHarness harness({zqMethodPing::create()});
    auto client = harness.connectAndRegister("app", "a1");
    // A notification carries no id, so the hub must send no result for it. The request with id 2
    // that follows shows when the hub has dealt with both.
    ASSERT_TRUE(client->sendJson(makeNotification("ping", "#zqhub")));

    // Lines of one connection are handled in order: whatever came for the
    // notification is held before this answer.
    EXPECT_EQ(memberOf(client->call(makeRequest(2, "ping", "#zqhub")), "result"), zqJson::Value(true));
    std::string line;
    // A zero timeout reads only lines that have already arrived. Any line is allowed only if it is
    // an invalid-request error (-32600) with a null id; reading no line at all also passes.
    while (client->readLine(line, std::chrono::milliseconds(0))) {
        EXPECT_EQ(errorCodeOf(zqJson::read(line)), -32600) << line;
        EXPECT_TRUE(memberOf(zqJson::read(line), "id").isNull()) << line;
    }
}

TEST(PingTest, UnregisteredClientsMustRegisterFirst)
{
    HubHarness harness({zqMethodPing::create()});
    // The client connects without registering, so ping is refused with 10032. The answer still
    // carries the request's id 5.
    auto client = harness.connect();
    const zqJson::Value answer = client->call(makeRequest(5, "ping", "#zqhub"));
    EXPECT_EQ(errorCodeOf(answer), 10032);
    EXPECT_EQ(memberOf(answer, "id"), zqJson::Value(5));
}
