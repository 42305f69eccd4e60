// Verification of the first start after an update, on a real hub over
// loopback TCP: the state file's moves, the "selfTest" exchange with a
// testable client, the waits, "update-monitor.prolong" and the restore.

#include "app/UpdateTestSupport.h"
#include "app/zqUpdateMonitor.h"
#include "env/zqDirectories.h"
#include "env/zqPlatform.h"
#include "hub/zqProtocol.h"
#include "support/HubHarness.h"
#include "support/HubLogCapture.h"
#include "support/LogCapture.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>

#include <sys/mount.h>

using namespace zqtest;
namespace fs = boost::filesystem;

namespace {

// The texts of the errors the monitor shows, as they appear in the hub log; the tests match them
// exactly.
const char* const kDisplayInvalidState = "zqDisplay::error: Nieprawidłowy stan aktualizacji";
const char* const kDisplayCannotWrite = "zqDisplay::error: Nie można zapisać stanu aktualizacji";

class UpdateMonitorTest : public ::testing::Test {
protected:
    // The installation with the state file holding stateText ("" for none),
    // a monitor made from it and a hub on which it was started.
    void startHub(const std::string& stateText, int waitSeconds = zqUpdateMonitor::kDefaultWaitSeconds)
    {
        // The environment is prepared, and the state file written, before the monitor is made and
        // started, so it finds that state when it starts.
        installation.env().init();
        // An empty text means there is no state file at all, not an empty file.
        if (!stateText.empty())
            installation.writeState(stateText);
        // Clears the capture so that counts and waits see only this test's lines.
        HubLogCapture::instance().clear();
        monitor = zqUpdateMonitor::create();
        monitor->setWaitSeconds(waitSeconds);
        // The harness is built without starting its loop, so monitor->start is given the hub
        // before any client can connect. Starting the loop first could let a registration slip
        // past the monitor.
        HubHarness::Options options;
        options.start = false;
        harness.reset(new HubHarness({monitor}, options));
        monitor->start(harness->hub());
        harness->start();
    }

    // Sends "clients.register" for a testable instance; the answer is left
    // unread, so the test sees what comes before it.
    std::unique_ptr<LineClient> sendTestableRegistration(const std::string& instance)
    {
        std::unique_ptr<LineClient> client = harness->connect();
        zqJson::Object extra;
        // kTestable set to true in the extra params marks the instance as one the monitor may
        // test.
        extra[kTestable] = true;
        // The registration uses id 1, the id registerAndTakeSelfTest expects on the answer.
        EXPECT_TRUE(client->sendJson(
            makeRequest(1, kMethodClientsRegister, kZQHubTarget, harness->registerParams("zq", instance, extra))));
        return client;
    }

    // Registers a testable instance and returns the "selfTest" request that
    // must reach it before the answer to its registration.
    zqJson::Value registerAndTakeSelfTest(std::unique_ptr<LineClient>& client, const std::string& instance)
    {
        client = sendTestableRegistration(instance);
        // Reading selfTest first, then the answer, checks their order: the request reaches the
        // client before the answer to its registration.
        const zqJson::Value selfTest = client->readJson();
        // Comparing the written JSON against "\"selfTest\"" also fails when the method member is
        // not a string.
        EXPECT_EQ(zqJson::write(memberOf(selfTest, "method")), "\"selfTest\"");
        const zqJson::Value answer = client->readJson();
        EXPECT_EQ(memberOf(answer, "id"), zqJson::Value(1));
        EXPECT_EQ(memberOf(answer, "result"), zqJson::Value(true));
        return selfTest;
    }

    // The text of the state file as it is on disk now.
    std::string state() { return installation.state(); }

    UpdateInstallation installation;
    std::shared_ptr<zqUpdateMonitor> monitor;
    std::unique_ptr<HubHarness> harness;
};

// A JSON-RPC message with the request's id and a single member, "result" or "error", holding the
// value, so a test can send either kind of answer.
zqJson::Value answerTo(const zqJson::Value& request, const std::string& member, const zqJson::Value& value)
{
    zqJson::Object answer;
    answer["jsonrpc"] = "2.0";
    answer["id"] = memberOf(request, "id");
    answer[member] = value;
    return answer;
}

// The error member of a JSON-RPC error answer, with its code and message.
zqJson::Value errorObject(int code, const std::string& message)
{
    zqJson::Object error;
    error["code"] = code;
    error["message"] = message;
    return error;
}

} // namespace

