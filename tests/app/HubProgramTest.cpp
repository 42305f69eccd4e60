// The real program in a fake installation: its lock, its hub.ini, its exit
// statuses and what it logs.

#include "app/HubBundle.h"
#include "hub/zqProtocol.h"
#include "hub/zqToken.h"
#include "support/LineClient.h"
#include "support/LogCapture.h"
#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace zqtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace {

// Crash reporting stays off: these tests are about the lock and the run.
// The stand-in that the hub starts as zqapp registers as "zq" and leaves on
// the hub's quit, as the main client application does.
class HubProgramTest : public ::testing::Test {
protected:
    ScopedEnv mNoCrashReporter{"MOZ_CRASHREPORTER_DISABLE", "1"};
    ScopedEnv mClientMode{"FAKEAPP_MODE", "client"};
    TempDir mRecords;
    ScopedEnv mRecordDir{"FAKEAPP_RECORD_DIR", mRecords.path().string()};
    // Every hub here starts with the stop signals' default action, whatever
    // the test run was started with (under nohup, say): a hub keeps a stop
    // signal ignored that it was started with ignored.
    ScopedSignalDisposition mTermDefault{SIGTERM, SIG_DFL};
    ScopedSignalDisposition mInterruptDefault{SIGINT, SIG_DFL};
    ScopedSignalDisposition mHangUpDefault{SIGHUP, SIG_DFL};

    // What the stand-in received so far, once it holds at least count lines.
    std::vector<std::string> standInReceived(std::size_t count)
    {
        EXPECT_TRUE(waitUntil([&] { return fakeAppReceived(mRecords.path()).size() >= count; }))
            << "the stand-in received fewer than " << count << " messages";
        return fakeAppReceived(mRecords.path());
    }
};

// True when the client registers as a non-blocking probe with the token.
bool registerProbe(LineClient& client, const std::string& token)
{
    zqJson::Object params;
    params[kClientName] = std::string("probe");
    params[kClientInstance] = std::string("probe-1");
    params[kTokenKey] = token;
    params[kNonblocking] = true;
    const zqJson::Value answer = client.call(makeRequest(1, kMethodClientsRegister, kZQHubTarget, params));
    return memberOf(answer, "result") == zqJson::Value(true);
}

bool registers(int port, const std::string& token)
{
    LineClient client(static_cast<std::uint16_t>(port));
    return registerProbe(client, token);
}

// The open descriptor of the process that refers to the file, -1 when none.
int descriptorOf(int pid, const fs::path& file)
{
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const fs::path& entry : filesIn(fds)) {
        boost::system::error_code error;
        if (fs::read_symlink(entry, error) == file)
            return std::atoi(entry.filename().string().c_str());
    }
    return -1;
}

// The "flags:" field of /proc/<pid>/fdinfo/<fd>, octal.
unsigned long descriptorFlags(int pid, int fd)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "flags:") == 0)
            return std::stoul(line.substr(6), nullptr, 8);
    }
    return 0;
}

// A hub of the bundle, started and serving: hub.ini names its port.
struct ServingHub {
    explicit ServingHub(const HubBundle& bundle, const std::vector<std::string>& arguments = {})
        : bundle(bundle), program(bundle.start(arguments))
    {
        serving = bundle.waitHubIni(port, token);
    }

    // Ends it through a second start with "--quit" once the stand-in is
    // registered; true when that one exits with 5 and the hub, its stand-in
    // gone, with 0. The stand-in records to the directory it inherits.
    bool quit()
    {
        const char* records = std::getenv("FAKEAPP_RECORD_DIR");
        EXPECT_TRUE(records != nullptr && waitStandInRegistered(records));
        const int quitStatus = bundle.start({"--quit"})->waitExit();
        EXPECT_EQ(quitStatus, 5);
        const int hubStatus = program->waitExit();
        EXPECT_EQ(hubStatus, 0);
        return quitStatus == 5 && hubStatus == 0;
    }

    const HubBundle& bundle;
    std::unique_ptr<ProgramRun> program;
    bool serving = false;
    int port = 0;
    std::string token;
};

} // namespace

