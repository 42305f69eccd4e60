// What a connection that has not registered may cost the hub: anyone on the
// machine can connect without the token, so its line, its time and the number
// of such connections are small, while registered connections keep theirs.

#include "hub/zqHubTcpSession.h"
#include "logging/Logger.h"
#include "support/HubHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace zqtest;
using std::chrono::milliseconds;

namespace {

bool answersProbe(LineClient& client, int id)
{
    return errorCodeOf(client.call(makeRequest(id, "probe", "#zqhub"))) == 10032;
}

// A request padded with blanks after the value to exactly `size` bytes.
std::string paddedTo(const zqJson::Value& request, std::size_t size)
{
    std::string text = zqJson::write(request);
    text.resize(size, ' ');
    return text;
}

} // namespace

TEST(UnregisteredConnectionTest, ALineOver64KiBBeforeRegisteringClosesTheConnection_MadeSafe)
{
    HubHarness harness;
    HubLogCapture::instance().clear();
    auto stranger = harness.connect();
    ASSERT_TRUE(stranger->sendLine(paddedTo(makeRequest(1, "probe", "#zqhub"), 64 * 1024 + 1)));
    EXPECT_TRUE(stranger->waitClosed());
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_ERROR, "line longer than 65536 bytes, disconnecting"));

    // A registration of exactly 64 KiB is still read, and from then on the
    // connection has the registered limit.
    auto client = harness.connect();
    const zqJson::Value registration =
        makeRequest(2, "clients.register", "#zqhub", harness.registerParams("app", "a1"));
    ASSERT_TRUE(client->sendLine(paddedTo(registration, 64 * 1024)));
    EXPECT_EQ(memberOf(client->readJson(), "result"), zqJson::Value(true));
    const zqJson::Value big = makeRequest(3, "clients.instancesList", "#zqhub",
                                          zqJson::Object{{"pad", std::string(1024 * 1024, 'x')}});
    EXPECT_EQ(memberOf(client->call(big), "result").getArray().size(), 1u);
}

TEST(UnregisteredConnectionTest, The65thUnregisteredConnectionClosesTheOldest_MadeSafe)
{
    HubHarness harness;
    auto registered = harness.connectAndRegister("app", "a1");
    std::vector<std::unique_ptr<LineClient>> strangers;
    for (int i = 0; i < 64; ++i) {
        strangers.push_back(harness.connect());
        ASSERT_TRUE(answersProbe(*strangers.back(), i));
    }
    HubLogCapture::instance().clear();

    auto newest = harness.connect();
    EXPECT_TRUE(answersProbe(*newest, 100));
    EXPECT_TRUE(strangers.front()->waitClosed());
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_ERROR, "connections not registered, closing the oldest"));
    EXPECT_TRUE(answersProbe(*strangers[1], 101));
    EXPECT_EQ(memberOf(registered->call(makeRequest(102, "clients.instancesList", "#zqhub")), "result")
                  .getArray()
                  .size(),
              1u);
}

TEST(UnregisteredConnectionTest, AConnectionNotRegisteredInTimeIsClosed_MadeSafe)
{
    HubHarness::Options options;
    options.limits.registrationTimeout = milliseconds(300);
    HubHarness harness(options);
    HubLogCapture::instance().clear();

    auto idle = harness.connect();
    auto prompt = harness.connectAndRegister("app", "a1");
    EXPECT_TRUE(idle->waitClosed());
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_INFO, "not registered within 300 ms, disconnecting"));
    EXPECT_TRUE(prompt->staysSilent(milliseconds(600)));
    EXPECT_EQ(memberOf(prompt->call(makeRequest(1, "clients.instancesList", "#zqhub")), "result").getArray().size(),
              1u);
}