// With no state file, the registration's answer is the first message, with no selfTest before it.
// The state stays 0, join never logs, and no state file is created.
TEST_F(UpdateMonitorTest, WithoutAStateFileNothingIsVerified)
{
    startHub("");
    std::unique_ptr<LineClient> client = sendTestableRegistration("first");
    const zqJson::Value answer = client->readJson();
    EXPECT_EQ(memberOf(answer, "result"), zqJson::Value(true));
    EXPECT_EQ(monitor->getState(), 0);
    EXPECT_EQ(HubLogCapture::instance().count("zqUpdateMonitor::join()"), 0u);
    EXPECT_FALSE(fs::exists(installation.stateFile()));
}

TEST_F(UpdateMonitorTest, StateOneBecomesTwoAtOnceAndTheSelfTestOfATestableClientEndsItWithZero)
{
    startHub("state=1\n");
    // State 1 is rewritten as 2 as soon as the monitor starts, before any client connects.
    EXPECT_EQ(state(), "state=2\n");
    // The backup is given content, so its removal is checked on a tree that is not empty.
    fs::create_directories(installation.backupDir() / "MacOS");

    std::unique_ptr<LineClient> client;
    const zqJson::Value selfTest = registerAndTakeSelfTest(client, "tested");
    // Sending selfTest moves the state to 3.
    EXPECT_EQ(state(), "state=3\n");
    EXPECT_EQ(memberOf(selfTest, "target"), zqJson::Value("#tested"));
    EXPECT_EQ(memberOf(selfTest, "from"), zqJson::Value("#zqhub"));
    EXPECT_EQ(memberOf(selfTest, "params"), zqJson::Value(zqJson::Object()));
    // The hub's own request id is at least 1000000000, far from the ids 1 and 7 the client uses
    // here.
    EXPECT_GE(memberOf(selfTest, "id").getInt(), 1000000000);

    ASSERT_TRUE(client->sendJson(answerTo(selfTest, "result", true)));
    ASSERT_TRUE(HubLogCapture::instance().waitFor("zqUpdateMonitor::onClientTestDone successful"));
    // The backup is removed after the success line is logged, so the test waits for it.
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(installation.backupDir()); }));
    EXPECT_TRUE(HubLogCapture::instance().contains(2, "zqUpdateMonitor::removeBackup: removing backup: \""
                                                          + installation.backupDir().string() + "\""));
    EXPECT_EQ(state(), "state=0\n");
    // Success leaves the hub running; only a failure ends its loop.
    EXPECT_FALSE(harness->loopEnded());

    // Verified: prolonging only logs, and a later testable client is not tested.
    const zqJson::Value prolonged = client->call(makeRequest(7, kMethodUpdateMonitorProlong, kZQHubTarget));
    // Once verified, prolong answers true and only logs.
    EXPECT_EQ(memberOf(prolonged, "result"), zqJson::Value(true));
    std::unique_ptr<LineClient> later = sendTestableRegistration("later");
    // A later testable client gets its answer with no selfTest before it, and the monitor logs
    // that it skipped it.
    EXPECT_EQ(memberOf(later->readJson(), "result"), zqJson::Value(true));
    EXPECT_TRUE(HubLogCapture::instance().contains(
        4, "zqUpdateMonitor::onClientRegistered: got testable Client when isOk() == true"));
    EXPECT_FALSE(installation.restoreStarted());
}

namespace {

// member names the JSON-RPC member the client answers with. reason is the text expected after
// "test failed: ", empty when the answer is a result.
struct FailedAnswer {
    const char* name;
    const char* member;  // "result" or "error"
    zqJson::Value value;
    const char* reason;
};

// Lets gtest print a case by its name.
std::ostream& operator<<(std::ostream& out, const FailedAnswer& c) { return out << c.name; }

// The fixture's helpers combined with a parameter for each kind of failed answer.
class UpdateMonitorFailedAnswerTest : public UpdateMonitorTest, public ::testing::WithParamInterface<FailedAnswer> {};

} // namespace