TEST_F(HubProgramTest, QuitWithoutHubEndsAtOnceWithNothingElseDone)
{
    HubBundle bundle;
    auto quit = bundle.start({"--quit"});

    EXPECT_EQ(quit->waitExit(), 0);
    EXPECT_THAT(messagesOf(bundle.logLines()), ElementsAre("--quit found, exiting", "Hub Exiting."));
    EXPECT_FALSE(fs::exists(bundle.hubIni()));
    EXPECT_FALSE(fs::exists(bundle.userDataDir() / "installid.ini"));
    EXPECT_TRUE(fs::exists(bundle.lockFile()));
    EXPECT_THAT(quit->standardError(), IsEmpty());
}

TEST_F(HubProgramTest, HubPublishesAPrivateHubIniAndASecondStartWithQuitEndsIt)
{
    HubBundle bundle;
    ServingHub hub(bundle);
    ASSERT_TRUE(hub.serving);
    EXPECT_EQ(modeOf(bundle.hubIni()), 0600u);
    EXPECT_TRUE(registers(hub.port, hub.token));

    EXPECT_TRUE(hub.quit());

    EXPECT_FALSE(fs::exists(bundle.hubIni()));
    EXPECT_TRUE(fs::exists(bundle.lockFile()));
    EXPECT_EQ(fs::file_size(bundle.lockFile()), 0u);
    const std::vector<std::string> messages = messagesOf(bundle.logLines());
    const int terminating = indexOf(messages, "Hub terminating");
    ASSERT_GE(terminating, 0);
    EXPECT_EQ(indexOf(messages, "removing hub.ini"), terminating - 1);
    EXPECT_EQ(messages.back(), "Hub Exiting.");
}

TEST_F(HubProgramTest, EveryStartBindsAPortTheSystemChose)
{
    HubBundle bundle;
    std::vector<int> ports;
    for (int run = 0; run < 2; ++run) {
        ServingHub hub(bundle);
        ASSERT_TRUE(hub.serving);
        ports.push_back(hub.port);
        EXPECT_TRUE(hub.quit());
    }
    EXPECT_GT(ports[0], 0);
    EXPECT_GT(ports[1], 0);
    EXPECT_EQ(bundle.logLinesWith("build version: 12.34.4454.6485").size(), 2u);
    EXPECT_EQ(bundle.logLinesWith("extra arguments for zqClient: ").size(), 2u);
}

TEST_F(HubProgramTest, FirstRunWithoutCrashReportingCreatesThePrivateUserDirectoryAndBecomesTheHub_MadeSound)
{
    HubBundle bundle;
    ASSERT_FALSE(fs::exists(bundle.userDataDir()));
    ServingHub hub(bundle);
    ASSERT_TRUE(hub.serving);
    EXPECT_EQ(modeOf(bundle.userDataDir()), 0700u);
    EXPECT_EQ(modeOf(bundle.lockFile()), 0600u);
    EXPECT_TRUE(hub.quit());
}

TEST_F(HubProgramTest, LockFileIsCloseOnExecSoARelaunchedHubNeverInheritsIt_MadeSafe)
{
    HubBundle bundle;
    ServingHub hub(bundle);
    ASSERT_TRUE(hub.serving);

    const int fd = descriptorOf(hub.program->pid(), bundle.lockFile());
    ASSERT_GE(fd, 0);
    EXPECT_NE(descriptorFlags(hub.program->pid(), fd) & 02000000ul, 0ul);  // O_CLOEXEC
    EXPECT_TRUE(hub.quit());
}

TEST_F(HubProgramTest, StartedByBareNameThroughPathStillFindsItsInstallation_MadeSound)
{
    HubBundle bundle;
    TempDir elsewhere;
    ScopedEnv path("PATH", bundle.hub().parent_path().string());
    const fs::path previous = fs::current_path();
    fs::current_path(elsewhere.path());
    ProgramRun quit(bundle.hub(), {"--quit"}, "zqhub");
    const int status = quit.waitExit();
    fs::current_path(previous);

    EXPECT_EQ(status, 0);
    EXPECT_THAT(messagesOf(bundle.logLines()), ElementsAre("--quit found, exiting", "Hub Exiting."));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "logs"));
}

