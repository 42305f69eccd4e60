#pragma once

#include "support/EnvInstallation.h"
#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

namespace zqtest {

// The fixture that stands in for the updater (tests/fixtures/fakeupdater.cpp)
// and the restore script fixture (tests/fixtures/restore.sh).
boost::filesystem::path fakeUpdaterPath();
boost::filesystem::path restoreScriptFixture();

// A fake installation readied for updates: the fake updater as updater.app in
// the runtime directory, the fixture restore.sh beside the executable, and
// the record directories of both in the environment their copies inherit.
class UpdateInstallation {
public:
    UpdateInstallation();
    explicit UpdateInstallation(const EnvInstallation::Options& options);

    EnvInstallation& env() { return mEnv; }
    boost::filesystem::path binDir() const { return mEnv.executable().parent_path(); }
    boost::filesystem::path contentsDir() const { return mEnv.bundle() / "Contents"; }
    boost::filesystem::path backupDir() const { return mEnv.bundle() / "Contents.old"; }
    boost::filesystem::path runtimeDir() const;
    boost::filesystem::path appDir() const { return contentsDir() / "Resources"; }
    // <caches>/Vendor/updates/<the bundle's parent path>/Suite, as the hub computes it.
    boost::filesystem::path updateRoot() const;
    boost::filesystem::path updatesDir() const { return updateRoot() / "updates" / "0"; }
    boost::filesystem::path stateFile() const { return mEnv.userDataDir() / "updateState.ini"; }
    boost::filesystem::path updaterRecords() const { return mRecords.path() / "updater"; }
    boost::filesystem::path restoreRecords() const { return mRecords.path() / "restore"; }

    // An update left by the downloader: update.status with the status text,
    // update.version with the version unless it is empty.
    void addPendingUpdate(const std::string& version, const std::string& status = "pending\n");
    void writeState(const std::string& text);

    // Records of the fixtures, waited for with the project's deadline.
    FakeAppRecord waitForUpdater();
    FakeAppRecord waitForRestore();
    bool restoreStarted() const;

private:
    void install();

    EnvInstallation mEnv;
    TempDir mRecords;
    ScopedEnv mUpdaterRecordEnv;
    ScopedEnv mRestoreRecordEnv;
};

// A value of a "key=" line of a fixture record, "" when there is none.
std::string recordValue(const boost::filesystem::path& dir, int pid, const std::string& key);

} // namespace zqtest
