// The real program with a profile path in application.ini that climbs out of
// the data home, or names nothing at all: every file it makes, and the
// clean-up of old logs, stays below the data home, in a directory of its own.

#include "app/HubBundle.h"
#include "app/UpdateTestSupport.h"
#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

namespace fs = boost::filesystem;
using namespace zqtest;

namespace {

// The hub of an installation with the test's application.ini, with the
// stand-in as its client.
class ProfileDirectoryProgramTest : public ::testing::Test {
protected:
    void writeApplicationIni(const std::string& text)
    {
        writeFile(mBundle.hub().parent_path().parent_path() / "Resources" / "application.ini", text);
    }

    // Starts the hub, waits until it has published hub.ini in userDir and its
    // client has registered, and quits it.
    void runAndQuit(const fs::path& userDir)
    {
        std::unique_ptr<ProgramRun> hub = mBundle.start();
        EXPECT_TRUE(waitUntil([&] { return !iniValue(userDir / "hub.ini", "port").empty(); }))
            << "no hub.ini at " << userDir;
        EXPECT_TRUE(waitStandInRegistered(mRecords.path()));
        EXPECT_EQ(mBundle.start({"--quit"})->waitExit(), 5);
        EXPECT_EQ(hub->waitExit(), 0);
    }

    // A log of another program, older than the hub's clean-up spares.
    static void plantOldLog(const fs::path& file, const std::string& text)
    {
        fs::create_directories(file.parent_path());
        writeFile(file, text);
        fs::last_write_time(file, std::time(nullptr) - 20 * 24 * 3600);
    }

    ScopedEnv mNoCrashReporter{"MOZ_CRASHREPORTER_DISABLE", "1"};
    ScopedEnv mClientMode{"FAKEAPP_MODE", "client"};
    TempDir mRecords;
    ScopedEnv mRecordDir{"FAKEAPP_RECORD_DIR", mRecords.path().string()};
    HubBundle mBundle;
    const fs::path mHome = mBundle.root() / "home";
    const fs::path mDataHome = mHome / "data";
};

TEST_F(ProfileDirectoryProgramTest, ParentPiecesOfTheProfileLeaveNothingMadeOrRemovedOutsideTheDataHome_MadeSafe)
{
    writeApplicationIni("[App]\nName=Suite\nVendor=Vendor\nVersion=1.2.3\nProfile=../home/project\n");
    const fs::path inside = mDataHome / "home" / "project";
    // Where the profile would lead with its ".." taken: a user's project.
    const fs::path outside = mHome / "home" / "project";
    const fs::path usersLog = outside / "logs" / "build.log";
    plantOldLog(usersLog, "the user's own");
    const std::vector<std::string> outsideBefore = treeOf(outside);

    runAndQuit(inside);

    EXPECT_EQ(treeOf(outside), outsideBefore);
    EXPECT_EQ(readFile(usersLog), "the user's own");
    for (const char* made : {".zq.lock", "installid.ini", "logs", "Profiles/default"})
        EXPECT_TRUE(fs::exists(inside / made)) << made;
}

TEST_F(ProfileDirectoryProgramTest, NamesOfOnlyDotsLeaveNothingMadeOrRemovedOutsideTheDefaultDirectory_MadeSafe)
{
    writeApplicationIni("[App]\nName=..\nVendor=./..\nVersion=1.2.3\nProfile=../.\n");
    const fs::path ownDir = mDataHome / "ZQ";
    // Another program's, in the data home's own logs directory.
    const fs::path othersLog = mDataHome / "logs" / "other-app.log";
    plantOldLog(othersLog, "another program's");
    fs::create_directories(mHome / "cache");
    const std::vector<std::string> homeBefore = treeOf(mHome);

    runAndQuit(ownDir);

    std::vector<std::string> homeAfter = treeOf(mHome);
    homeAfter.erase(std::remove_if(homeAfter.begin(), homeAfter.end(),
                                   [](const std::string& entry) { return entry.rfind("/data/ZQ/", 0) == 0; }),
                    homeAfter.end());
    EXPECT_EQ(homeAfter, homeBefore);
    EXPECT_EQ(readFile(othersLog), "another program's");
    for (const char* made : {".zq.lock", "installid.ini", "logs", "Profiles/default"})
        EXPECT_TRUE(fs::exists(ownDir / made)) << made;

    const std::vector<std::string> lines = logFileLines(ownDir / "logs");
    const auto warned = [&lines](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&text](const std::string& line) {
            return line.find("] WARN  zqHub.zqDirect " + text) != std::string::npos;
        });
    };
    EXPECT_TRUE(warned("zqDirectories::getProfileRootDir: no usable App.Profile or App.Name in application.ini, "
                       "using \"" + ownDir.string() + "\""));
    EXPECT_TRUE(warned("zqDirectories::getUpdateRootDir: no usable App.Vendor or App.Name in application.ini, "
                       "using \"" + (mHome / "cache" / "ZQ").string() + "\""));
}

} // namespace
