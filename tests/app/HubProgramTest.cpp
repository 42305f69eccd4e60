// The real program in a fake installation: its lock, its hub.ini, its exit
// statuses and what it logs.

#include "app/HubBundle.h"
#include "hub/zqProtocol.h"
#include "hub/zqToken.h"
#include "support/LineClient.h"
#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace fs = boost::filesystem;
using namespace zqtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Crash reporting stays off: these tests are about the lock and the run.
class HubProgramTest : public ::testing::Test {
protected:
    ScopedEnv mNoCrashReporter{"MOZ_CRASHREPORTER_DISABLE", "1"};
};

// The message of a log line: what follows the 14-character category.
std::string messageOf(const std::string& line)
{
    const std::size_t level = line.find("] ");
    return level == std::string::npos || line.size() < level + 23 ? line : line.substr(level + 23);
}

std::vector<std::string> messagesOf(const std::vector<std::string>& lines)
{
    std::vector<std::string> messages;
    for (const std::string& line : lines)
        messages.push_back(messageOf(line));
    return messages;
}

// The index of the first message that starts with text, -1 when none does.
int indexOf(const std::vector<std::string>& messages, const std::string& text)
{
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].compare(0, text.size(), text) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// A client of the hub on the port of hub.ini; false when the hub refuses
// the token.
bool registerProbe(LineClient& client, const std::string& token, bool nonblocking)
{
    zqJson::Object params;
    params[kClientName] = std::string("probe");
    params[kClientInstance] = std::string("probe-") + (nonblocking ? "n" : "b");
    params[kTokenKey] = token;
    params[kNonblocking] = nonblocking;
    const zqJson::Value answer = client.call(makeRequest(1, kMethodClientsRegister, kZQHubTarget, params));
    return memberOf(answer, "result") == zqJson::Value(true);
}

bool registers(int port, const std::string& token)
{
    LineClient client(static_cast<std::uint16_t>(port));
    return registerProbe(client, token, true);
}

// Ends the hub as its last blocking client would: asks it to quit, takes the
// quit it is told and leaves, which takes away the hub's last blocker.
void quitThroughAClient(int port, const std::string& token)
{
    LineClient client(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(registerProbe(client, token, false));
    client.sendJson(makeNotification(kMethodQuit, kZQHubTarget));
    EXPECT_EQ(memberOf(client.readJson(), "method"), zqJson::Value(kMethodQuit));
    client.close();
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
    explicit ServingHub(const HubBundle& bundle) : program(bundle.start())
    {
        serving = bundle.waitHubIni(port, token);
    }

    // Ends it as its last client would; true when it then exits with 0.
    bool quit()
    {
        quitThroughAClient(port, token);
        return program->waitExit() == 0;
    }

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

TEST_F(HubProgramTest, HubPublishesAPrivateHubIniAndRemovesItWhenItEnds)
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