// Every answer except result true ends the hub's loop. The restore then starts with the script,
// the profile "Vendor/Suite" and the bundle path, and the state stays 3.
TEST_P(UpdateMonitorFailedAnswerTest, AnyAnswerButTrueForcesTheHubDownAndStartsTheRestore)
{
    const FailedAnswer& c = GetParam();
    startHub("state=2\n");
    std::unique_ptr<LineClient> client;
    const zqJson::Value selfTest = registerAndTakeSelfTest(client, "tested");

    ASSERT_TRUE(client->sendJson(answerTo(selfTest, c.member, c.value)));
    ASSERT_TRUE(harness->waitLoopEnded());
    EXPECT_TRUE(HubLogCapture::instance().contains(
        4, std::string("zqUpdateMonitor::onClientTestDone - test failed: ") + c.reason));
    // Only an error answer logs the error-response line, exactly once.
    EXPECT_EQ(HubLogCapture::instance().count("zqUpdateMonitor::testResponse: error response"),
              std::string(c.member) == "error" ? 1u : 0u);

    const FakeAppRecord restore = installation.waitForRestore();
    EXPECT_EQ(restore.arguments, (std::vector<std::string>{(installation.binDir() / "restore.sh").string(),
                                                           "Vendor/Suite", installation.env().bundle().string()}));
    EXPECT_EQ(state(), "state=3\n");
}

// false, 1, the string "true" and null all differ from the boolean true. The error case expects
// its message as the reason.
INSTANTIATE_TEST_SUITE_P(Answers, UpdateMonitorFailedAnswerTest,
                         ::testing::Values(FailedAnswer{"False", "result", false, ""},
                                           FailedAnswer{"Number", "result", 1, ""},
                                           FailedAnswer{"Text", "result", "true", ""},
                                           FailedAnswer{"Null", "result", nullptr, ""},
                                           FailedAnswer{"Error", "error", errorObject(5, "disk broken"),
                                                        "disk broken"}),
                         [](const ::testing::TestParamInfo<FailedAnswer>& info) { return std::string(info.param.name); });

// When the tested client closes, the answer to selfTest comes from the hub instead. The monitor
// treats that as no decision: the state stays 3, the hub keeps running, and the next testable
// client is tested in its place.
TEST_F(UpdateMonitorTest, AClosedConnectionDecidesNothingAndTheNextTestableClientIsTested)
{
    startHub("state=2\n");
    std::unique_ptr<LineClient> client;
    registerAndTakeSelfTest(client, "first");
    client->close();
    ASSERT_TRUE(HubLogCapture::instance().waitFor(
        "zqUpdateMonitor::testResponse: got response from hub, assume that the client has been closed"));
    EXPECT_EQ(state(), "state=3\n");
    EXPECT_FALSE(harness->loopEnded());

    std::unique_ptr<LineClient> second;
    const zqJson::Value selfTest = registerAndTakeSelfTest(second, "second");
    EXPECT_EQ(memberOf(selfTest, "target"), zqJson::Value("#second"));
    ASSERT_TRUE(second->sendJson(answerTo(selfTest, "result", true)));
    // Success by the second client writes state 0.
    EXPECT_TRUE(waitUntil([&] { return state() == "state=0\n"; }));
    EXPECT_TRUE(HubLogCapture::instance().contains(2, "zqUpdateMonitor::onClientTestDone successful"));
}

// A 1 s wait with no testable client fails the update. The state stays 2, since no selfTest was
// sent, and the restore starts.
TEST_F(UpdateMonitorTest, NoTestableClientWithinTheWaitFailsTheUpdate)
{
    startHub("state=1\n", 1);
    ASSERT_TRUE(harness->waitLoopEnded());
    EXPECT_TRUE(HubLogCapture::instance().contains(4, "zqUpdateMonitor::Timeout on register expired!"));
    installation.waitForRestore();
    EXPECT_EQ(state(), "state=2\n");
}

