// "quit" with the application launcher and real children: the fixture program
// stands in for zqapp, registers with the hub and obeys or ignores "quit".

#include "methods/zqMethodQuit.h"
#include "methods/zqMethodRunApp.h"

#include "env/zqDirectories.h"
#include "support/EnvInstallation.h"
#include "support/HubHarness.h"
#include "support/HubLogCapture.h"
#include "support/MethodsTestHelpers.h"
#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <set>

using namespace zqtest;
using std::chrono::milliseconds;

namespace {

class QuitChildrenTest : public ::testing::Test {
protected:
    QuitChildrenTest()
    {
        mInstall.init();
        parseCommandLine({mInstall.executable().string()});
        boost::filesystem::create_symlink(fakeAppPath(), boost::filesystem::path(zqDirectories::getBinDir()) / "zqapp");

        mHub.reset(new HubHarness({zqMethodQuit::create(), mRunApp}));
        mPort.reset(new ScopedEnv("FAKEAPP_HUB_PORT", std::to_string(mHub->port())));
        mToken.reset(new ScopedEnv("FAKEAPP_HUB_TOKEN", mHub->token()));
        HubLogCapture::instance().clear();
        mCaller = mHub->connectAndRegister("tester", "tester");
    }

    ~QuitChildrenTest() override
    {
        if (!mHub->loopEnded())
            mHub->onLoop([this] {
                mRunApp->shutdown(mHub->hub());
                return 0;
            });
        // Let go of our share of the launcher first, so that it goes with the
        // hub and before the harness's loop, whatever it holds on that loop.
        mRunApp.reset();
        mCaller.reset();
        mHub.reset();
        // Children the stopped loop could not reap are reaped here.
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
    }

    // Starts the fixture as zqapp; it registers with the hub and then writes
    // its record, whose pid is returned.
    int startClient(bool ignoreQuit)
    {
        ScopedEnv ignore("FAKEAPP_IGNORE_QUIT", ignoreQuit ? "1" : "0");
        const zqJson::Value answer =
            mCaller->call(makeRequest(++mId, "run.zqClient", "#zqhub", zqJson::Object{{"arguments", zqJson::Array()}}));
        EXPECT_TRUE(isResultTrue(answer)) << zqJson::write(answer);
        mStarted += 1;
        const std::vector<FakeAppRecord> records = waitForFakeAppRecords(mRecords.path(), mStarted);
        for (const FakeAppRecord& record : records) {
            if (!mKnownPids.count(record.pid)) {
                mKnownPids.insert(record.pid);
                return record.pid;
            }
        }
        ADD_FAILURE() << "no record of the new child";
        return 0;
    }

    zqJson::Value quit(const zqJson::Object& params)
    {
        return mCaller->call(makeRequest(++mId, "quit", "#zqhub", params));
    }

    static std::string terminatingLine(int pid)
    {
        return "zqMethodRunApp::shutdown: terminating process, pid: " + std::to_string(pid);
    }

    // The hub reaped the child, which ended by itself with status 0.
    static std::string exitedLine(int pid)
    {
        return "zqProcessStreamSession: child ended, pid: " + std::to_string(pid) + ", status: 0";
    }

    EnvInstallation mInstall;
    TempDir mRecords;
    ScopedEnv mMode{"FAKEAPP_MODE", "client"};
    ScopedEnv mRecordDir{"FAKEAPP_RECORD_DIR", mRecords.path().string()};
    ScopedEnv mLifetime{"FAKEAPP_LIFETIME", "30"};
    std::shared_ptr<zqMethodRunApp> mRunApp = zqMethodRunApp::create();
    std::unique_ptr<HubHarness> mHub;
    std::unique_ptr<ScopedEnv> mPort;
    std::unique_ptr<ScopedEnv> mToken;
    std::unique_ptr<LineClient> mCaller;
    std::set<int> mKnownPids;
    size_t mStarted = 0;
    int mId = 0;
};

} // namespace

TEST_F(QuitChildrenTest, KillTimeoutKillsTheChildThatIgnoresQuitAndStopsTheHub)
{
    const int obeying = startClient(false);
    const int ignoring = startClient(true);

    // The kill timer comes with a second quit, once the hub has reaped the
    // child that obeyed the first: how fast a child obeys on a loaded
    // machine must not decide which one is killed.
    ASSERT_TRUE(isResultTrue(quit(zqJson::Object{{"sendQuitToCaller", false}})));
    ASSERT_TRUE(HubLogCapture::instance().waitFor(exitedLine(obeying), kEventWait))
        << HubLogCapture::instance().dump();
    EXPECT_TRUE(processAlive(ignoring));
    ASSERT_TRUE(isResultTrue(quit(zqJson::Object{{"killTimeout", 1}, {"sendQuitToCaller", false}})));

    EXPECT_TRUE(mHub->waitLoopEnded(kEventWait));
    EXPECT_TRUE(waitUntil([&] { return !processAlive(ignoring); }, kEventWait));
    EXPECT_EQ(1u, HubLogCapture::instance().count(terminatingLine(ignoring))) << HubLogCapture::instance().dump();
    EXPECT_EQ(0u, HubLogCapture::instance().count(terminatingLine(obeying)));

    int status = 0;
    ASSERT_EQ(ignoring, ::waitpid(ignoring, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
}

TEST_F(QuitChildrenTest, WithoutKillTimeoutChildrenAreLeftAlone)
{
    const int ignoring = startClient(true);

    ASSERT_TRUE(isResultTrue(quit(zqJson::Object{{"sendQuitToCaller", false}})));

    EXPECT_FALSE(mHub->waitLoopEnded(milliseconds(1000)));
    EXPECT_TRUE(processAlive(ignoring));
    EXPECT_EQ(0u, HubLogCapture::instance().count("terminating process"));
    const zqJson::Value refused =
        mCaller->call(makeRequest(++mId, "run.zqClient", "#zqhub", zqJson::Object{{"arguments", zqJson::Array()}}));
    EXPECT_EQ(10912, errorCodeOf(refused));
}
