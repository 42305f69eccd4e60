// The application launcher with real child processes: a real hub on a
// loopback port, the fixture program standing in for zqapp and zqdrive.

#include "methods/zqMethodRunApp.h"

#include "env/zqChildProcess.h"
#include "env/zqDirectories.h"
#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "methods/zqMethodPing.h"
#include "methods/zqMethodQuit.h"

#include "support/EnvInstallation.h"
#include "support/LogCapture.h"
#include "support/HubHarness.h"
#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <set>

#include <sys/wait.h>

using namespace zqtest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace fs = boost::filesystem;

namespace {

// Parses JSON text into a value for use as request params.
zqJson::Value params(const char* json) { return zqJson::read(json); }

// Wraps each C string as a JSON string value, in the given order.
zqJson::Array strings(std::initializer_list<const char*> texts)
{
    zqJson::Array array;
    for (const char* text : texts)
        array.push_back(zqJson::Value(text));
    return array;
}

class RunAppTest : public ::testing::Test {
protected:
    RunAppTest()
    {
        mInstall.init();
        // The hub was started as: zqhub r1 --noflash r2
        parseCommandLine({mInstall.executable().string(), "r1", "--noflash", "r2"});

        mBin = zqDirectories::getBinDir();
        // The fixture program is linked under both names, so the launcher finds and starts it as
        // either program. Removing a link later makes the lookup fail.
        fs::create_symlink(fakeAppPath(), mBin / "zqapp");
        fs::create_symlink(fakeAppPath(), mBin / "zqdrive");
        // mRunApp is shared with the harness, so tests can call its methods directly on the loop.
        mHarness.reset(new HubHarness({zqMethodQuit::create(), zqMethodPing::create(), mRunApp}));
        mClient = mHarness->connectAndRegister("tester", "tester-1");
    }

    ~RunAppTest() override
    {
        // Whatever still runs is killed, then every child of this test
        // process is reaped, the ones the stopped loop left included.
        mHarness->onLoop([this] {
            // The launcher's shutdown needs the hub, so it runs on the loop like every other call
            // into hub state.
            mRunApp->shutdown(mHarness->hub());
            return 0;
        });
        mClient.reset();
        mHarness.reset();
        // waitpid(-1) blocks on each remaining child and returns -1 once none is left, which ends
        // the loop.
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
    }

    zqJson::Value call(const std::string& method, const zqJson::Value& requestParams)
    {
        zqJson::Value request = makeRequest(++mId, method, "#zqhub", requestParams);
        // A null requestParams removes "params" from the request, as the "no params" case of
        // BadRequestsAreRefusedAndStartNothing needs.
        if (requestParams.isNull())
            request.getObj().erase("params");
        return mClient->call(request);
    }

    void expectTrue(const zqJson::Value& answer)
    {
        EXPECT_EQ(zqJson::Value(true), memberOf(answer, "result")) << zqJson::write(answer);
    }

    int blockers()
    {
        // Tests compare blocker counts against a base taken at their start, not against zero.
        return mHarness->onLoop([this] { return mHarness->hub()->getBlockers(); });
    }

    zqJson::Array runningArguments(int pid)
    {
        return mHarness->onLoop([this, pid] { return mRunApp->getRunningZQAppsArguments(pid); });
    }

    // The error of getRunningZQAppsArguments as "code text", or "none".
    std::string runningArgumentsError(int pid)
    {
        // The exception is caught inside the lambda so that onLoop can return a plain string to
        // the test thread.
        return mHarness->onLoop([this, pid] {
            try {
                mRunApp->getRunningZQAppsArguments(pid);
                return std::string("none");
            } catch (const zqHubException& e) {
                return std::to_string(e.code) + " " + e.reason;
            }
        });
    }

    // A child counts as running while the launcher still lists it, which covers a child that has
    // exited but not been reaped.
    bool running(int pid)
    {
        return mHarness->onLoop([this, pid] {
            try {
                mRunApp->getRunningZQAppsArguments(pid);
                return true;
            } catch (const zqHubException&) {
                return false;
            }
        });
    }

    void killByPid(int pid)
    {
        mHarness->onLoop([this, pid] {
            mRunApp->shutdownClientByPID(mHarness->hub(), pid);
            return 0;
        });
    }

    // Starts zqapp in the given fixture mode and returns its record.
    FakeAppRecord startZQApp(const char* mode, const zqJson::Value& requestParams, size_t recordsBefore)
    {
        const std::vector<FakeAppRecord> before = waitForFakeAppRecords(mRecords.path(), recordsBefore);
        ScopedEnv fixtureMode("FAKEAPP_MODE", mode);
        expectTrue(call("run.zqClient", requestParams));
        return added(before, waitForFakeAppRecords(mRecords.path(), recordsBefore + 1));
    }

