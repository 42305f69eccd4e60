// Updates with the real program in a fake installation: applying a pending
// update at start-up, a failed updater start, and the verification of the
// first start after an update with a testable client standing in for zqapp.

#include "app/UpdateTestSupport.h"
#include "hub/zqProtocol.h"
#include "hub/zqToken.h"
#include "support/LineClient.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace fs = boost::filesystem;
using namespace zqtest;

namespace {

// A client standing in for a testable zqapp: registers as blocking and
// testable, and keeps the "selfTest" request if one came before the answer.
struct TestableClient {
    // The client registers with request id 1 under client name "zq", with the given instance name,
    // token and testable flag. It reads the first message and, if that is a selfTest, keeps it and
    // reads again. registered is true only when that reply's result is exactly true.
    TestableClient(int port, const std::string& token, const std::string& name, bool testable = true)
        : client(static_cast<std::uint16_t>(port))
    {
        zqJson::Object params;
        params[kClientName] = std::string("zq");
        params[kClientInstance] = name;
        params[kTokenKey] = token;
        params[kTestable] = testable;
        // The port was narrowed to 16 bits above, since LineClient takes a std::uint16_t.
        client.sendJson(makeRequest(1, kMethodClientsRegister, kZQHubTarget, params));
        zqJson::Value first = client.readJson();
        if (memberOf(first, "method") == zqJson::Value(kMethodSelfTest)) {
            selfTest = first;
            first = client.readJson();
        }
        registered = memberOf(first, "result") == zqJson::Value(true);
    }

    // Sends a JSON-RPC 2.0 response that reuses the kept selfTest's id and carries the given
    // result, for example true to pass or false to fail. It returns whether the send worked.
    bool answer(const zqJson::Value& result)
    {
        zqJson::Object answer;
        answer["jsonrpc"] = "2.0";
        answer["id"] = memberOf(selfTest, "id");
        answer["result"] = result;
        return client.sendJson(answer);
    }

    LineClient client;
    // Stays null when no selfTest arrived, which is checked for the invalid state.
    zqJson::Value selfTest;
    bool registered = false;
};

// Ends the hub as a client would: asks it to quit, takes the quit it is
// told and leaves; the stand-in zqapp leaves on its own quit.
void quitHub(int port, const std::string& token)
{
    // The quitter registers as not testable, so no selfTest is sent to it. The hub is expected to
    // send a quit back before it ends.
    TestableClient quitter(port, token, "quitter", false);
    ASSERT_TRUE(quitter.registered);
    quitter.client.sendJson(makeNotification(kMethodQuit, kZQHubTarget));
    EXPECT_EQ(memberOf(quitter.client.readJson(), "method"), zqJson::Value(kMethodQuit));
}

// For a hub that an update failure stops by force: the still registered
// connection and the hub then hold each other until the process ends, and
// under the sanitizer the leak check would turn that into a failure status
// of its own.
ScopedEnv withoutLeakCheck()
{
    // Appends ":detect_leaks=0" to any existing ASAN_OPTIONS, so they are kept. With none set, the
    // value starts with ":".
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    return ScopedEnv("ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0");
}

bool logged(const HubBundle& hub, const std::string& text)
{
    // Polls the hub's log through waitUntil and returns its result.
    return waitUntil([&] { return !hub.logLinesWith(text).empty(); });
}

// The stand-in zqapp that the hub starts registers and stays until told to
// quit; crash reporting stays off.
class UpdateProgramTest : public ::testing::Test {
protected:
    // Message texts in log order, so indexOf can check which step came first.
    std::vector<std::string> messages() { return messagesOf(bundle.hub().logLines()); }

    // Starts the program and waits until its hub.ini names the port and token.
    void startPublished()
    {
        hub = bundle.hub().start();
        // Callers wrap this in ASSERT_NO_FATAL_FAILURE, so a hub.ini that never appears stops the
        // test.
        ASSERT_TRUE(bundle.hub().waitHubIni(port, token));
    }

    // Members are built in declaration order, so both variables are set before the bundle and the
    // hub exist.
    ScopedEnv mNoCrashReporter{"MOZ_CRASHREPORTER_DISABLE", "1"};
    ScopedEnv mClientMode{"FAKEAPP_MODE", "client"};
    UpdateHubBundle bundle;
    // The program of the test, ended before its installation goes.
    std::unique_ptr<ProgramRun> hub;
    int port = 0;
    // Filled from hub.ini by startPublished and used by every client of the test.
    std::string token;
};

} // namespace

