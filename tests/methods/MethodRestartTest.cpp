// Restarts of the main client application over real loopback TCP with real
// children: the fixture program stands in for zqapp and zqdrive, and the
// kills and relaunches come at the product's own 2 s and 3 s.

#include "methods/ClientAppHub.h"

#include "env/zqChildProcess.h"
#include "env/zqDirectories.h"
#include "hub/zqHub.h"
#include "hub/zqHubParticipant.h"
#include "hub/zqMethodMessage.h"
#include "logging/Logger.h"
#include "support/HubLogCapture.h"
#include "support/MethodsTestHelpers.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zqtest;
namespace fs = boost::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The exact line each instance receives when the hub broadcasts "quit". Tests compare raw lines
// byte for byte, so member order and spacing must match exactly.
const std::string kQuitToAll = R"({"from":"#zqhub","jsonrpc":"2.0","method":"quit","params":{},"target":"broadcast"})";

// The "quit" addressed to one instance, with target "#" plus its name. For example,
// quitTo("alias") ends with "target":"#alias".
std::string quitTo(const std::string& instance)
{
    return R"({"from":"#zqhub","jsonrpc":"2.0","method":"quit","params":{},"target":"#)" + instance + R"("})";
}

// The instance name the tests use to address a started copy: "fake-" followed by its pid. For
// example, pid 4242 gives "fake-4242".
std::string instanceOf(const FakeAppRecord& record) { return "fake-" + std::to_string(record.pid); }

// Not before: a timer never fires early. The bound is a little under the
// duration only because the two clocks may round differently.
void expectNotBefore(Clock::time_point since, milliseconds duration)
{
    // With 50 ms of slack, a 2000 ms mark passes once at least 1950 ms have gone by since the
    // request.
    EXPECT_GE(Clock::now() - since, duration - milliseconds(50));
}

// Fixture over the client-app hub. Each test sends its requests through one registered caller,
// counts hub blockers before and after, and reads the hub log through the shared capture.
class MethodRestartTest : public ClientAppHub {
protected:
    MethodRestartTest()
    {
        // The capture is cleared first, so counts and waits in the test only see lines logged
        // during this test.
        HubLogCapture::instance().clear();
        // Registered on the fixture's hub. Tests that call makeHub register the caller again on
        // the new hub.
        mCaller = mHub->connectAndRegister("tester", "tester");
    }

    ~MethodRestartTest() override
    {
        // Only the test that launches a copy outside the hub sets this. The hub's restart leaves
        // that copy running, so it is killed and waited for here.
        if (mOutsider) {
            mOutsider->kill();
            mOutsider->wait();
        }
    }

    // For example, profile("A") is mProfiles.path() / "A". Some callers create the directory and
    // some do not.
    std::string profile(const char* name) const { return (mProfiles.path() / name).string(); }

    // Starts zqapp through the hub with "-profile" and the directory; returns
    // its record once it has registered.
    FakeAppRecord startApp(const std::string& dir, bool ignoreQuit)
    {
        // The variable is set only while the hub launches this copy, so copies started with
        // different flags can run side by side.
        ScopedEnv ignore("FAKEAPP_IGNORE_QUIT", ignoreQuit ? "1" : "0");
        const zqJson::Object params{{"arguments", zqJson::Array{"-profile", dir}}};
        // EXPECT rather than ASSERT: a gtest ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(isResultTrue(call("run.zqClient", params)));
        return newRecord();
    }

    zqJson::Value call(const std::string& method, const zqJson::Value& params)
    {
        // Sends the request and returns the hub's answer to it.
        return mCaller->call(request(method, params));
    }

    zqJson::Value request(const std::string& method, const zqJson::Value& params)
    {
        // Ids count 1, 2, 3 and so on within one fixture, so each answer can be matched to its
        // request.
        zqJson::Value message = makeRequest(++mId, method, "#zqhub", params);
        // A null params value drops the member entirely. That is what lets "SpecificWithoutParams"
        // differ from the "{}" case.
        if (params.isNull())
            message.getObj().erase("params");
        return message;
    }

    zqJson::Value restartSpecific(const std::string& instance)
    {
        return call("restart.specificClient", zqJson::Object{{"clientInstance", instance}});
    }

    // The caller is among the instances told to quit: its "quit" comes
    // before the answer true.
    void callReceivingQuitFirst(const std::string& method)
    {
        // Sent and read by hand rather than through call, because the first line back is the
        // broadcast "quit", not the answer.
        ASSERT_TRUE(mCaller->sendJson(request(method, zqJson::Value())));
        std::string line;
        ASSERT_TRUE(mCaller->readLine(line));
        EXPECT_EQ(kQuitToAll, line);
        ASSERT_TRUE(mCaller->readLine(line));
        EXPECT_TRUE(isResultTrue(zqJson::read(line))) << line;
    }