// selfTest is sent but left unanswered for 1 s: the selfTest timeout fails the update, with the
// state at 3.
TEST_F(UpdateMonitorTest, NoAnswerWithinTheWaitFailsTheUpdate)
{
    startHub("state=2\n", 1);
    std::unique_ptr<LineClient> client;
    registerAndTakeSelfTest(client, "silent");
    ASSERT_TRUE(harness->waitLoopEnded());
    EXPECT_TRUE(HubLogCapture::instance().contains(4, "zqUpdateMonitor::Timeout on selfTest expired!"));
    installation.waitForRestore();
    EXPECT_EQ(state(), "state=3\n");
}

// The register wait is 2 s. A prolong after 1 s restarts it, so the loop ends about 3 s after the
// start; the 2900 ms bound allows for slack.
TEST_F(UpdateMonitorTest, ProlongRestartsTheRunningWait)
{
    const auto started = std::chrono::steady_clock::now();
    startHub("state=1\n", 2);
    // The client registers without kTestable, so it is never sent a selfTest and the register wait
    // keeps running.
    std::unique_ptr<LineClient> client = harness->connectAndRegister("other", "prolonger");
    // The point of the test is a prolong in the middle of the wait.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The hub answers prolong with true even while the update is unverified.
    const zqJson::Value answer = client->call(makeRequest(3, kMethodUpdateMonitorProlong, kZQHubTarget));
    EXPECT_EQ(memberOf(answer, "result"), zqJson::Value(true));
    EXPECT_TRUE(HubLogCapture::instance().contains(2, "zqUpdateMonitor::prolongTimer executing"));
    EXPECT_TRUE(HubLogCapture::instance().waitFor("zqUpdateMonitor::Timeout canceled / restarted"));

    ASSERT_TRUE(harness->waitLoopEnded());
    // Without the prolong the wait would have ended 2 s after the start.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    EXPECT_TRUE(HubLogCapture::instance().contains(4, "zqUpdateMonitor::Timeout on register expired!"));
}

// With state 3 at start, the state is not rewritten while the first testable client is tested.
// Only its successful answer writes 0.
TEST_F(UpdateMonitorTest, StateThreeAtStartTestsTheFirstTestableClientWithoutWritingTheState)
{
    startHub("state=3\n");
    std::unique_ptr<LineClient> client;
    const zqJson::Value selfTest = registerAndTakeSelfTest(client, "tested");
    // No writeState line appears before the answer.
    EXPECT_EQ(HubLogCapture::instance().count("zqUpdaterConfig::writeState"), 0u);
    EXPECT_EQ(state(), "state=3\n");
    ASSERT_TRUE(client->sendJson(answerTo(selfTest, "result", true)));
    EXPECT_TRUE(waitUntil([&] { return state() == "state=0\n"; }));
    EXPECT_TRUE(HubLogCapture::instance().contains(2, "zqUpdateMonitor::onClientTestDone successful"));
}

// State 7 is invalid. The error is shown, testable clients are only logged and never sent
// selfTest, and the file keeps its 7.
TEST_F(UpdateMonitorTest, AnInvalidStateIsShownAndTestableClientsAreOnlyLogged)
{
    startHub("state=7\n");
    EXPECT_TRUE(HubLogCapture::instance().contains(4, kDisplayInvalidState));
    std::unique_ptr<LineClient> client = sendTestableRegistration("logged");
    EXPECT_EQ(memberOf(client->readJson(), "result"), zqJson::Value(true));
    EXPECT_TRUE(HubLogCapture::instance().contains(2, "zqUpdateMonitor::join(): logged"));
    EXPECT_TRUE(HubLogCapture::instance().contains(2, "zqUpdateMonitor::join(): testable client registered"));
    EXPECT_EQ(HubLogCapture::instance().count("sending self test"), 0u);
    EXPECT_EQ(state(), "state=7\n");
}