TEST_F(HubProgramTest, LockFileThatCannotBeOpenedMakesASecondInstanceThatFindsNoHub)
{
    HubBundle bundle;
    fs::create_directories(bundle.lockFile());  // a directory opens for reading only

    auto run = bundle.start();
    EXPECT_EQ(run->waitExit(), 1);
    EXPECT_EQ(run->standardError(), "Error creating lock file\n");
    EXPECT_FALSE(fs::exists(bundle.hubIni()));
    EXPECT_THAT(messagesOf(bundle.logLinesWith("processRequest")),
                ElementsAre("zqHubCommunication::processRequest: cannot read hub.ini file"));
}

TEST_F(HubProgramTest, StartsTheStandInWithTheDefaultProfileAndItsRemainingArguments)
{
    HubBundle bundle;
    ServingHub hub(bundle, {"-extra", "--zqlink", "zq://x"});
    ASSERT_TRUE(hub.serving);

    const std::vector<FakeAppRecord> records = waitForFakeAppRecords(mRecords.path(), 1);
    ASSERT_THAT(records, ::testing::SizeIs(1));
    const fs::path profile = bundle.userDataDir() / "Profiles" / "default";
    EXPECT_THAT(records[0].arguments, ElementsAre(bundle.zqapp().string(), "-profile", profile.string(),
                                                  "-purgecaches", "-no-remote", "-extra"));
    EXPECT_TRUE(fs::is_directory(profile));
    EXPECT_THAT(bundle.logLinesWith("extra arguments for zqClient: -extra"), ::testing::SizeIs(1));
    EXPECT_TRUE(hub.quit());
}

TEST_F(HubProgramTest, StartUpLinkReachesTheStandInAfterItsRegistrationIsAnswered)
{
    HubBundle bundle;
    ServingHub hub(bundle, {"--zqlink", "zq://chat/7"});
    ASSERT_TRUE(hub.serving);

    const std::vector<std::string> received = standInReceived(2);
    EXPECT_THAT(received, ElementsAre(HasSubstr("(registered) "),
                                      "client.onExternalLinkClicked 0 {\"zqLink\":\"zq://chat/7\"}"));
    EXPECT_TRUE(hub.quit());
}

TEST_F(HubProgramTest, MissingZQAppEndsTheStartWith2BeforeTheLoopAndLeavesHubIni)
{
    HubBundle bundle({false});
    auto hub = bundle.start();

    EXPECT_EQ(hub->waitExit(), 2);
    const std::vector<std::string> messages = messagesOf(bundle.logLines());
    const int notFound = indexOf(messages, "Exception: executable not found: message: Can't locate zqapp executable, "
                                           "code: -32900");
    ASSERT_GE(notFound, 0);
    EXPECT_EQ(indexOf(messages, "Exception: message: Can't locate zqapp executable, code: -32900"), notFound + 1);
    EXPECT_EQ(indexOf(messages, "Hub Exiting."), -1);
    EXPECT_EQ(indexOf(messages, "removing hub.ini"), -1);
    EXPECT_EQ(hub->standardError(), "Exception: message: Can't locate zqapp executable, code: -32900\n");
    EXPECT_GT(std::atoi(iniValue(bundle.hubIni(), "port").c_str()), 0);
}

TEST_F(HubProgramTest, SecondStartHandsBringToFrontToTheStandIn)
{
    HubBundle bundle;
    ServingHub hub(bundle);
    ASSERT_TRUE(hub.serving);
    standInReceived(1);

    EXPECT_EQ(bundle.start()->waitExit(), 0);
    EXPECT_THAT(standInReceived(2).back(), ::testing::StartsWith("bringToFront "));
    EXPECT_TRUE(hub.quit());
}

TEST_F(HubProgramTest, SecondStartWithALinkEndsWith11WhenTheStandInAnswersItLate)
{
    ScopedEnv lateLink("FAKEAPP_DELAYS", "{\"client.onExternalLinkClicked\":1000}");
    HubBundle bundle;
    ServingHub hub(bundle);
    ASSERT_TRUE(hub.serving);
    standInReceived(1);

    EXPECT_EQ(bundle.start({"--zqlink", "zq://late"})->waitExit(), 11);
    const std::vector<std::string> received = standInReceived(3);
    EXPECT_THAT(received[1], ::testing::StartsWith("bringToFront "));
    EXPECT_THAT(received[2], ::testing::MatchesRegex("client.onExternalLinkClicked [1-9][0-9]* .*zq://late.*"));
    EXPECT_TRUE(hub.quit());
}