TEST_F(UpdateProgramTest, APendingUpdateAtStartUpIsHandedToTheUpdaterBeforeAnySocketExists)
{
    bundle.addPendingUpdate("99.0");
    // In "run" mode the updater stays alive, so its liveness can be checked later.
    ScopedEnv updaterRuns("FAKEUPDATER_MODE", "run");
    // The start arguments are expected to reach the updater after the hub's path.
    hub = bundle.hub().start({"--zqlink", "zq://open it", "extra"});
    // The hub exits with 0 by itself, having handed the update off.
    EXPECT_EQ(hub->waitExit(), 0);

    const FakeAppRecord updater = bundle.waitForUpdater();
    const std::string updatesDir = bundle.updatesDir().string();
    const std::string installDir = bundle.bundle().string();
    EXPECT_EQ(updater.arguments,
              (std::vector<std::string>{(bundle.updatesDir() / "updater.app/Contents/MacOS/updater").string(),
                                        updatesDir, installDir, installDir, std::to_string(hub->pid()),
                                        fs::current_path().string(), bundle.hub().hub().string(), "--zqlink",
                                        "zq://open it", "extra"}));
    EXPECT_EQ(updater.descriptors, (std::vector<std::string>{"1 /dev/null", "2 /dev/null"}));
    // Its own session: no signal to the hub's group or terminal reaches it.
    const fs::path record = bundle.updaterRecords() / (std::to_string(updater.pid) + ".rec");
    EXPECT_EQ(iniValue(record, "sid"), std::to_string(updater.pid));

    EXPECT_EQ(readFile(bundle.updatesDir() / "update.status"), "Applying\n");
    // state=1 marks an update that was handed off but not yet verified.
    EXPECT_EQ(bundle.state(), "state=1\n");
    EXPECT_EQ(treeOf(bundle.backupDir()), treeOf(bundle.contentsDir()));
    // hub.ini was never written, and neither "removing hub.ini" nor "Hub terminating" appears. The
    // hub therefore leaves before any socket exists and skips its normal shutdown.
    EXPECT_FALSE(fs::exists(bundle.hub().hubIni()));
    const std::vector<std::string> lines = messages();
    const int buildLines = indexOf(lines, "extra arguments for zqClient: ");
    const int exiting = indexOf(lines, "zqUpdateMonitor::runProcessUpdates hub exiting to update");
    EXPECT_GE(buildLines, 0);
    // The exit to update comes only after the line with the client's extra arguments.
    EXPECT_GT(exiting, buildLines);
    EXPECT_EQ(indexOf(lines, "removing hub.ini"), -1);
    EXPECT_EQ(indexOf(lines, "Hub terminating"), -1);

    // The updater still works while a new hub starts: the lock went with the old one.
    ASSERT_TRUE(processAlive(updater.pid));
    // A second hub moves the state from 1 to 2 at its first start after the update.
    auto next = bundle.hub().start();
    EXPECT_TRUE(bundle.hub().waitHubIni(port, token));
    EXPECT_EQ(bundle.state(), "state=2\n");
    quitHub(port, token);
    EXPECT_EQ(next->waitExit(), 0);
    ::kill(updater.pid, SIGKILL);
}

TEST_F(UpdateProgramTest, SaferAFailedUpdaterStartPutsTheStatusBackAndTheHubRuns)
{
    bundle.addPendingUpdate("99.0");
    // A non-executable updater makes the start fail inside the hub at start-up.
    fs::permissions(bundle.updaterProgram(), fs::perms(0644));
    ASSERT_NO_FATAL_FAILURE(startPublished());

    EXPECT_EQ(readFile(bundle.updatesDir() / "update.status"), "pending\n");
    // No state file is written, since nothing was handed off. The hub logs the exception and keeps
    // running.
    EXPECT_FALSE(fs::exists(bundle.stateFile()));
    EXPECT_GE(indexOf(messages(), "zqUpdateMonitor::runProcessUpdates Exception: "), 0);
    quitHub(port, token);
    EXPECT_EQ(hub->waitExit(), 0);
}

