/*
 * Tests zqRestart::restartZQHubExecutable. It starts the executable that zqDirectories::init
 * recorded, passing every argument from the parsed command line after argv[0], and logs the new
 * pid. When the start fails, the launch error is raised and nothing is logged.
 */
#include "env/zqDirectories.h"
#include "env/zqRestart.h"

#include "support/EnvInstallation.h"
#include "support/LogCapture.h"
#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace zqtest;
using ::testing::ElementsAre;

TEST(RestartTest, RelaunchStartsTheHubExecutableWithItsOwnCommandLine)
{
    LogCapture log;
    TempDir dir;
    ScopedEnv record("FAKEAPP_RECORD_DIR", dir.path().string());
    std::string executable = fakeAppPath().string();
    zqDirectories::init(executable);
    // argv[0] is replaced by the recorded executable, while --zqlink and its value are passed on
    // unchanged along with the other arguments.
    parseCommandLine({"hub-as-started", "a", "--zqlink", "L", "b"});

    zqRestart::restartZQHubExecutable();

    auto records = waitForFakeAppRecords(dir.path(), 1);
    ASSERT_EQ(1u, records.size());
    EXPECT_THAT(records[0].arguments, ElementsAre(executable, "a", "--zqlink", "L", "b"));
    EXPECT_EQ(1, log.count("zqRestart::restartZQHubExecutable pid: " + std::to_string(records[0].pid)));
    // The relaunched process keeps the hub's own output, not pipes of ours.
    EXPECT_EQ(2u, records[0].descriptors.size());
    // The relaunched process is still unreaped at this point, so the test reaps it here to leave
    // no child behind.
    EXPECT_EQ(records[0].pid, ::waitpid(records[0].pid, nullptr, 0));
}

TEST(RestartTest, AFailedRelaunchRaisesTheLaunchErrorAndLogsNothing)
{
    LogCapture log;
    TempDir dir;
    // The executable lies in a directory that does not exist, so exec fails with ENOENT.
    zqDirectories::init((dir.path() / "gone" / "zqhub").string());

    try {
        zqRestart::restartZQHubExecutable();
        FAIL() << "the relaunch did not raise";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string("boost::process::detail::posix_start: execve(2) failed: No such file or directory"),
                  e.what());
    }
    // No log line may even start with the function's name.
    EXPECT_EQ(0, log.count("zqRestart::restartZQHubExecutable"));
}