TEST_F(HubProgramTest, LoopEndingWithAKillTimerPendingEndsCleanlyAtOnce_MadeSound)
{
    HubBundle bundle;
    ServingHub hub(bundle);
    ASSERT_TRUE(hub.serving);
    standInReceived(1);

    // The stand-in leaves on the quit, the loop ends with the hub's kill
    // timer still armed, and the timer goes before its io_context.
    LineClient client(static_cast<std::uint16_t>(hub.port));
    ASSERT_TRUE(registerProbe(client, hub.token));
    client.sendJson(makeNotification(kMethodQuit, kZQHubTarget, zqJson::Object{{kKillTimeout, 60}}));
    // Gone before the loop ends: a client still registered then keeps the
    // hub alive through its session, which the leak check would report.
    client.close();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(hub.program->waitExit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_THAT(hub.program->standardError(), ::testing::Not(HasSubstr("AddressSanitizer")));
    EXPECT_FALSE(fs::exists(bundle.hubIni()));
}

TEST_F(HubProgramTest, ServesTheMethodsOfEveryMethodObject)
{
    HubBundle bundle;
    ServingHub hub(bundle);
    ASSERT_TRUE(hub.serving);
    LineClient client(static_cast<std::uint16_t>(hub.port));
    ASSERT_TRUE(registerProbe(client, hub.token));

    const std::vector<std::string> methods{"flash.clearSecureDomains", "ping", "version",
                                           "osZQProtocol.unregisterUrl", "observe.unregister",
                                           "observeClients.unregister", "run.korvo", "watchdog.unregister",
                                           "storage.list", "update.updateOnExit", "update-monitor.prolong",
                                           "restart.specificClient", "clients.instancesList"};
    int id = 10;
    for (const std::string& method : methods) {
        const zqJson::Value answer = client.call(makeRequest(++id, method, kZQHubTarget, zqJson::Object()));
        EXPECT_NE(errorCodeOf(answer), -32601) << method << ": " << zqJson::write(answer);
    }
    client.close();
    EXPECT_TRUE(hub.quit());
}

TEST_F(HubProgramTest, ALocaleThatIsNotInstalledDoesNotStopTheStart_MadeSound)
{
    ScopedEnv locale("LC_ALL", "xx_XX.UTF-8");
    HubBundle bundle;
    ServingHub hub(bundle);
    ASSERT_TRUE(hub.serving);
    EXPECT_TRUE(hub.quit());
    EXPECT_THAT(hub.program->standardError(), IsEmpty());
}

namespace {

// The ordinary closing lines of a run, in their order, after the loop ended.
void expectClosingLines(const HubBundle& bundle)
{
    const std::vector<std::string> messages = messagesOf(bundle.logLines());
    const int removing = indexOf(messages, "removing hub.ini");
    ASSERT_GE(removing, 0);
    EXPECT_EQ(indexOf(messages, "Hub terminating"), removing + 1);
    EXPECT_EQ(messages.back(), "Hub Exiting.");
}

class HubProgramSignalTest : public HubProgramTest, public ::testing::WithParamInterface<int> {};

} // namespace

// A session manager ends a user's processes at logout with SIGTERM, a
// terminal with SIGHUP, a user with SIGINT: each stops the hub as a "quit"
// does, so the main client application is told to quit and nothing is left.
TEST_P(HubProgramSignalTest, StopSignalTellsTheStandInToQuitAndEndsCleanlyWith0_MadeSound)
{
    HubBundle bundle;
    ServingHub hub(bundle);
    ASSERT_TRUE(hub.serving);
    const std::vector<FakeAppRecord> standIn = waitForFakeAppRecords(mRecords.path(), 1);
    ASSERT_THAT(standIn, SizeIs(1));

    ASSERT_EQ(::kill(hub.program->pid(), GetParam()), 0);

    EXPECT_EQ(hub.program->waitExit(), 0);
    EXPECT_FALSE(fs::exists(bundle.hubIni()));
    EXPECT_THAT(standInReceived(2).back(), StartsWith("quit 0 "));
    EXPECT_TRUE(waitUntil([&] { return !processAlive(standIn[0].pid); }));
    // It left on the quit: the kill timer did not have to end it.
    EXPECT_THAT(bundle.logLinesWith("terminating process"), IsEmpty());
    expectClosingLines(bundle);
}

INSTANTIATE_TEST_SUITE_P(Signals, HubProgramSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

// A further signal while the clients are leaving is noted and does not end
// the process before its closing steps.
TEST_F(HubProgramTest, StopSignalEndsAStandInThatIgnoresTheQuitAfterThreeSecondsWhateverFollows_MadeSound)
{
    ScopedEnv ignoreQuit("FAKEAPP_IGNORE_QUIT", "1");
    HubBundle bundle;
    ServingHub hub(bundle);
    ASSERT_TRUE(hub.serving);
    const std::vector<FakeAppRecord> standIn = waitForFakeAppRecords(mRecords.path(), 1);
    ASSERT_THAT(standIn, SizeIs(1));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(hub.program->pid(), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return !bundle.logLinesWith("SIGTERM received, quitting").empty(); }));
    ASSERT_EQ(::kill(hub.program->pid(), SIGINT), 0);

    EXPECT_EQ(hub.program->waitExit(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(2900));
    EXPECT_THAT(bundle.logLinesWith("SIGINT received, already quitting"), SizeIs(1));
    EXPECT_FALSE(fs::exists(bundle.hubIni()));
    EXPECT_TRUE(waitUntil([&] { return !processAlive(standIn[0].pid); }));
    EXPECT_THAT(bundle.logLinesWith("terminating process, pid: " + std::to_string(standIn[0].pid)), SizeIs(1));
    expectClosingLines(bundle);
}

namespace {

// Through the system call: the C library's declarations of these lack C
// linkage for a C++ caller.
int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfdSignal(int process, int signal) { return ::syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0) == 0; }

// True once the process that the descriptor refers to has ended within the
// wait.
bool pidfdEnded(int process, std::chrono::milliseconds wait)
{
    pollfd ended = {process, POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(wait.count())) > 0;
}

} // namespace