    // The log line written when the hub kills a copy. For example, terminating("shutdown", 42)
    // gives "zqMethodRunApp::shutdown: terminating process, pid: 42".
    static std::string terminating(const char* how, int pid)
    {
        return std::string("zqMethodRunApp::") + how + ": terminating process, pid: " + std::to_string(pid);
    }

    // The requesting instance. It is replaced whenever a test rebuilds the hub.
    std::unique_ptr<LineClient> mCaller;
    // Stays null unless a test launches a copy itself. The destructor checks it before killing.
    std::shared_ptr<zqChildProcess> mOutsider;
    int mId = 0;
};

// One refused request: the method, its params as JSON text, and the code and message expected in
// the error. In params, "$APP" is replaced by the running copy's instance name.
struct ErrorCase {
    const char* name;
    const char* method;
    const char* params;  // nullptr: no "params"
    int code;
    const char* message;
};

} // namespace

TEST_F(MethodRestartTest, RefusedRequestsAreAnsweredBeforeAnyQuitBlockerOrKill)
{
    // One instance registers without a pid. The other registers with the test process's own pid,
    // which the hub never started.
    std::unique_ptr<LineClient> withoutPid = mHub->connectAndRegister("other", "nopid");
    std::unique_ptr<LineClient> stranger =
        mHub->connectAndRegister("other", "stranger", zqJson::Object{{"pid", static_cast<int>(::getpid())}});
    // Empty until the first copy runs. The lambda captures it by reference, so later cases see the
    // assigned name.
    std::string appInstance;
    const auto expectRefused = [&](const ErrorCase& c) {
        SCOPED_TRACE(c.name);
        // The blocker count must be the same after the refusal as before, so a refused request
        // leaves no hold on the hub.
        const int before = blockers();
        const zqJson::Value answer =
            call(c.method, c.params ? zqJson::read(boost::algorithm::replace_all_copy(std::string(c.params), "$APP",
                                                                                      appInstance))
                                    : zqJson::Value());
        EXPECT_EQ(c.code, errorCodeOf(answer)) << zqJson::write(answer);
        EXPECT_EQ(c.message, errorMessageOf(answer));
        EXPECT_EQ(before, blockers());
    };

    // Nothing has been started yet, so restarting all registered copies has nothing to relaunch.
    const ErrorCase nothingRuns[] = {
        {"AllRegisteredWithNothingRunning", "restart.allRegistered", "{}", -32902,
         "getRunningZQAppsArguments returned empty list"},
    };
    for (const ErrorCase& c : nothingRuns)
        expectRefused(c);

    // This copy ignores "quit", so only a kill could end it. That is why processAlive at the end
    // proves no kill happened.
    const FakeAppRecord app = startApp(profile("p"), true);
    appInstance = instanceOf(app);
    const ErrorCase oneRuns[] = {
        {"SpecificWithoutParams", "restart.specificClient", nullptr, -32600, "\"clientInstance\" property not found"},
        {"SpecificWithoutInstance", "restart.specificClient", "{}", -32600, "\"clientInstance\" property not found"},
        {"SpecificWithNumber", "restart.specificClient", R"({"clientInstance":7})", -32600,
         "\"clientInstance\" property wrong type"},
        {"SpecificNotRegistered", "restart.specificClient", R"({"clientInstance":"nobody"})", 10032,
         "client not registered"},
        {"SpecificWithoutPid", "restart.specificClient", R"({"clientInstance":"nopid"})", 10033,
         "requested client has registered without PID - cannot restart such client"},
        {"SpecificPidNotStartedByTheHub", "restart.specificClient", R"({"clientInstance":"stranger"})", -32902,
         "getRunningZQAppsArguments returned empty list"},
    };
    for (const ErrorCase& c : oneRuns)
        expectRefused(c);

    // With the program gone, both methods are refused before anyone is told to quit.
    removeZQApp();
    const ErrorCase programMissing[] = {
        {"AllRegisteredProgramMissing", "restart.allRegistered", "{}", -32900, "Can't locate zqapp executable"},
        {"SpecificProgramMissing", "restart.specificClient", R"({"clientInstance":"$APP"})", -32900,
         "Can't locate zqapp executable"},
    };
    for (const ErrorCase& c : programMissing)
        expectRefused(c);

    // No quit went out and no kill timer was armed.
    EXPECT_TRUE(mCaller->staysSilent(milliseconds(100)));
    EXPECT_TRUE(withoutPid->staysSilent(milliseconds(100)));
    EXPECT_TRUE(stranger->staysSilent(milliseconds(100)));
    // 2500 ms is past the 2 s kill mark, so a kill timer armed by any refusal would have logged by
    // then.
    EXPECT_FALSE(HubLogCapture::instance().waitFor("terminating process", milliseconds(2500)));
    EXPECT_TRUE(processAlive(app.pid));
}