TEST_F(UpdateMonitorTest, AStateThatCannotBeWrittenIsShownAndTheVerificationGoesOn)
{
    startHub("state=2\n");
    // The state file is replaced by a directory holding an entry, so writing the state fails.
    fs::remove(installation.stateFile());
    fs::create_directories(installation.stateFile() / "blocker");
    std::unique_ptr<LineClient> client;
    const zqJson::Value selfTest = registerAndTakeSelfTest(client, "tested");
    EXPECT_TRUE(HubLogCapture::instance().contains(4, kDisplayCannotWrite));
    // The monitor's own state still moves to 3 even though the file could not be written.
    EXPECT_EQ(monitor->getState(), 3);
}

// checkState with state 2 at start returns false, refusing the start, and launches the restore
// with the installation's profile and bundle. The state file is left as it was.
TEST(UpdateMonitorCheckTest, StateTwoAtStartStartsTheRestoreAndRefusesTheStart)
{
    UpdateInstallation installation;
    installation.env().init();
    installation.writeState("state=2\n");
    std::shared_ptr<zqUpdateMonitor> monitor = zqUpdateMonitor::create();

    EXPECT_FALSE(monitor->checkState());
    const FakeAppRecord restore = installation.waitForRestore();
    EXPECT_EQ(restore.arguments, (std::vector<std::string>{(installation.binDir() / "restore.sh").string(),
                                                           "Vendor/Suite", installation.env().bundle().string()}));
    std::string cwd;
    zqPlatform::getCurrentDirectory(cwd);
    // The restore runs in the parent of the process's working directory.
    EXPECT_EQ(restore.cwd, fs::path(cwd).parent_path().string());
    EXPECT_EQ(readFile(installation.stateFile()), "state=2\n");
}

namespace {

// One case of a missing profile, each run as its own test because application.ini is read once per
// process.
struct NoProfileCase {
    const char* name;
    const char* applicationIni;  // nullptr: no file
    int level;                   // of the line that says why the profile is ZQ
    const char* why;             // that line's text, or its start
};

// Lets gtest show a case by its name.
void PrintTo(const NoProfileCase& c, std::ostream* os) { *os << c.name; }

// The exact text of the warning for a missing or empty Profile, or a missing application.ini.
const char* const kNoProfile = "zqUpdateMonitor::runRestore: no profile in application.ini, using ZQ";
// Followed by the reader's text.
const char* const kCantRead = "zqUpdateMonitor::runRestore: can't read application.ini: ";

// application.ini is read once per process, so each case is a test of its own.
class UpdateMonitorNoProfileTest : public ::testing::TestWithParam<NoProfileCase> {};

} // namespace

// Every case hands "ZQ" to the restore. Exactly one line tells why, at the case's level; an ERROR
// line must start with kCantRead and carry the reader's text after it.
TEST_P(UpdateMonitorNoProfileTest, TheRestoreGetsTheProfileZQ)
{
    EnvInstallation::Options options;
    // A null applicationIni means no file is written.
    options.applicationIni = GetParam().applicationIni != nullptr;
    if (options.applicationIni)
        options.applicationIniText = GetParam().applicationIni;
    UpdateInstallation installation(options);
    // Without a usable application.ini the per-user files lie in the working
    // directory: a fresh one for this test.
    TempDir cwd;
    const fs::path previous = fs::current_path();
    // Per-user files land in the working directory when application.ini gives no usable names, so
    // each case uses a fresh temporary directory.
    fs::current_path(cwd.path());
    installation.env().init();
    // The state path is asked of zqDirectories because it depends on what was read from
    // application.ini.
    writeFile(zqDirectories::getUpdateStateIniFile(), "state=2\n");
    LogCapture capture;

    EXPECT_FALSE(zqUpdateMonitor::create()->checkState());
    const FakeAppRecord restore = installation.waitForRestore();
    // The directory is restored before the ASSERT below, which could otherwise return early and
    // leave it changed.
    fs::current_path(previous);

    EXPECT_EQ(restore.arguments, (std::vector<std::string>{(installation.binDir() / "restore.sh").string(), "ZQ",
                                                           installation.env().bundle().string()}));
    std::vector<std::pair<int, std::string>> why;
    for (const auto& line : capture.lines()) {
        const std::string message = messageOf(line.second);
        // rfind with position 0 is a starts-with test; only lines from these two prefixes count.
        if (message.rfind("zqUpdateMonitor::runRestore: no profile", 0) == 0
            || message.rfind("zqUpdateMonitor::runRestore: can't read", 0) == 0)
            why.emplace_back(line.first, message);
    }
    ASSERT_EQ(why.size(), 1u);
    EXPECT_EQ(why[0].first, GetParam().level) << why[0].second;
    const std::string expected = GetParam().why;
    // For the error case, only the prefix is fixed: the message must start with it and be longer.
    if (GetParam().level == logging::LEVEL_ERROR) {
        EXPECT_EQ(why[0].second.rfind(expected, 0), 0u) << why[0].second;
        EXPECT_GT(why[0].second.size(), expected.size()) << "no reader's text";
    } else {
        EXPECT_EQ(why[0].second, expected);
    }
}