// Stop signals sent every millisecond until the process has ended also fall
// in the steps after the loop, where no handler of the loop runs for them
// any more: there too they must neither end the process nor leave hub.ini.
// (Sent without any pause, they would keep the hub from doing anything else.)
TEST_F(HubProgramTest, StopSignalsUpToTheProcessEndAreSwallowedAndItStillEndsCleanlyWith0_MadeSound)
{
    HubBundle bundle;
    ServingHub hub(bundle);
    ASSERT_TRUE(hub.serving);
    ASSERT_THAT(waitForFakeAppRecords(mRecords.path(), 1), SizeIs(1));

    // Held by descriptor, so that no signal reaches another process that
    // took the id once this one is reaped.
    const int process = pidfdOpen(hub.program->pid());
    ASSERT_GE(process, 0) << std::strerror(errno);
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t sent = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pidfdSignal(process, signals[sent % 3]))
            ++sent;
        if (pidfdEnded(process, std::chrono::milliseconds(1)))
            break;
    }
    ::close(process);

    EXPECT_EQ(hub.program->waitExit(), 0);
    EXPECT_GT(sent, 1u);
    EXPECT_FALSE(fs::exists(bundle.hubIni()));
    expectClosingLines(bundle);
}

namespace {

std::string signalText(int signal)
{
    return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
}

// A stop signal the hub is started with ignored, and one that still stops it.
struct IgnoredAtStart {
    int ignored;
    int stopping;
};

void PrintTo(const IgnoredAtStart& signals, std::ostream* out)
{
    *out << signalText(signals.ignored) << " ignored, " << signalText(signals.stopping) << " stopping";
}

class HubProgramIgnoredSignalTest : public HubProgramTest, public ::testing::WithParamInterface<IgnoredAtStart> {};

// True when the hub, sent the signal, still answers a ping of a registered
// probe. The probe is gone again on return.
bool keepsServingAfter(const ServingHub& hub, int signal)
{
    LineClient client(static_cast<std::uint16_t>(hub.port));
    if (!registerProbe(client, hub.token))
        return false;
    EXPECT_EQ(::kill(hub.program->pid(), signal), 0);
    const zqJson::Value answer = client.call(makeRequest(2, kMethodPing, kZQHubTarget, zqJson::Object()));
    client.close();
    return memberOf(answer, "result") == zqJson::Value(true) && !hub.program->hasEnded();
}

} // namespace