TEST_F(UpdateProgramTest, TheFirstStartAfterAnUpdateIsVerifiedByTheSelfTestOfATestableClient)
{
    // state=1 stands for an update applied but not yet started. The backup's MacOS directory gives
    // the later removal something to delete.
    bundle.writeState("state=1\n");
    fs::create_directories(bundle.backupDir() / "MacOS");
    ASSERT_NO_FATAL_FAILURE(startPublished());
    EXPECT_EQ(bundle.state(), "state=2\n");

    // Registering as testable brings a selfTest addressed to "#zqapp-1", and the state moves from
    // 2 to 3.
    TestableClient zqapp(port, token, "zqapp-1");
    ASSERT_TRUE(zqapp.registered);
    ASSERT_EQ(memberOf(zqapp.selfTest, "method"), zqJson::Value(kMethodSelfTest));
    EXPECT_EQ(memberOf(zqapp.selfTest, "target"), zqJson::Value("#zqapp-1"));
    EXPECT_EQ(bundle.state(), "state=3\n");

    // The prolong request, id 2, is answered true while the test is still pending.
    const zqJson::Value prolonged = zqapp.client.call(makeRequest(2, kMethodUpdateMonitorProlong, kZQHubTarget));
    EXPECT_EQ(memberOf(prolonged, "result"), zqJson::Value(true));

    // A passing answer brings state 0 and removes the backup. No restore is started.
    ASSERT_TRUE(zqapp.answer(true));
    EXPECT_TRUE(waitUntil([&] { return bundle.state() == "state=0\n"; }));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(bundle.backupDir()); }));
    zqapp.client.close();
    quitHub(port, token);
    EXPECT_EQ(hub->waitExit(), 0);
    EXPECT_FALSE(bundle.restoreStarted());
}

TEST_F(UpdateProgramTest, TheStandInZqappStartedByTheHubPassesItsSelfTest)
{
    // With FAKEAPP_TESTABLE, the zqapp the hub starts registers as testable and answers its
    // selfTest itself.
    ScopedEnv testable("FAKEAPP_TESTABLE", "1");
    bundle.writeState("state=1\n");
    fs::create_directories(bundle.backupDir());
    ASSERT_NO_FATAL_FAILURE(startPublished());

    EXPECT_TRUE(waitUntil([&] { return bundle.state() == "state=0\n"; }));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(bundle.backupDir()); }));
    quitHub(port, token);
    EXPECT_EQ(hub->waitExit(), 0);
    EXPECT_GE(indexOf(messages(), "zqUpdateMonitor::onClientTestDone successful"), 0);
    EXPECT_FALSE(bundle.restoreStarted());
}

TEST_F(UpdateProgramTest, TheStandInZqappFailingItsSelfTestForcesTheHubDownAndRestores)
{
    ScopedEnv testable("FAKEAPP_TESTABLE", "1");
    ScopedEnv failing("FAKEAPP_FAIL", "[\"selfTest\"]");
    // This must outlive the hub, so it is held until the test ends.
    const ScopedEnv noLeakCheck = withoutLeakCheck();
    bundle.writeState("state=1\n");
    hub = bundle.hub().start();
    // The hub is forced down yet exits with 0.
    EXPECT_EQ(hub->waitExit(), 0);

    const FakeAppRecord restore = bundle.waitForRestore();
    // restore.sh gets the profile "Vendor/Suite" and the bundle path as separate arguments. The
    // state stays at 3.
    EXPECT_EQ(restore.arguments, (std::vector<std::string>{(bundle.binDir() / "restore.sh").string(), "Vendor/Suite",
                                                           bundle.bundle().string()}));
    EXPECT_EQ(bundle.state(), "state=3\n");
    const std::vector<std::string> lines = messages();
    EXPECT_GE(indexOf(lines, "zqUpdateMonitor::testResponse: error response"), 0);
    EXPECT_GE(indexOf(lines, "zqUpdateMonitor::onClientTestDone - test failed: "), 0);
}

