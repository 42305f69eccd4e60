// Applying a downloaded update: which updates are applied, the backup, the
// updater's copy and the way the updater is started.

#include "app/UpdateTestSupport.h"
#include "app/zqUpdate.h"
#include "env/zqDirectories.h"
#include "env/zqPlatform.h"
#include "support/LogCapture.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>


#include <sys/wait.h>
#include <unistd.h>

using namespace zqtest;
namespace fs = boost::filesystem;

namespace {

// Passes the directories that zqDirectories reports for the test environment, so each test only
// chooses the running version and whether a backup may be made. In these tests true goes with an
// updater that was started and must be reaped, and false with none started.
bool processUpdates(const std::string& appVersion, bool backupAllowed = false)
{
    return zqUpdate::ProcessUpdates(zqDirectories::getXreDir(), zqDirectories::getAppDir(),
                                    zqDirectories::getUpdateRootDir(), appVersion, backupAllowed);
}

// The updater is a child of the test process; it is reaped so no zombie stays.
FakeAppRecord takeUpdater(UpdateInstallation& installation)
{
    FakeAppRecord record = installation.waitForUpdater();
    // A record without a positive pid is returned as it is, with no wait on it.
    if (record.pid > 0)
        ::waitpid(record.pid, nullptr, 0);
    return record;
}

std::string statusOf(const UpdateInstallation& installation)
{
    // The whole file text is compared, newline included. For example, "pending\n" before
    // processing becomes "Applying\n" once the updater has been given the update.
    return readFile(installation.updatesDir() / "update.status");
}

// Applied means ProcessUpdates returns true and the status reads "Applying". Removed means it
// returns false and the updates directory is deleted. Raises means it throws and the status stays
// "pending".
enum class Outcome { Applied, Removed, Raises };

// name also serves as the gtest case name. versionFileText is written unchanged as update.version,
// so a row can leave out the newline or leave the file empty.
struct VersionCase {
    const char* name;
    const char* appVersion;
    const char* versionFileText;
    Outcome outcome;
};

// Printing only the name keeps gtest's messages about a failing row short.
std::ostream& operator<<(std::ostream& out, const VersionCase& c) { return out << c.name; }

class UpdateVersionTest : public ::testing::TestWithParam<VersionCase> {};

} // namespace

TEST_P(UpdateVersionTest, OnlyTheCommonPartsAreComparedUntilOneDiffers)
{
    const VersionCase& c = GetParam();
    UpdateInstallation installation;
    installation.env().init();
    // The version file is written by hand after setup, so each row controls its exact text.
    installation.addPendingUpdate("");
    writeFile(installation.updatesDir() / "update.version", c.versionFileText);

    switch (c.outcome) {
    case Outcome::Applied:
        EXPECT_TRUE(processUpdates(c.appVersion));
        // The status is rewritten before the updater starts, and the started updater is then
        // reaped.
        EXPECT_EQ(statusOf(installation), "Applying\n");
        takeUpdater(installation);
        break;
    case Outcome::Removed:
        EXPECT_FALSE(processUpdates(c.appVersion));
        // The whole updates directory is expected gone, not only its status file.
        EXPECT_FALSE(fs::exists(installation.updatesDir()));
        break;
    case Outcome::Raises:
        EXPECT_THROW(processUpdates(c.appVersion), std::exception);
        // A throw leaves the status at "pending\n", so the update stays in place for a later run.
        EXPECT_EQ(statusOf(installation), "pending\n");
        break;
    }
}

