// The hub program itself reports its crash: a fatal signal sent to a running
// hub leaves a minidump and its annotation file in "Crash Reports" and starts
// the reporter of the runtime directory.

#include "CrashInstallation.h"
#include "CrashMinidump.h"
#include "app/HubBundle.h"
#include "env/zqChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

namespace fs = boost::filesystem;

namespace {

using zqtest::CrashInstallation;

void copyProgram(const fs::path& from, const fs::path& to)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

// The stand-ins keep running (zqapp so that the hub has a blocker); each is
// ended through the process id it recorded.
void endRecordedPrograms(const CrashInstallation& install)
{
    for (const fs::path& file : zqtest::filesIn(install.recordDir())) {
        const zqtest::FakeAppRecord record = zqtest::readFakeAppRecord(file);
        if (record.pid > 0 && zqtest::processAlive(record.pid))
            ::kill(record.pid, SIGKILL);
    }
}

TEST(CrashHubTest, SegvSentToARunningHubWritesItsReportAndStartsTheReporter)
{
    CrashInstallation install;
    const fs::path hub = install.installation().executable();
    copyProgram(ZQ_HUB_EXECUTABLE, hub);
    copyProgram(zqtest::fakeAppPath(), hub.parent_path() / "zqapp");
    zqtest::ScopedEnv mode("FAKEAPP_MODE", "run");
    zqtest::ScopedEnv lifetime("FAKEAPP_LIFETIME", "60");

    // The reporter keeps the hub's standard output and error: pipes read to
    // their end would stay open as long as it runs.
    auto program = zqChildProcess::launch(hub.string(), {hub.string()}, zqChildProcess::Output::Inherit);
    const fs::path hubIni = install.installation().userDataDir() / "hub.ini";
    const bool serving = zqtest::waitUntil([&] { return std::atoi(zqtest::iniValue(hubIni, "port").c_str()) > 0; });
    EXPECT_TRUE(serving) << "no hub.ini";
    if (serving)
        ::kill(program->getPid(), SIGSEGV);
    if (!serving || !zqtest::waitForEnd(program->getPid()))
        program->kill();
    const int status = program->wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;

    const CrashInstallation::Report report = install.onlyReport();
    if (!report.id.empty()) {
        const zqtest::CrashMinidump dump = zqtest::CrashMinidump::read(report.dump);
        EXPECT_EQ(dump.exceptionCode, static_cast<std::uint32_t>(SIGSEGV));
        EXPECT_NE(dump.moduleNamed(hub.string()), nullptr) << "the hub among the modules";
        EXPECT_TRUE(dump.stackHolds(dump.stackPointer));

        const std::vector<std::string> lines = zqtest::linesOf(zqtest::readFile(report.extra));
        const std::vector<std::string> expected = {"Application=zqhub", "ApplicationVersion=12.34.4454.6485",
                                                   "BuildType=release",  "Platform=mac64",
                                                   "ProductName=Suite",  "ServerURL="};
        ASSERT_GE(lines.size(), expected.size() + 5) << zqtest::readFile(report.extra);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), expected);
        EXPECT_EQ(lines[7], "Version=1.2.3");
        EXPECT_EQ(lines[8], "branch=xulrunner34");
        EXPECT_EQ(lines[9].compare(0, 10, "CrashTime="), 0) << lines[9];
        EXPECT_NE(lines[10].find("Hub"), std::string::npos) << "the hub's own lines in the tail: " << lines[10];
        EXPECT_EQ(install.reporterRun().arguments,
                  (std::vector<std::string>{install.reporter().string(), report.dump.string()}));
    }
    endRecordedPrograms(install);
}

} // namespace
