// "update.updateOnExit" over real loopback TCP.

#include "methods/zqMethodUpdate.h"

#include "methods/ServicesHubTest.h"
#include "support/MethodsTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace zqtest;

namespace {

class UpdateTest : public ServicesHubTest {
protected:
    bool flag()
    {
        return mHub->onLoop([this] { return mUpdate->isUpdateOnExit(); });
    }
};

} // namespace

TEST_F(UpdateTest, AnyParamsAreAnsweredTrueAndTheWishIsKept)
{
    auto client = join("app", "a1");
    EXPECT_FALSE(flag());
    const char* const paramsCases[] = {nullptr, "{}", R"({"now":false})", "[1]", "\"text\"", "null", "7"};
    for (const char* params : paramsCases) {
        SCOPED_TRACE(params ? params : "no params");
        const zqJson::Value answer = callWithText(*client, "update.updateOnExit", params);
        EXPECT_EQ(R"({"from":"#zqhub","id":)" + zqJson::write(memberOf(answer, "id")) + R"(,"jsonrpc":"2.0","result":true})",
                  zqJson::write(answer));
        EXPECT_TRUE(flag());
    }
    // The wish outlives the client that made it.
    ASSERT_TRUE(isResultTrue(unregisterInstance(*client, "app", "a1")));
    EXPECT_TRUE(flag());
}

TEST_F(UpdateTest, ANotificationSetsTheWishWithoutAnAnswer)
{
    auto client = join("app", "a1");
    ASSERT_TRUE(client->sendJson(makeNotification("update.updateOnExit", "#zqhub")));
    // Lines of one connection are handled in order: the notification has run
    // before this request, and an answer to it would come first.
    ASSERT_TRUE(isResultTrue(call(*client, "observe.unregister", zqJson::Value())));
    std::string line;
    EXPECT_FALSE(client->readLine(line, std::chrono::milliseconds(0))) << line;
    EXPECT_TRUE(flag());
}

TEST_F(UpdateTest, ANewHubStartsWithoutTheWish)
{
    auto client = join("app", "a1");
    ASSERT_TRUE(isResultTrue(call(*client, "update.updateOnExit", zqJson::Value())));
    ASSERT_TRUE(flag());
    client.reset();

    auto update = zqMethodUpdate::create();
    HubHarness next({update});
    EXPECT_FALSE(update->isUpdateOnExit());
}
