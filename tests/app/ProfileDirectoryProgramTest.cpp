// The real program with a profile path in application.ini that climbs out of
// the data home: every file it makes, and the clean-up of old logs, stays
// below the data home.

#include "app/HubBundle.h"
#include "app/UpdateTestSupport.h"
#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <ctime>

namespace fs = boost::filesystem;
using namespace zqtest;

TEST(ProfileDirectoryProgramTest, ParentPiecesOfTheProfileLeaveNothingMadeOrRemovedOutsideTheDataHome_MadeSafe)
{
    ScopedEnv noCrashReporter("MOZ_CRASHREPORTER_DISABLE", "1");
    ScopedEnv clientMode("FAKEAPP_MODE", "client");
    TempDir records;
    ScopedEnv recordDir("FAKEAPP_RECORD_DIR", records.path().string());
    HubBundle bundle;
    writeFile(bundle.hub().parent_path().parent_path() / "Resources" / "application.ini",
              "[App]\nName=Suite\nVendor=Vendor\nVersion=1.2.3\nProfile=../home/project\n");
    const fs::path dataHome = bundle.root() / "home" / "data";
    const fs::path inside = dataHome / "home" / "project";
    // Where the profile would lead with its ".." taken: a user's project,
    // with a log of its own older than the hub's clean-up spares.
    const fs::path outside = dataHome.parent_path() / "home" / "project";
    const fs::path usersLog = outside / "logs" / "build.log";
    fs::create_directories(usersLog.parent_path());
    writeFile(usersLog, "the user's own");
    fs::last_write_time(usersLog, std::time(nullptr) - 20 * 24 * 3600);
    const std::vector<std::string> outsideBefore = treeOf(outside);

    std::unique_ptr<ProgramRun> hub = bundle.start();
    EXPECT_TRUE(waitUntil([&] { return !iniValue(inside / "hub.ini", "port").empty(); }))
        << "no hub.ini at " << inside;
    EXPECT_TRUE(waitStandInRegistered(records.path()));
    EXPECT_EQ(bundle.start({"--quit"})->waitExit(), 5);
    EXPECT_EQ(hub->waitExit(), 0);

    EXPECT_EQ(treeOf(outside), outsideBefore);
    EXPECT_EQ(readFile(usersLog), "the user's own");
    for (const char* made : {".zq.lock", "installid.ini", "logs", "Profiles/default"})
        EXPECT_TRUE(fs::exists(inside / made)) << made;
}