    // The record that is in after and not in before. Not the one with the
    // highest pid: process ids wrap around.
    static FakeAppRecord added(const std::vector<FakeAppRecord>& before, const std::vector<FakeAppRecord>& after)
    {
        // For example, if before holds pid 900 and after holds 900 and 42, the result is 42 even
        // though it is lower.
        for (const auto& record : after) {
            const auto samePid = [&](const FakeAppRecord& old) { return old.pid == record.pid; };
            if (std::none_of(before.begin(), before.end(), samePid))
                return record;
        }
        ADD_FAILURE() << "no record of a newly started child";
        return FakeAppRecord();
    }

    std::vector<fs::path> logFiles(const std::string& prefix) { return zqtest::logFilesStartingWith(prefix); }

    EnvInstallation mInstall;
    TempDir mRecords;
    ScopedEnv mRecordDir{"FAKEAPP_RECORD_DIR", mRecords.path().string()};
    ScopedEnv mLifetime{"FAKEAPP_LIFETIME", "60"};
    fs::path mBin;
    std::shared_ptr<zqMethodRunApp> mRunApp = zqMethodRunApp::create();
    std::unique_ptr<HubHarness> mHarness;
    std::unique_ptr<LineClient> mClient;
    int mId = 0;
};

} // namespace

// The argument vector is the zqapp path, then the request's "arguments" in order, then
// -purgecaches and -no-remote, then the hub's own r1 and r2. A profile path containing a space
// stays one argument.
TEST_F(RunAppTest, RunZQClientStartsZQAppWithTheArgumentVectorOfTheTable)
{
    std::string profile = (mRecords.path() / "profile dir").string();
    struct Case {
        std::string params;
        std::vector<std::string> argv;
    } cases[] = {
        {"{}", {(mBin / "zqapp").string(), "-purgecaches", "-no-remote", "r1", "r2"}},
        {R"({"arguments":["-profile",")" + profile + R"("]})",
         {(mBin / "zqapp").string(), "-profile", profile, "-purgecaches", "-no-remote", "r1", "r2"}},
    };
    size_t started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // started++ passes 0 for the first case and 1 for the second.
        FakeAppRecord record = startZQApp("exit", params(c.params.c_str()), started++);
        EXPECT_EQ(c.argv, record.arguments);
        // The child reports only descriptors 1 and 2, and both are pipes.
        EXPECT_THAT(record.descriptors, ElementsAre("1 pipe", "2 pipe"));
    }
}

TEST_F(RunAppTest, RunKorvoStartsZQDriveWhoseLinesGoToTwoLogFilesWhileZQAppsAreDropped)
{
    ScopedEnv out("FAKEAPP_STDOUT", "drive out 1\ndrive out 2\n");
    ScopedEnv err("FAKEAPP_STDERR", "drive err\n");
    int base = blockers();
    expectTrue(call("run.korvo", params(R"({"clientInstance":"inst-X"})")));
    auto records = waitForFakeAppRecords(mRecords.path(), 1);
    ASSERT_EQ(1u, records.size());
    // zqdrive receives the clientInstance value followed by the hub's executable path.
    EXPECT_EQ((std::vector<std::string>{(mBin / "zqdrive").string(), "inst-X", mInstall.executable().string()}),
              records[0].arguments);

    // The blocker count returning to base shows that both streams have ended, so the log files are
    // complete before they are read.
    ASSERT_TRUE(waitUntil([&] { return blockers() == base; }));
    auto outLogs = logFiles("zqdrive_");
    auto errLogs = logFiles("zqdrive-E_");
    ASSERT_EQ(1u, outLogs.size());
    ASSERT_EQ(1u, errLogs.size());
    EXPECT_EQ("drive out 1\ndrive out 2\n", readFile(outLogs[0]));
    EXPECT_EQ("drive err\n", readFile(errLogs[0]));

    // A second zqdrive gets log files numbered apart; zqapp gets none.
    expectTrue(call("run.korvo", params(R"({"clientInstance":"inst-Y"})")));
    expectTrue(call("run.zqClient", params("{}")));
    waitForFakeAppRecords(mRecords.path(), 3);
    ASSERT_TRUE(waitUntil([&] { return blockers() == base; }));
    EXPECT_EQ(1u, logFiles("zqdrive_1_").size());
    EXPECT_EQ(1u, logFiles("zqdrive-E_1_").size());
    EXPECT_TRUE(logFiles("zqapp").empty());
}

