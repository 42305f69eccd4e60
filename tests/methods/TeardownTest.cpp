// The end of a hub stopped by the kill timer while a child runs and a
// non-blocking instance holds a watchdog: nothing runs once the loop has
// stopped, and everything the hub made is freed with it.

#include "methods/zqMethodQuit.h"
#include "methods/zqMethodRunApp.h"
#include "methods/zqMethodWatchdog.h"

#include "env/zqDirectories.h"
#include "hub/zqClientInstance.h"
#include "hub/zqHub.h"
#include "hub/zqHubParticipant.h"
#include "hub/zqMethodClients.h"
#include "support/EnvInstallation.h"
#include "support/HubHarness.h"
#include "support/HubLogCapture.h"
#include "support/MethodsTestHelpers.h"
#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace zqtest;

// The children's output sessions, dropped with the loop, gave back their
// blockers and ran the watchdog's stored request on a loop being destroyed;
// the hub, its registry and the registered sessions held one another for good.
TEST(TeardownTest, AHubStoppedByTheKillTimerRunsNothingMoreAndFreesEverything_Mended)
{
    EnvInstallation install;
    install.init();
    parseCommandLine({install.executable().string()});
    boost::filesystem::create_symlink(fakeAppPath(), boost::filesystem::path(zqDirectories::getBinDir()) / "zqapp");
    TempDir records;
    ScopedEnv mode("FAKEAPP_MODE", "run");
    ScopedEnv recordDir("FAKEAPP_RECORD_DIR", records.path().string());
    ScopedEnv lifetime("FAKEAPP_LIFETIME", "30");

    std::weak_ptr<zqHub> hub;
    std::weak_ptr<zqMethodClients> registry;
    std::weak_ptr<zqHubParticipant> session;
    int child = 0;
    {
        HubHarness::Options options;
        options.holdBlocker = false;
        options.endSessionsOnStop = false;
        HubHarness harness({zqMethodQuit::create(), zqMethodRunApp::create(), zqMethodWatchdog::create()}, options);
        hub = harness.hub();
        registry = harness.clients();
        HubLogCapture::instance().clear();

        auto watcher = harness.connectAndRegister("tester", "watcher", zqJson::Object{{"nonblocking", true}});
        const zqJson::Object stored{{"jsonrpc", "2.0"}, {"method", "ping"}, {"target", "#zqhub"}};
        ASSERT_TRUE(isResultTrue(watcher->call(makeRequest(
            1, "watchdog.register", "#zqhub", zqJson::Object{{"watchdog.execute", stored}, {"timeout", 0}}))));
        ASSERT_TRUE(isResultTrue(watcher->call(
            makeRequest(2, "run.zqClient", "#zqhub", zqJson::Object{{"arguments", zqJson::Array()}}))));
        child = waitForFakeAppRecords(records.path(), 1).at(0).pid;
        session = harness.onLoop([&harness] {
            return std::weak_ptr<zqHubParticipant>(harness.clients()->getInstanceByName("watcher")->getParticipant());
        });

        ASSERT_TRUE(isResultTrue(watcher->call(makeRequest(
            3, "quit", "#zqhub", zqJson::Object{{"killTimeout", 1}, {"sendQuitToCaller", false}}))));
        ASSERT_TRUE(harness.waitLoopEnded(kEventWait));
        EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_INFO, "Stopping asio IO service"));
    }

    EXPECT_EQ(HubLogCapture::instance().count("executing watchdog method"), 0u) << HubLogCapture::instance().dump();
    EXPECT_TRUE(hub.expired());
    EXPECT_TRUE(registry.expired());
    EXPECT_TRUE(session.expired());

    EXPECT_TRUE(waitUntil([&] { return !processAlive(child); }, kEventWait));
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
}