// The last case has an unclosed section header, which the reader rejects.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateMonitorNoProfileTest,
    ::testing::Values(NoProfileCase{"EmptyProfile", "[App]\nName=Suite\nVendor=Vendor\nVersion=1.2.3\nProfile=\n",
                                    logging::LEVEL_WARN, kNoProfile},
                      NoProfileCase{"NoProfileKey", "[App]\nName=Suite\nVendor=Vendor\nVersion=1.2.3\n",
                                    logging::LEVEL_WARN, kNoProfile},
                      NoProfileCase{"NoApplicationIni", nullptr, logging::LEVEL_WARN, kNoProfile},
                      NoProfileCase{"ApplicationIniTheReaderRefuses", "[App\nProfile=Vendor/Suite\n",
                                    logging::LEVEL_ERROR, kCantRead}),
    [](const ::testing::TestParamInfo<NoProfileCase>& info) { return std::string(info.param.name); });

// Every state other than 2, including no file and the invalid 7, lets the hub start and starts no
// restore. Each text gets a fresh installation.
TEST(UpdateMonitorCheckTest, OtherStatesLetTheHubStart)
{
    for (const char* text : {"", "state=0\n", "state=1\n", "state=3\n", "state=7\n"}) {
        UpdateInstallation installation;
        installation.env().init();
        // An empty text means no state file is written.
        if (*text)
            installation.writeState(text);
        EXPECT_TRUE(zqUpdateMonitor::create()->checkState()) << text;
        EXPECT_FALSE(installation.restoreStarted()) << text;
    }
}

namespace {

// runProcessUpdates ends the process when it hands an update over, so it
// runs in a death test's child; what it left on disk is looked at here.
class UpdateMonitorProcessTest : public ::testing::Test {
protected:
    // In the "fast" style the death test's child is forked directly, without re-running the test
    // binary. SetUp leaves a pending update with version 99.0.
    void SetUp() override
    {
        ::testing::FLAGS_gtest_death_test_style = "fast";
        installation.env().init();
        installation.addPendingUpdate("99.0");
    }

    UpdateInstallation installation;
};

} // namespace