TEST_F(RunAppTest, EachStartHoldsTwoBlockersUntilItsStreamsEnd)
{
    int base = blockers();
    FakeAppRecord first = startZQApp("run", params("{}"), 0);
    // Each started child adds two blockers, which are released when its streams end after it is
    // killed.
    EXPECT_EQ(base + 2, blockers());
    FakeAppRecord second = startZQApp("run", params("{}"), 1);
    EXPECT_EQ(base + 4, blockers());

    killByPid(first.pid);
    ASSERT_TRUE(waitUntil([&] { return blockers() == base + 2; }));
    killByPid(second.pid);
    ASSERT_TRUE(waitUntil([&] { return blockers() == base; }));
}

TEST_F(RunAppTest, BadRequestsAreRefusedAndStartNothing)
{
    struct Case {
        const char* method;
        const char* params;  // null: no "params"
        int code;
        std::string message;
        const char* remove;  // program removed first, or null
    } cases[] = {
        {"run.zqClient", nullptr, -32600, "\"params\" property not found", nullptr},
        {"run.zqClient", "[1]", -32600, "\"params\" is not a json object", nullptr},
        {"run.korvo", "{}", -32600, "\"clientInstance\" property not found", nullptr},
        {"run.korvo", R"({"clientInstance":5})", -32600, "\"clientInstance\" property wrong type", nullptr},
        {"run.zqClient", R"({"arguments":"-profile"})", -32603, "error:value type is 2 not 1", nullptr},
        {"run.zqClient", R"({"arguments":["-profile",5]})", -32603, "error:value type is 4 not 2", nullptr},
        {"run.zqClient", R"({"arguments":["-profile",5]})", -32900, "Can't locate zqapp executable", "zqapp"},
        {"run.korvo", R"({"clientInstance":"i"})", -32900, "Can't locate korvo executable", "zqdrive"},
    };
    LogCapture log;
    int base = blockers();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + (c.params ? c.params : "no params"));
        // Removed links stay removed for the following cases. The same "-profile",5 params gives
        // -32603 while zqapp exists and -32900 once it is removed, so the executable is looked up
        // before the arguments are checked.
        if (c.remove)
            fs::remove(mBin / c.remove);
        zqJson::Value answer = call(c.method, c.params ? params(c.params) : zqJson::Value());
        EXPECT_EQ(c.code, errorCodeOf(answer));
        EXPECT_EQ(c.message, errorMessageOf(answer));
        if (c.remove) {
            // Each missing program is logged once, with its full path.
            EXPECT_EQ(1, log.count("Can't find file \"" + (mBin / c.remove).string() + "\""));
        }
    }
    // No refused start keeps a blocker or writes a record.
    EXPECT_EQ(base, blockers());
    EXPECT_TRUE(fs::is_empty(mRecords.path()));
}

TEST_F(RunAppTest, StartsAreRefusedOnceTheHubIsShuttingDown)
{
    // After the quit, both methods are refused with 10912 before any child starts. The same params
    // serve both methods.
    expectTrue(call("quit", params(R"({"sendQuitToCaller":false})")));
    for (const char* method : {"run.zqClient", "run.korvo"}) {
        zqJson::Value answer = call(method, params(R"({"clientInstance":"i"})"));
        EXPECT_EQ(10912, errorCodeOf(answer));
        EXPECT_EQ("startProcess: Hub is shutting down", errorMessageOf(answer));
    }
    EXPECT_TRUE(fs::is_empty(mRecords.path()));
}

TEST_F(RunAppTest, AFailedExecIsAnsweredAsAFailureAndRecordsNothing_Mended)
{
    fs::remove(mBin / "zqapp");
    // The file is not executable, so execve fails with EACCES.
    writeFile(mBin / "zqapp", "not a program");
    int base = blockers();

    zqJson::Value answer = call("run.zqClient", params("{}"));

    EXPECT_EQ(-32603, errorCodeOf(answer));
    EXPECT_EQ("error:boost::process::detail::posix_start: execve(2) failed: Permission denied", errorMessageOf(answer));
    // The failed start keeps no blocker and leaves no zqapp in the launcher's list.
    EXPECT_EQ(base, blockers());
    EXPECT_EQ("-32902 getRunningZQAppsArguments returned empty list", runningArgumentsError(0));
}

