// The shared hub harness itself: what other tests rely on.

#include "env/zqXulProperties.h"
#include "hub/zqHub.h"
#include "hub/zqMethodClients.h"
#include "support/EnvInstallation.h"
#include "support/HubHarness.h"

#include <gtest/gtest.h>

using namespace zqtest;

TEST(EndToEndHarnessTest, PublishesHubIniWithThePortAndTheToken)
{
    // publishHubIni must write what zqXulProperties::getHubIni reads back. The token it publishes
    // is 8 characters long.
    EnvInstallation installation;
    installation.init();
    HubHarness harness;

    ASSERT_TRUE(harness.publishHubIni());
    int port = 0;
    std::string token;
    ASSERT_TRUE(zqXulProperties::getHubIni(port, token));
    EXPECT_EQ(port, harness.port());
    EXPECT_EQ(token, harness.token());
    EXPECT_EQ(token.size(), 8u);
}

TEST(EndToEndHarnessTest, MethodObjectsComeFromTheFactoryWithTheRegistryLast)
{
    std::shared_ptr<zqMethodClients> seen;
    // The factory is called with the same registry the harness exposes. With no method objects
    // from the factory, the hub holds two targets.
    HubHarness harness(
        [&seen](const std::shared_ptr<zqMethodClients>& clients) {
            seen = clients;
            return std::vector<std::shared_ptr<zqMethod>>();
        },
        HubHarness::Options());
    EXPECT_EQ(seen, harness.clients());
    // onLoop runs the lambda on the hub's loop and returns its value, so the hub's state is read
    // from that loop.
    EXPECT_EQ(harness.onLoop([&harness] { return harness.hub()->getTargets().size(); }), 2u);
    auto client = harness.connectAndRegister("app", "a1");
    EXPECT_EQ(harness.onLoop([&harness] { return harness.clients()->mInstances.size(); }), 1u);
}

TEST(EndToEndHarnessTest, DeferredStartLetsTheTestPrepareTheHub)
{
    HubHarness::Options options;
    // With start false, the test can change the hub before start. The link added here reaches the
    // first client that registers as "zq" as a client.onExternalLinkClicked notification.
    options.start = false;
    HubHarness harness(options);
    harness.hub()->addLink("zq://first");
    harness.start();

    auto client = harness.connectAndRegister("zq", "main");
    const zqJson::Value link = client->readJson();
    EXPECT_EQ(memberOf(link, "method"), zqJson::Value("client.onExternalLinkClicked"));
    EXPECT_EQ(memberOf(link, "params"), zqJson::read(R"({"zqLink":"zq://first"})"));
}