TEST_F(UpdateMonitorProcessTest, AHandedOverUpdateRecordsStateOneAndExitsWithZero)
{
    std::shared_ptr<zqUpdateMonitor> monitor = zqUpdateMonitor::create();
    // The child hands the update over and exits 0; the parent then inspects what it left on disk.
    EXPECT_EXIT(monitor->runProcessUpdates(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(installation.stateFile()), "state=1\n");
    EXPECT_EQ(readFile(installation.updatesDir() / "update.status"), "Applying\n");
    // The backup is made while handing over from the unverified state.
    EXPECT_TRUE(fs::is_directory(installation.backupDir()));
    installation.waitForUpdater();
}

TEST_F(UpdateMonitorProcessTest, NoBackupWhileAnEarlierUpdateIsBeingVerified)
{
    // With an earlier update still at state 3, the handover writes state 1 but makes no backup.
    installation.writeState("state=3\n");
    std::shared_ptr<zqUpdateMonitor> monitor = zqUpdateMonitor::create();
    EXPECT_EXIT(monitor->runProcessUpdates(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(installation.stateFile()), "state=1\n");
    EXPECT_FALSE(fs::exists(installation.backupDir()));
    installation.waitForUpdater();
}

TEST_F(UpdateMonitorProcessTest, AFailureIsLoggedAndTheHubGoesOn)
{
    // Against the installation's 1.2.3 the first parts are equal, so the
    // comparison reaches the part that is no number, and raises there.
    writeFile(installation.updatesDir() / "update.version", "1.x\n");
    // The pending update's version "1.x" fails in the comparison.
    std::shared_ptr<zqUpdateMonitor> monitor = zqUpdateMonitor::create();
    HubLogCapture::instance().clear();

    // Returns, so that the run sequence goes on to start the hub.
    monitor->runProcessUpdates();

    // The version lines are logged before the failure, and no "exiting to update" line follows.
    HubLogCapture& log = HubLogCapture::instance();
    EXPECT_TRUE(log.contains(logging::LEVEL_INFO, "ProcessUpdates, appVersion: 1.2.3"));
    EXPECT_TRUE(log.contains(logging::LEVEL_INFO, "update version: 1.x"));
    EXPECT_TRUE(log.contains(logging::LEVEL_ERROR, "zqUpdateMonitor::runProcessUpdates Exception: ")) << log.dump();
    EXPECT_EQ(log.count("zqUpdateMonitor::runProcessUpdates hub exiting to update"), 0u);
    // Nothing was applied: no state, no backup, no updater, the update left
    // as the downloader left it.
    EXPECT_FALSE(fs::exists(installation.stateFile()));
    EXPECT_FALSE(fs::exists(installation.backupDir()));
    EXPECT_FALSE(fs::exists(installation.updatesDir() / "updater.app"));
    EXPECT_EQ(readFile(installation.updatesDir() / "update.status"), "pending\n");
    EXPECT_EQ(readFile(installation.updatesDir() / "update.version"), "1.x\n");
    EXPECT_TRUE(namesIn(installation.updaterRecords()).empty());
}

// After checkState has started the restore, runProcessUpdates applies nothing: the status stays
// pending, the state stays 2 and no updater runs.
TEST_F(UpdateMonitorProcessTest, SaferNoUpdateIsAppliedOnceTheRestoreWasStarted)
{
    installation.writeState("state=2\n");
    std::shared_ptr<zqUpdateMonitor> monitor = zqUpdateMonitor::create();
    EXPECT_FALSE(monitor->checkState());
    installation.waitForRestore();
    monitor->runProcessUpdates();
    EXPECT_EQ(readFile(installation.updatesDir() / "update.status"), "pending\n");
    EXPECT_EQ(readFile(installation.stateFile()), "state=2\n");
    EXPECT_TRUE(namesIn(installation.updaterRecords()).empty());
}

// /bin/sh is covered by /dev/null inside a private mount namespace, so the restore script cannot
// start. checkState must still return false and log why, and the state stays 2.
TEST(UpdateMonitorCheckTest, SaferAShellThatCannotStartIsLoggedAndTheStartIsStillRefused)
{
    UpdateInstallation installation;
    installation.env().init();
    installation.writeState("state=2\n");
    // /dev/null in place of the shell: it exists, but cannot be run.
    const int verdict = runInPrivateMountNamespace([&] {
        // The bind mount is visible only inside the namespace. If it fails, the case is skipped
        // instead of failed.
        if (::mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) != 0)
            return kCannotIsolate;
        LogCapture capture;
        if (zqUpdateMonitor::create()->checkState())
            return 1;
        if (!capture.contains("zqUpdateMonitor::runRestore: can't start restore script: "))
            return 2;
        return 0;
    });
    if (verdict == kCannotIsolate)
        GTEST_SKIP() << "no private mount namespace for this user";
    EXPECT_EQ(verdict, 0);
    EXPECT_FALSE(installation.restoreStarted());
    EXPECT_EQ(installation.state(), "state=2\n");
}