TEST_F(UpdateProgramTest, AClosedConnectionBeforeTheAnswerKeepsStateThreeWithoutRestoring)
{
    // At state 3 a registering testable client is still sent a selfTest.
    bundle.writeState("state=3\n");
    ASSERT_NO_FATAL_FAILURE(startPublished());

    {
        TestableClient zqapp(port, token, "zqapp-1");
        ASSERT_TRUE(zqapp.registered);
        EXPECT_EQ(memberOf(zqapp.selfTest, "method"), zqJson::Value(kMethodSelfTest));
    }
    EXPECT_TRUE(logged(bundle.hub(),
                       "zqUpdateMonitor::testResponse: got response from hub, assume that the client has been closed"));
    quitHub(port, token);
    EXPECT_EQ(hub->waitExit(), 0);
    const std::vector<std::string> lines = messages();
    // No writeState is logged, the state stays at 3, and no restore runs.
    EXPECT_EQ(indexOf(lines, "zqUpdaterConfig::writeState"), -1);
    EXPECT_EQ(bundle.state(), "state=3\n");
    EXPECT_FALSE(bundle.restoreStarted());
}

TEST_F(UpdateProgramTest, AnInvalidStateIsShownAndNoClientIsTested)
{
    // State 7 lies outside the states these tests use.
    bundle.writeState("state=7\n");
    ASSERT_NO_FATAL_FAILURE(startPublished());
    {
        TestableClient zqapp(port, token, "zqapp-1");
        EXPECT_TRUE(zqapp.registered);
        // Registration still works, but no selfTest is sent.
        EXPECT_TRUE(zqapp.selfTest.isNull());
    }
    quitHub(port, token);
    EXPECT_EQ(hub->waitExit(), 0);
    // The hub writes this message to standard error and leaves the state file unchanged.
    EXPECT_NE(hub->standardError().find("Nieprawidłowy stan aktualizacji"), std::string::npos);
    EXPECT_EQ(bundle.state(), "state=7\n");
}

TEST_F(UpdateProgramTest, AnUnfinishedVerificationAtStartRestoresAndRefusesToStart)
{
    // state=2 at start means an earlier verification never finished.
    bundle.writeState("state=2\n");
    hub = bundle.hub().start();
    // The hub exits with 1 after launching the restore. It never logs its build version or writes
    // hub.ini.
    EXPECT_EQ(hub->waitExit(), 1);

    const FakeAppRecord restore = bundle.waitForRestore();
    EXPECT_EQ(restore.arguments, (std::vector<std::string>{(bundle.binDir() / "restore.sh").string(), "Vendor/Suite",
                                                           bundle.bundle().string()}));
    EXPECT_FALSE(fs::exists(bundle.hub().hubIni()));
    const std::vector<std::string> lines = messages();
    EXPECT_GE(indexOf(lines, "zqUpdateMonitor::runRestore: launching restore script"), 0);
    EXPECT_EQ(indexOf(lines, "build version: "), -1);
    EXPECT_EQ(bundle.state(), "state=2\n");
}

TEST_F(UpdateProgramTest, AnUpdateOnExitIsHandedToTheUpdaterAfterHubIniIsRemoved)
{
    ASSERT_NO_FATAL_FAILURE(startPublished());
    // Downloaded while the hub runs.
    bundle.addPendingUpdate("99.0");
    {
        TestableClient client(port, token, "asker");
        ASSERT_TRUE(client.registered);
        // The updateOnExit request, id 2, is answered true.
        const zqJson::Value answer = client.client.call(makeRequest(2, kMethodUpdateOnExit, kZQHubTarget));
        EXPECT_EQ(memberOf(answer, "result"), zqJson::Value(true));
    }
    quitHub(port, token);
    EXPECT_EQ(hub->waitExit(), 0);

    bundle.waitForUpdater();
    EXPECT_EQ(bundle.state(), "state=1\n");
    EXPECT_FALSE(fs::exists(bundle.hub().hubIni()));
    const std::vector<std::string> lines = messages();
    const int removing = indexOf(lines, "removing hub.ini");
    const int starting = indexOf(lines, "starting update on exit");
    EXPECT_GE(removing, 0);
    EXPECT_GT(starting, removing);
    // Order on quit: hub.ini is removed, then the update on exit starts, then the hub exits to
    // update. No "Hub terminating" is logged.
    EXPECT_GT(indexOf(lines, "zqUpdateMonitor::runProcessUpdates hub exiting to update"), starting);
    EXPECT_EQ(indexOf(lines, "Hub terminating"), -1);
}