TEST_F(RunAppTest, AChildThatClosesItsOutputButRunsOnLeavesTheHubResponsive_Mended)
{
    int base = blockers();
    FakeAppRecord record = startZQApp("close-and-run", params(R"({"arguments":["-profile","A"]})"), 0);
    // The child has closed its output, so its blockers are released while it still runs.
    ASSERT_TRUE(waitUntil([&] { return blockers() == base; }));

    // Answered while the child still lives: the loop did not wait for it.
    expectTrue(call("ping", params("{}")));
    // The ping answer shows that the loop did not wait for the child to end.
    EXPECT_TRUE(processAlive(record.pid));

    // Not reaped, so still running for the launcher.
    EXPECT_EQ(zqJson::Array{zqJson::Value(strings({"-profile", "A"}))}, runningArguments(record.pid));

    // Killing the child and then having it reaped removes it from the launcher's list.
    killByPid(record.pid);
    ASSERT_TRUE(waitUntil([&] { return !running(record.pid); }));
    EXPECT_FALSE(processAlive(record.pid));
}

TEST_F(RunAppTest, RunningArgumentsFollowTheStartsThatStillRun)
{
    EXPECT_EQ("-32902 getRunningZQAppsArguments returned empty list", runningArgumentsError(0));
    // A start through run.korvo does not appear in the list of running zqapps.
    expectTrue(call("run.korvo", params(R"({"clientInstance":"drive"})")));  // zqdrive does not count
    waitForFakeAppRecords(mRecords.path(), 1);
    EXPECT_EQ("-32902 getRunningZQAppsArguments returned empty list", runningArgumentsError(0));

    LogCapture log;
    FakeAppRecord a = startZQApp("run", params(R"({"arguments":["-profile","A"]})"), 1);
    FakeAppRecord b = startZQApp("run", params(R"({"arguments":["-profile","B"]})"), 2);
    zqJson::Value argumentsA(strings({"-profile", "A"}));
    zqJson::Value argumentsB(strings({"-profile", "B"}));

    // pid 0 lists every running zqapp in start order. Each entry holds only the request's
    // "arguments", not the full argument vector.
    EXPECT_EQ((zqJson::Array{argumentsA, argumentsB}), runningArguments(0));
    EXPECT_EQ(1, log.count("zqMethodRunApp::getRunningZQAppsArguments process: " + std::to_string(a.pid)));
    EXPECT_EQ(1, log.count("zqMethodRunApp::getRunningZQAppsArguments process: " + std::to_string(b.pid)));
    EXPECT_EQ(zqJson::Array{argumentsB}, runningArguments(b.pid));

    killByPid(a.pid);
    // The wait lasts until the killed child has been reaped and dropped from the list. Asking for
    // its pid afterwards is refused with -32902.
    ASSERT_TRUE(waitUntil([&] { return runningArguments(0).size() == 1; }));
    EXPECT_EQ(zqJson::Array{argumentsB}, runningArguments(0));
    EXPECT_EQ("-32902 getRunningZQAppsArguments returned empty list", runningArgumentsError(a.pid));

    fs::remove(mBin / "zqapp");
    // The listing fails with -32900 once zqapp is gone, even though B still runs.
    EXPECT_EQ("-32900 Can't locate zqapp executable", runningArgumentsError(0));
}

TEST_F(RunAppTest, ShutdownClientByPidKillsThatRunningChildOnly)
{
    FakeAppRecord a = startZQApp("run", params("{}"), 0);
    FakeAppRecord b = startZQApp("run", params("{}"), 1);
    LogCapture log;

    // A pid the launcher did not start logs nothing and kills nothing.
    killByPid(123456789);
    EXPECT_EQ(0, log.count("zqMethodRunApp::shutdownClientByPID"));

    killByPid(a.pid);
    EXPECT_EQ(1, log.count("zqMethodRunApp::shutdownClientByPID: terminating process, pid: " + std::to_string(a.pid)));
    ASSERT_TRUE(waitUntil([&] { return !processAlive(a.pid); }));
    EXPECT_TRUE(processAlive(b.pid));
}