// Started under nohup or as a shell's background job, the hub inherits a
// stop signal set to be ignored: that is the starter's wish. The signal
// neither stops the hub nor loses its ignore in the main client application;
// the other stop signals end the hub as always.
TEST_P(HubProgramIgnoredSignalTest, StopSignalIgnoredAtTheStartStaysIgnoredInTheHubAndTheStandIn_Mended)
{
    const IgnoredAtStart signals = GetParam();
    HubBundle bundle;
    std::unique_ptr<ServingHub> hub;
    {
        ScopedSignalDisposition ignored(signals.ignored, SIG_IGN);
        hub.reset(new ServingHub(bundle));
    }
    ASSERT_TRUE(hub->serving);
    const std::vector<FakeAppRecord> standIn = waitForFakeAppRecords(mRecords.path(), 1);
    ASSERT_THAT(standIn, SizeIs(1));
    EXPECT_TRUE(standIn[0].ignores(signals.ignored)) << "SigIgn " << standIn[0].ignoredSignals;
    EXPECT_FALSE(standIn[0].ignores(signals.stopping)) << "SigIgn " << standIn[0].ignoredSignals;
    EXPECT_TRUE(maskHolds(ignoredSignalsOf(hub->program->pid()), signals.ignored));

    EXPECT_TRUE(keepsServingAfter(*hub, signals.ignored));
    ASSERT_EQ(::kill(hub->program->pid(), signals.stopping), 0);

    EXPECT_EQ(hub->program->waitExit(), 0);
    EXPECT_FALSE(fs::exists(bundle.hubIni()));
    EXPECT_THAT(standInReceived(2).back(), StartsWith("quit 0 "));
    EXPECT_TRUE(waitUntil([&] { return !processAlive(standIn[0].pid); }));
    EXPECT_THAT(bundle.logLinesWith(signalText(signals.ignored) + " received"), IsEmpty());
    EXPECT_THAT(bundle.logLinesWith(signalText(signals.ignored) + " ignored since the start, left ignored"),
                SizeIs(1));
    EXPECT_THAT(bundle.logLinesWith(signalText(signals.stopping) +
                                    " received, quitting with a kill timeout of 3 s"),
                SizeIs(1));
    expectClosingLines(bundle);
}

INSTANTIATE_TEST_SUITE_P(Signals, HubProgramIgnoredSignalTest,
                         ::testing::Values(IgnoredAtStart{SIGHUP, SIGTERM}, IgnoredAtStart{SIGINT, SIGTERM},
                                           IgnoredAtStart{SIGTERM, SIGHUP}),
                         [](const ::testing::TestParamInfo<IgnoredAtStart>& info) {
                             return signalText(info.param.ignored) + "IgnoredThen" + signalText(info.param.stopping);
                         });

// With every stop signal ignored at the start nothing is left for the hub to
// take: it keeps running through all three, its programs keep the ignores,
// and it ends as ever through a second start with "--quit".
TEST_F(HubProgramTest, HubStartedWithEveryStopSignalIgnoredRunsThroughThemAndStillQuits_Mended)
{
    HubBundle bundle;
    std::unique_ptr<ServingHub> hub;
    {
        ScopedSignalDisposition term(SIGTERM, SIG_IGN), interrupt(SIGINT, SIG_IGN), hangUp(SIGHUP, SIG_IGN);
        hub.reset(new ServingHub(bundle));
    }
    ASSERT_TRUE(hub->serving);
    const std::vector<FakeAppRecord> standIn = waitForFakeAppRecords(mRecords.path(), 1);
    ASSERT_THAT(standIn, SizeIs(1));

    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    for (int signal : signals) {
        EXPECT_TRUE(standIn[0].ignores(signal)) << signalText(signal) << ", SigIgn " << standIn[0].ignoredSignals;
        EXPECT_TRUE(keepsServingAfter(*hub, signal)) << signalText(signal);
    }

    EXPECT_TRUE(hub->quit());
    EXPECT_FALSE(fs::exists(bundle.hubIni()));
    for (int signal : signals)
        EXPECT_THAT(bundle.logLinesWith(signalText(signal) + " received"), IsEmpty());
    expectClosingLines(bundle);
}