TEST_F(MethodRestartTest, AllRegisteredQuitsEveryInstanceKillsAtTwoSecondsAndRelaunchesEveryCopyAtThree)
{
    // One copy exits on "quit". The other ignores it and so has to be killed at the 2 s mark.
    const FakeAppRecord obeying = startApp(profile("A"), false);
    const FakeAppRecord ignoring = startApp(profile("B"), true);
    FakeAppRecord drive;
    {
        ScopedEnv run("FAKEAPP_MODE", "run");
        // run.korvo starts the second program under the name "x", in the fixture's run mode. Its
        // record is taken here, inside the scope that sets the mode.
        ASSERT_TRUE(isResultTrue(call("run.korvo", zqJson::Object{{"clientInstance", "x"}})));
        drive = newRecord();
    }
    {
        // A copy the hub did not start, which ignores "quit" too.
        ScopedEnv ignore("FAKEAPP_IGNORE_QUIT", "1");
        mOutsider = zqChildProcess::launch(fakeAppPath().string(), {zqappPath().string()},
                                           zqChildProcess::Output::Inherit);
        // Its record is consumed here, so the newRecords(2) below only sees the relaunches.
        newRecord();
    }
    std::unique_ptr<LineClient> nonBlocking =
        mHub->connectAndRegister("watcher", "watcher", zqJson::Object{{"nonblocking", true}});
    const int before = blockers();

    const Clock::time_point requested = Clock::now();
    callReceivingQuitFirst("restart.allRegistered");

    std::string line;
    ASSERT_TRUE(nonBlocking->readLine(line));
    EXPECT_EQ(kQuitToAll, line);

    EXPECT_TRUE(waitUntil([&] { return !processAlive(ignoring.pid) && !processAlive(drive.pid); }, kEventWait));
    expectNotBefore(requested, milliseconds(2000));
    // Exactly one kill per copy that ignored "quit". The copy that obeyed is never logged as
    // terminated.
    EXPECT_EQ(1u, HubLogCapture::instance().count(terminating("shutdown", ignoring.pid)));
    EXPECT_EQ(1u, HubLogCapture::instance().count(terminating("shutdown", drive.pid)));

    // The copies come back in the order they were first started, each with its own arguments.
    const std::vector<FakeAppRecord> relaunched = newRecords(2);
    expectNotBefore(requested, milliseconds(3000));
    EXPECT_EQ(obeying.arguments, relaunched[0].arguments);
    EXPECT_EQ(ignoring.arguments, relaunched[1].arguments);
    // The four first records and the two copies': zqdrive is not started
    // again, and what the hub did not start lives on.
    EXPECT_EQ(6u, recordCount());
    EXPECT_TRUE(processAlive(mOutsider->getPid()));
    // The restart's blocker is back: zqdrive's two streams are gone, each copy was replaced.
    EXPECT_TRUE(waitUntil([&] { return blockers() == before - 2; }, kEventWait)) << blockers();
}

TEST_F(MethodRestartTest, SpecificClientQuitsThatInstanceKillsItsPidAtTwoSecondsAndRelaunchesItAtThree)
{
    // Both copies ignore "quit", so a kill is the only way either can end. The second copy must
    // survive.
    const FakeAppRecord target = startApp(profile("A"), true);
    const FakeAppRecord other = startApp(profile("B"), true);
    // An instance that names the first copy's pid: it receives the "quit".
    std::unique_ptr<LineClient> alias =
        mHub->connectAndRegister("zq", "alias", zqJson::Object{{"pid", target.pid}});

    const Clock::time_point requested = Clock::now();
    // The answer is true right away. Only the named instance is told to quit, so the caller hears
    // nothing.
    EXPECT_TRUE(isResultTrue(restartSpecific("alias")));
    std::string line;
    ASSERT_TRUE(alias->readLine(line));
    EXPECT_EQ(quitTo("alias"), line);
    EXPECT_TRUE(mCaller->staysSilent(milliseconds(100)));

    // The alias was registered with the first copy's pid, so that is the process killed.
    EXPECT_TRUE(waitUntil([&] { return !processAlive(target.pid); }, kEventWait));
    expectNotBefore(requested, milliseconds(2000));
    EXPECT_EQ(1u, HubLogCapture::instance().count(terminating("shutdownClientByPID", target.pid)));

    // The relaunched copy carries the killed copy's arguments.
    EXPECT_EQ(target.arguments, newRecord().arguments);
    expectNotBefore(requested, milliseconds(3000));
    EXPECT_TRUE(processAlive(other.pid));
    // The other copy's pid is never killed.
    EXPECT_EQ(0u, HubLogCapture::instance().count(terminating("shutdownClientByPID", other.pid)));
}