// Worked rows: "12.10" against "12.9" compares 10 with 9 as numbers, so the application is newer
// and the update is removed. "12.0" against "12.0.7" compares only the two common parts, which are
// equal, so it applies. "12.0.1" against "12.1.x" is decided at 0 < 1 before the x is reached, so
// it applies. "12.0.x" reaches the x and raises. For "12.0 13.0" only "12.0" is read. "null"
// applies even for 99.0.
INSTANTIATE_TEST_SUITE_P(
    Versions, UpdateVersionTest,
    ::testing::Values(VersionCase{"NewerApplicationRemovesTheUpdate", "12.1.0", "12.0.9\n", Outcome::Removed},
                      VersionCase{"OlderApplicationApplies", "12.0.9", "12.1\n", Outcome::Applied},
                      VersionCase{"EqualOverTheCommonPartsApplies", "12.0", "12.0.7\n", Outcome::Applied},
                      VersionCase{"SameVersionApplies", "1.2.3", "1.2.3\n", Outcome::Applied},
                      VersionCase{"PartsCompareAsNumbers", "12.10", "12.9\n", Outcome::Removed},
                      VersionCase{"OnlyTheFirstWordCounts", "12.1", "12.0 13.0\n", Outcome::Removed},
                      VersionCase{"NonNumberReachedRaises", "12.0.1", "12.0.x\n", Outcome::Raises},
                      VersionCase{"NonNumberAfterTheDecidingPartApplies", "12.0.1", "12.1.x\n", Outcome::Applied},
                      VersionCase{"ApplicationPartNoNumberRaises", "12.x", "12.1\n", Outcome::Raises},
                      VersionCase{"EmptyVersionFileRaises", "12.0", "", Outcome::Raises},
                      VersionCase{"NullSkipsTheCheck", "99.0", "null\n", Outcome::Applied}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

namespace {

struct StatusCase {
    const char* name;
    // A null here means the status file is deleted after setup.
    const char* statusText;  // null: no status file
    bool pending;
};

std::ostream& operator<<(std::ostream& out, const StatusCase& c) { return out << c.name; }

// The parameter also supplies the test name through the generator below.
class UpdateStatusTest : public ::testing::TestWithParam<StatusCase> {};

} // namespace

// Per the rows, blanks and newlines before the first word are skipped, so "  \n pending" counts.
// Words after it are ignored. The word must equal "pending" exactly, so "Pending" and
// "pending-now" fail.
TEST_P(UpdateStatusTest, OnlyTheExactFirstWordPendingIsPending)
{
    const StatusCase& c = GetParam();
    UpdateInstallation installation;
    installation.env().init();
    // Version 99.0 is newer than 1.0, so only the status decides. A null status is first written
    // as "" and then deleted.
    installation.addPendingUpdate("99.0", c.statusText ? c.statusText : "");
    if (!c.statusText)
        fs::remove(installation.updatesDir() / "update.status");
    LogCapture log;

    EXPECT_EQ(processUpdates("1.0"), c.pending);
    if (c.pending) {
        takeUpdater(installation);
        return;
    }
    // A status other than pending logs the file's path and leaves the update in place:
    // update.version survives, unlike the removal of an older version.
    EXPECT_TRUE(log.contains("no pending updates according to: \""
                             + (installation.updatesDir() / "update.status").string() + "\""));
    EXPECT_TRUE(fs::exists(installation.updatesDir() / "update.version"));
}

INSTANTIATE_TEST_SUITE_P(Statuses, UpdateStatusTest,
                         ::testing::Values(StatusCase{"Pending", "pending\n", true},
                                           StatusCase{"PendingAndMore", "pending since today\n", true},
                                           StatusCase{"BlanksBefore", "  \n pending", true},
                                           StatusCase{"CapitalP", "Pending\n", false},
                                           StatusCase{"PendingNow", "pending-now\n", false},
                                           StatusCase{"Applying", "Applying\n", false},
                                           StatusCase{"Empty", "", false},
                                           StatusCase{"NoStatusFile", nullptr, false}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(UpdateProcessTest, WithoutAnUpdatesDirectoryNothingHappens)
{
    UpdateInstallation installation;
    installation.env().init();
    LogCapture log;

    // This first confirms that the root zqDirectories reports is the one the installation built,
    // so the "not found" path refers to the test's own directory.
    EXPECT_EQ(zqDirectories::getUpdateRootDir(), installation.updateRoot().string());
    EXPECT_FALSE(processUpdates("1.0"));
    EXPECT_TRUE(log.contains("ProcessUpdates, appVersion: 1.0"));
    EXPECT_TRUE(log.contains("update not found, at:\"" + installation.updatesDir().string() + "\""));
    // No updater record means nothing was started.
    EXPECT_TRUE(namesIn(installation.updaterRecords()).empty());
}

TEST(UpdateProcessTest, WithoutAVersionFileTheUpdateIsRemoved)
{
    UpdateInstallation installation;
    installation.env().init();
    installation.addPendingUpdate("");
    LogCapture log;

    // An update with no version file is handled like an older one: false is returned and the
    // directory is deleted.
    EXPECT_FALSE(processUpdates("1.0"));
    EXPECT_FALSE(fs::exists(installation.updatesDir()));
    EXPECT_TRUE(log.contains("removing older version, at: \"" + installation.updatesDir().string() + "\""));
}

TEST(UpdateProcessTest, AChannelChangeAppliesAnOlderUpdate)
{
    UpdateInstallation installation;
    installation.env().init();
    installation.addPendingUpdate("1.0");
    // An empty channelchange file is enough for update 1.0 to be applied although the application
    // is at 5.0.
    writeFile(installation.updatesDir() / "channelchange", "");

    EXPECT_TRUE(processUpdates("5.0"));
    takeUpdater(installation);
}

TEST(UpdateProcessTest, StartsTheUpdaterWithThePathsAndTheHubsCommandLine)
{
    UpdateInstallation installation;
    installation.env().init();
    // An updater.ini in the application directory is expected to be copied into the updates
    // directory.
    writeFile(installation.appDir() / "updater.ini", "[Strings]\nTitle=Update\n");
    installation.addPendingUpdate("2.0");
    parseCommandLine({installation.env().executable().string(), "-psn_0_1", "--zqlink", "zq://a b", "--quit",
                      "--noflash", "plain"});
    LogCapture log;

    // With backupAllowed true, a backup of Contents is made before the updater starts.
    ASSERT_TRUE(processUpdates("1.0", true));
    const FakeAppRecord updater = takeUpdater(installation);

    const std::string updatesDir = installation.updatesDir().string();
    // The program that runs is the copy inside the updates directory, not the installed one.
    const std::string program = (installation.updatesDir() / "updater.app/Contents/MacOS/updater").string();
    const std::string bundle = installation.env().bundle().string();
    std::string cwd;
    zqPlatform::getCurrentDirectory(cwd);
    // The expected order is: program, updates dir, bundle twice, the hub's pid, the current
    // directory, then the hub's executable and arguments.
    EXPECT_EQ(updater.arguments,
              (std::vector<std::string>{program, updatesDir, bundle, bundle, std::to_string(::getpid()), cwd,
                                        installation.env().executable().string(), "-psn_0_1", "--zqlink", "zq://a b",
                                        "--quit", "--noflash", "plain"}));
    EXPECT_EQ(updater.cwd, cwd);
    // Standard input closed, output and error on /dev/null, nothing of the hub's.
    EXPECT_EQ(updater.descriptors, (std::vector<std::string>{"1 /dev/null", "2 /dev/null"}));
    // Its own session: no signal to the hub's group or terminal reaches it.
    const fs::path record = installation.updaterRecords() / (std::to_string(updater.pid) + ".rec");
    // The fake updater records its session id as sid, so sid equal to its own pid means it leads
    // its own session.
    EXPECT_EQ(iniValue(record, "sid"), std::to_string(updater.pid));

    EXPECT_EQ(statusOf(installation), "Applying\n");
    EXPECT_EQ(readFile(installation.updatesDir() / "updater.ini"), "[Strings]\nTitle=Update\n");
    // The backup must match the Contents tree file for file.
    EXPECT_EQ(treeOf(installation.backupDir()), treeOf(installation.contentsDir()));
    EXPECT_TRUE(log.contains("creating backup"));
    EXPECT_TRUE(log.contains("applying update: \"" + updatesDir + "\""));
    EXPECT_TRUE(log.contains("applyUpdate: execFile set to: " + program));
    EXPECT_TRUE(log.contains("spawning updater process: " + program));
    EXPECT_TRUE(log.contains("updater pid: " + std::to_string(updater.pid)));
    EXPECT_TRUE(log.contains("Exiting.."));
}

TEST(UpdateProcessTest, AnOldBackupIsReplacedByAFreshCopy)
{
    UpdateInstallation installation;
    installation.env().init();
    installation.addPendingUpdate("2.0");
    fs::create_directories(installation.backupDir());
    writeFile(installation.backupDir() / "stale", "from an earlier update");
    LogCapture log;

    ASSERT_TRUE(processUpdates("1.0", true));
    takeUpdater(installation);
    // The stale file's absence shows the old backup is deleted and copied anew, not merged.
    EXPECT_FALSE(fs::exists(installation.backupDir() / "stale"));
    EXPECT_EQ(treeOf(installation.backupDir()), treeOf(installation.contentsDir()));
    EXPECT_TRUE(log.contains("zqUpdate::createBackup: removing old backup:\"" + installation.backupDir().string() + "\""));
}

TEST(UpdateProcessTest, NoBackupIsTouchedWhenNoneIsAllowed)
{
    UpdateInstallation installation;
    installation.env().init();
    installation.addPendingUpdate("2.0");
    fs::create_directories(installation.backupDir());
    writeFile(installation.backupDir() / "kept", "earlier backup");
    LogCapture log;

    // With no backup allowed, "creating backup" is still logged, yet the earlier backup keeps only
    // "kept".
    ASSERT_TRUE(processUpdates("1.0", false));
    takeUpdater(installation);
    EXPECT_TRUE(log.contains("creating backup"));
    EXPECT_EQ(namesIn(installation.backupDir()), std::vector<std::string>{"kept"});
}

TEST(UpdateProcessTest, WithoutUpdaterIniTheUpdateGoesOn)
{
    UpdateInstallation installation;
    installation.env().init();
    installation.addPendingUpdate("2.0");

    ASSERT_TRUE(processUpdates("1.0"));
    takeUpdater(installation);
    // A missing updater.ini is not an error, and no empty copy is made.
    EXPECT_FALSE(fs::exists(installation.updatesDir() / "updater.ini"));
}

TEST(UpdateProcessTest, SaferADownloadedUpdaterIsReplacedByTheInstalledOneAndNeverRun)
{
    UpdateInstallation installation;
    installation.env().init();
    installation.addPendingUpdate("2.0");
    const fs::path downloaded = installation.updatesDir() / "updater.app/Contents/MacOS/updater";
    fs::create_directories(downloaded.parent_path());
    // If this script were run, it would create "updater.ran" beside itself.
    writeFile(downloaded, "#!/bin/sh\ntouch \"$0.ran\"\n");
    fs::permissions(downloaded, fs::perms(0755));

    ASSERT_TRUE(processUpdates("1.0"));
    takeUpdater(installation);
    // The downloaded file now holds the installed fake updater's bytes, and no ".ran" file exists.
    EXPECT_EQ(readFile(downloaded), readFile(fakeUpdaterPath()));
    EXPECT_FALSE(fs::exists(downloaded.string() + ".ran"));
}

TEST(UpdateProcessTest, WithoutAnInstalledUpdaterNothingIsStarted)
{
    UpdateInstallation installation;
    installation.env().init();
    installation.addPendingUpdate("2.0");
    // Removing the installed updater makes the run fail before the status is changed.
    fs::remove_all(installation.runtimeDir() / "updater.app");
    LogCapture log;

    EXPECT_FALSE(processUpdates("1.0"));
    EXPECT_TRUE(log.contains("updater exec not found, at: \""));
    // The status stays pending, so a later start can try again.
    EXPECT_EQ(statusOf(installation), "pending\n");
}

TEST(UpdateProcessTest, WithoutTheHubsExecutableNothingIsStarted)
{
    UpdateInstallation installation;
    installation.env().init();
    installation.addPendingUpdate("2.0");
    fs::remove(installation.env().executable());
    LogCapture log;

    EXPECT_FALSE(processUpdates("1.0"));
    EXPECT_TRUE(log.contains("application file doesn't exists"));
    // The status stays "pending\n" here too, so nothing is consumed when the check fails.
    EXPECT_EQ(statusOf(installation), "pending\n");
}

TEST(UpdateProcessTest, SaferOutsideABundleNeitherBackupNorUpdaterIsMade)
{
    EnvInstallation::Options options;
    options.bundle = false;
    UpdateInstallation installation(options);
    installation.env().init();
    // The updates directory is built by hand under the reported update root.
    const fs::path updatesDir = fs::path(zqDirectories::getUpdateRootDir()) / "updates" / "0";
    fs::create_directories(updatesDir);
    writeFile(updatesDir / "update.status", "pending\n");
    writeFile(updatesDir / "update.version", "2.0\n");
    LogCapture log;

    EXPECT_FALSE(processUpdates("1.0", true));
    EXPECT_TRUE(log.contains("ProcessUpdates: the hub is not inside an application bundle"));
    EXPECT_FALSE(log.contains("creating backup"));
    EXPECT_EQ(readFile(updatesDir / "update.status"), "pending\n");
    EXPECT_TRUE(namesIn(installation.updaterRecords()).empty());
    // No Applications.old directory appears under the environment root, and neither does any
    // updater record.
    EXPECT_FALSE(fs::exists(installation.env().root() / "Applications.old"));
}

TEST(UpdateProcessTest, SaferAFailedUpdaterStartPutsTheStatusBack)
{
    UpdateInstallation installation;
    installation.env().init();
    // A status text other than the bare word is used, so that its exact restoration can be
    // checked.
    installation.addPendingUpdate("2.0", "pending as downloaded\n");
    // Mode 0644 removes the execute bits, so starting the updater fails.
    fs::permissions(installation.runtimeDir() / "updater.app/Contents/MacOS/updater", fs::perms(0644));

    EXPECT_THROW(processUpdates("1.0"), std::exception);
    // After the throw, the status holds its earlier text exactly, not a rewritten "pending\n".
    EXPECT_EQ(statusOf(installation), "pending as downloaded\n");
    EXPECT_TRUE(namesIn(installation.updaterRecords()).empty());
}