TEST_F(RunAppTest, TheForcedShutDownKillsEveryRunningChildOfEitherProgramAndNoEndedOne)
{
    // The port and token let the children in client mode register with the hub and receive its
    // quit broadcast.
    ScopedEnv port("FAKEAPP_HUB_PORT", std::to_string(mHarness->port()));
    ScopedEnv token("FAKEAPP_HUB_TOKEN", mHarness->token());
    FakeAppRecord exits = startZQApp("exit", params("{}"), 0);
    FakeAppRecord runs = startZQApp("run", params("{}"), 1);
    FakeAppRecord quits = startZQApp("client", params("{}"), 2);
    FakeAppRecord ignores;
    {
        // The fourth child is started through run.korvo, so zqdrive children are covered too. It
        // runs in client mode and ignores quit.
        const std::vector<FakeAppRecord> before = waitForFakeAppRecords(mRecords.path(), 3);
        ScopedEnv ignore("FAKEAPP_IGNORE_QUIT", "1");
        ScopedEnv mode("FAKEAPP_MODE", "client");
        expectTrue(call("run.korvo", params(R"({"clientInstance":"drive"})")));
        ignores = added(before, waitForFakeAppRecords(mRecords.path(), 4));
    }
    // Reaped, not merely dead: an exited child that the loop has not reaped
    // yet still counts as running and would be killed below.
    ASSERT_TRUE(waitUntil([&] { return !running(exits.pid); }));
    LogCapture log;

    // Without a kill timer the children are left to end by themselves.
    expectTrue(call("quit", params(R"({"sendQuitToCaller":false})")));
    // The first quit ends only the obeying child. The child that runs without a hub and the child
    // that ignores quit stay alive, and nothing is terminated.
    ASSERT_TRUE(waitUntil([&] { return !processAlive(quits.pid); }));
    EXPECT_TRUE(processAlive(runs.pid));
    EXPECT_TRUE(processAlive(ignores.pid));
    EXPECT_EQ(0, log.count("terminating process"));

    // The kill timer forces the end: every child still running gets SIGKILL.
    ASSERT_TRUE(waitUntil([&] { return !running(quits.pid); }));
    expectTrue(call("quit", params(R"({"sendQuitToCaller":false,"killTimeout":0})")));
    ASSERT_TRUE(mHarness->waitLoopEnded(std::chrono::seconds(20)));
    // Exactly two lines are expected, one each for the two children that still run. waitpid then
    // confirms that both died by SIGKILL.
    EXPECT_EQ(2, log.count("zqMethodRunApp::shutdown: terminating process, pid: "));
    EXPECT_EQ(1, log.count("zqMethodRunApp::shutdown: terminating process, pid: " + std::to_string(runs.pid)));
    EXPECT_EQ(1, log.count("zqMethodRunApp::shutdown: terminating process, pid: " + std::to_string(ignores.pid)));
    for (int pid : {runs.pid, ignores.pid}) {
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(SIGKILL, WTERMSIG(status));
    }
}

namespace {

// The hub's open descriptors, as /proc lists them.
std::set<std::string> openDescriptors()
{
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        boost::system::error_code error;
        // The error_code overload of read_symlink does not throw. A failed read leaves the target
        // empty.
        found.insert(entry.path().filename().string() + " " + fs::read_symlink(entry.path(), error).string());
    }
    return found;
}

// /proc keeps an entry for a zombie, so its absence means the child was also reaped.
bool reapedAndGone(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

} // namespace

TEST_F(RunAppTest, StartsThatEndLeaveNeitherDescriptorsNorZombiesBehind)
{
    int base = blockers();
    // The descriptor list is taken on the loop, before and after, from the hub's process.
    std::set<std::string> before = mHarness->onLoop([] { return openDescriptors(); });

    FakeAppRecord exits = startZQApp("exit", params("{}"), 0);
    FakeAppRecord killed = startZQApp("run", params("{}"), 1);
    FakeAppRecord closer = startZQApp("close-and-run", params("{}"), 2);
    const std::vector<FakeAppRecord> started = waitForFakeAppRecords(mRecords.path(), 3);
    expectTrue(call("run.korvo", params(R"({"clientInstance":"d"})")));
    FakeAppRecord drive = added(started, waitForFakeAppRecords(mRecords.path(), 4));
    // Each child ends in a different way: it exits, is killed, or is killed after closing its
    // output. The zqdrive child ends by itself.
    killByPid(killed.pid);
    killByPid(closer.pid);

    for (int pid : {exits.pid, killed.pid, closer.pid, drive.pid}) {
        SCOPED_TRACE(pid);
        ASSERT_TRUE(waitUntil([&] { return reapedAndGone(pid); }));
    }
    ASSERT_TRUE(waitUntil([&] { return blockers() == base; }));
    fs::remove(mBin / "zqapp");
    writeFile(mBin / "zqapp", "not a program");
    // A failed exec is included, so its pipes must be closed as well.
    EXPECT_EQ(-32603, errorCodeOf(call("run.zqClient", params("{}"))));

    std::set<std::string> after = mHarness->onLoop([] { return openDescriptors(); });
    std::vector<std::string> left;
    // std::set keeps both ranges sorted, as set_difference needs. Whatever is left is a descriptor
    // opened for the children and never closed.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(left));
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}