TEST_F(MethodRestartTest, RunFromAutostartReadsTheListAtTheRelaunchAndStartsItsProfilesTwoSecondsApart)
{
    // This copy obeys "quit" and leaves on its own.
    const FakeAppRecord running = startApp(profile("A"), false);
    fs::create_directory(profile("B"));
    fs::create_directory(profile("C"));
    // The list holds only B when the request is made.
    setAutostart("[\"" + profile("B") + "\"]");

    const Clock::time_point requested = Clock::now();
    callReceivingQuitFirst("restart.runFromAutostart");
    // Changed after the request: the relaunch reads what is stored then.
    setAutostart("[\"" + profile("C") + "\",\"" + profile("B") + "\"]");

    // C comes first and B second, following the list stored at relaunch time. B comes at least 2 s
    // after C, hence the 3000 ms and 5000 ms marks.
    EXPECT_EQ(zqappArgv({"-profile", profile("C")}), newRecord().arguments);
    expectNotBefore(requested, milliseconds(3000));
    EXPECT_EQ(zqappArgv({"-profile", profile("B")}), newRecord().arguments);
    expectNotBefore(requested, milliseconds(5000));
    EXPECT_TRUE(waitUntil([&] { return !processAlive(running.pid); }, kEventWait));
}

TEST_F(MethodRestartTest, TwoOverlappingRestartsEachHoldABlockerAndEachRelaunchAtItsOwnMark)
{
    const FakeAppRecord ignoring = startApp(profile("A"), true);
    const int before = blockers();

    // Each accepted restart adds one blocker, so two back-to-back requests raise the count by 2.
    EXPECT_TRUE(isResultTrue(call("restart.allRegistered", zqJson::Value())));
    EXPECT_TRUE(isResultTrue(call("restart.allRegistered", zqJson::Value())));
    EXPECT_EQ(before + 2, blockers());

    // The single copy is relaunched once per restart, both times with its own arguments.
    const std::vector<FakeAppRecord> relaunched = newRecords(2);
    EXPECT_EQ(ignoring.arguments, relaunched[0].arguments);
    EXPECT_EQ(ignoring.arguments, relaunched[1].arguments);
    EXPECT_FALSE(processAlive(ignoring.pid));
    // Both blockers are back: two registered copies with their streams replace one.
    EXPECT_TRUE(waitUntil([&] { return blockers() == before + 3; }, kEventWait)) << blockers();
}

namespace {

// One restart whose relaunch is made to fail. byInstance says whether it is addressed by
// clientInstance, and logged is the error line expected in the hub log.
struct FailedRelaunchCase {
    const char* name;
    const char* method;
    bool byInstance;
    const char* logged;
};

// gtest finds this overload by argument-dependent lookup and prints the case name instead of the
// struct's bytes.
void PrintTo(const FailedRelaunchCase& c, std::ostream* out) { *out << c.name; }

class FailedRelaunchTest : public MethodRestartTest, public ::testing::WithParamInterface<FailedRelaunchCase> {};

const FailedRelaunchCase kFailedRelaunchCases[] = {
    {"SpecificClient", "restart.specificClient", true,
     "zqMethodRestart::relaunchClient: relaunch failed, code: 10034, reason: could not restart client"},
    {"AllRegistered", "restart.allRegistered", false,
     "zqMethodRestart::relaunchClients: relaunch failed, code: -32900, reason: unable to start zqClient"},
    {"RunFromAutostart", "restart.runFromAutostart", false,
     "zqMethodRestart::relaunchFromAutostart: relaunch failed, code: -32900, reason: message: Can't locate zqapp "
     "executable, code: -32900"},
};

// The case name becomes the test-name suffix. For example,
// Methods/FailedRelaunchTest.HubStays.../SpecificClient.
INSTANTIATE_TEST_SUITE_P(Methods, FailedRelaunchTest, ::testing::ValuesIn(kFailedRelaunchCases),
                         [](const ::testing::TestParamInfo<FailedRelaunchCase>& info) { return info.param.name; });

} // namespace