TEST_F(UpdateProgramTest, WithoutARequestNoUpdateIsAppliedAtExit)
{
    ASSERT_NO_FATAL_FAILURE(startPublished());
    bundle.addPendingUpdate("99.0");
    quitHub(port, token);
    EXPECT_EQ(hub->waitExit(), 0);

    // Without the request, quitting ends normally and the update stays pending.
    EXPECT_EQ(readFile(bundle.updatesDir() / "update.status"), "pending\n");
    const std::vector<std::string> lines = messages();
    EXPECT_EQ(indexOf(lines, "starting update on exit"), -1);
    EXPECT_GE(indexOf(lines, "Hub terminating"), 0);
}

namespace {

// An installation whose path and profile hold a blank, a double quote, a
// dollar sign and a backquote, each of which the shell would otherwise take.
class AwkwardBundle : public UpdateLayout {
public:
    // Contains a blank, a double quote, "$HOME" and a backquoted word. The restore must receive
    // them as one unchanged argument.
    static constexpr const char* kProfile = "Ven dor/\"q$HOME`x`";

    // mDir is declared first, so it exists before these initializers use its path. HOME and the
    // XDG data and cache homes all point into it.
    AwkwardBundle()
        : mHome("HOME", (mDir.path() / "home").string()),
          mDataHome("XDG_DATA_HOME", (mDir.path() / "home" / "data").string()),
          mCacheHome("XDG_CACHE_HOME", (mDir.path() / "home" / "cache").string())
    {
        // The directory name holds a double quote, "$PATH", a backquote and blanks.
        const fs::path bundle = mDir.path() / "My \"$PATH` Apps" / "Suite.app";
        fs::create_directories(bundle / "Contents" / "MacOS");
        fs::create_directories(bundle / "Contents" / "Resources");
        fs::copy_file(ZQ_HUB_EXECUTABLE, bundle / "Contents" / "MacOS" / "zqhub");
        fs::copy_file(fakeAppPath(), bundle / "Contents" / "MacOS" / "zqapp");
        writeFile(bundle / "Contents" / "Resources" / "application.ini",
                  std::string("[App]\nName=Suite\nVendor=Vendor\nVersion=1.2.3\nProfile=") + kProfile + "\n");
        // The last path is the data home plus kProfile's two parts, split at its slash.
        install({bundle, bundle / "Contents" / "Resources" / "xulrunner", mDir.path() / "home" / "cache",
                 mDir.path() / "home" / "data" / "Ven dor" / "\"q$HOME`x`"});
    }

    // The copied hub executable inside the bundle.
    fs::path hub() const { return binDir() / "zqhub"; }

private:
    TempDir mDir;
    ScopedEnv mHome;
    ScopedEnv mDataHome;
    ScopedEnv mCacheHome;
};

} // namespace

TEST(UpdateProgramFailureTest, AFailedSelfTestForcesTheHubDownAndHandsTheRestoreItsWordsUnchanged)
{
    ScopedEnv noCrashReporter("MOZ_CRASHREPORTER_DISABLE", "1");
    ScopedEnv clientMode("FAKEAPP_MODE", "client");
    const ScopedEnv noLeakCheck = withoutLeakCheck();
    AwkwardBundle bundle;
    bundle.writeState("state=1\n");
    // This test does not use the fixture, so it sets the same environment variables by hand.
    ProgramRun hub(bundle.hub(), {});
    int port = 0;
    std::string token;
    // hub.ini is read from beside the state file, and polling continues until the port is positive
    // and the token is non-empty.
    const fs::path hubIni = bundle.stateFile().parent_path() / "hub.ini";
    ASSERT_TRUE(waitUntil([&] {
        port = std::atoi(iniValue(hubIni, "port").c_str());
        token = iniValue(hubIni, "token");
        return port > 0 && !token.empty();
    }));

    TestableClient zqapp(port, token, "zqapp-1");
    ASSERT_TRUE(zqapp.registered);
    ASSERT_TRUE(zqapp.answer(false));
    // On failure, the hub's standard error is printed with the message.
    EXPECT_EQ(hub.waitExit(), 0) << hub.standardError();

    const FakeAppRecord restore = bundle.waitForRestore();
    EXPECT_EQ(restore.arguments, (std::vector<std::string>{(bundle.binDir() / "restore.sh").string(),
                                                           AwkwardBundle::kProfile, bundle.bundle().string()}));
    // The restore is expected to run in the parent of the test's current directory.
    EXPECT_EQ(restore.cwd, fs::current_path().parent_path().string());
    EXPECT_EQ(bundle.state(), "state=3\n");
}