TEST_P(FailedRelaunchTest, HubStaysUpWhileEveryInstanceLeavesAndStopsOnceTheFailedRelaunchGivesItsBlockerBack)
{
    const FailedRelaunchCase& c = GetParam();
    HubHarness::Options options;
    // The harness holds no blocker of its own. Once every instance leaves, only the restart keeps
    // the hub loop running.
    options.holdBlocker = false;
    // The default durations are the product's 2 s kill and 3 s relaunch, so the relaunch fails
    // well after the program is removed.
    makeHub(options, zqMethodRestart::defaultDurations());
    mCaller = mHub->connectAndRegister("tester", "tester");
    const FakeAppRecord app = startApp(profile("A"), false);

    const zqJson::Value params =
        c.byInstance ? zqJson::Value(zqJson::Object{{"clientInstance", instanceOf(app)}}) : zqJson::Value();
    EXPECT_TRUE(isResultTrue(call(c.method, params)));
    // The program is removed only after the request is accepted. The request succeeds, and the
    // later relaunch is what fails.
    removeZQApp();
    // Closing the caller's connection leaves no instance on the hub.
    mCaller.reset();

    // Only the restart holds the hub now.
    EXPECT_TRUE(waitUntil([&] { return !processAlive(app.pid) && blockers() == 1; }, kEventWait)) << blockers();
    // The loop must still be running while the pending restart holds its blocker.
    EXPECT_FALSE(mHub->loopEnded());

    // The loop ends only once the failed relaunch has handed its blocker back.
    EXPECT_TRUE(mHub->waitLoopEnded(kEventWait));
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_ERROR, c.logged)) << HubLogCapture::instance().dump();
}

// Shortened durations: the failure comes from the file system, not from the launcher.
TEST_F(MethodRestartTest, DefaultProfileThatCannotBeMadeAtTheRelaunchIsLoggedWithItsCodeAndGivesTheBlockerBack)
{
    // All three durations are 100 ms, so the relaunch comes within a fraction of a second.
    const boost::posix_time::time_duration shortly = boost::posix_time::milliseconds(100);
    makeHub(HubHarness::Options(), zqMethodRestart::Durations{shortly, shortly, shortly});
    mCaller = mHub->connectAndRegister("tester", "tester");
    // A plain file is placed where the default profile's parent directory belongs, so creating the
    // default profile fails.
    const fs::path profiles = fs::path(zqDirectories::getDefaultProfileDir()).parent_path();
    fs::create_directories(profiles.parent_path());
    writeFile(profiles, "in the way");
    const int before = blockers();

    EXPECT_TRUE(isResultTrue(call("restart.runFromAutostart", zqJson::Value())));

    EXPECT_TRUE(HubLogCapture::instance().waitFor("zqMethodRestart::relaunchFromAutostart: relaunch failed, code: "));
    EXPECT_TRUE(waitUntil([&] { return blockers() == before; }, kEventWait)) << blockers();
    // Nothing was launched, so no record exists.
    EXPECT_EQ(0u, recordCount());
}

namespace {

// A connection whose writes fail, as a connection the system refuses to write to does.
class FailingParticipant : public zqHubParticipant {
public:
    // Every write throws, so any send to this participant fails.
    void send(const std::string&) override { throw std::runtime_error("write refused"); }
};

} // namespace

TEST_F(MethodRestartTest, FailureWhileSendingQuitIsAnsweredAndGivesTheBlockerBack_Mended)
{
    const FakeAppRecord app = startApp(profile("A"), true);
    // An instance on a failing connection that names the running copy's pid.
    const zqJson::Value registered = mHub->onLoop([&] {
        const zqJson::Object params{{"clientInstance", "failing"}, {"clientName", "zq"}, {"pid", app.pid}};
        auto message = zqMethodMessage::createRequest("#unknown", "clients.register", "#zqhub", params,
                                                      std::make_shared<FailingParticipant>());
        return mHub->hub()->execute(message)->mOut;
    });
    ASSERT_TRUE(isResultTrue(registered)) << zqJson::write(registered);
    const int before = blockers();

    // Sending "quit" to the failing instance throws inside the restart.
    const zqJson::Value answer = restartSpecific("failing");

    EXPECT_EQ(-32603, errorCodeOf(answer)) << zqJson::write(answer);
    // The answer carries "error:" followed by the exception text, and the blocker count is
    // unchanged.
    EXPECT_EQ("error:write refused", errorMessageOf(answer));
    EXPECT_EQ(before, blockers());
}
