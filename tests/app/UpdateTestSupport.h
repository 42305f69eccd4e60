#pragma once

#include "app/HubBundle.h"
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

// Where the update machinery of one installation lies, with the fake updater
// as updater.app in its runtime directory, the fixture restore.sh beside the
// executable, and the record directories of both in the environment that
// their copies inherit.
class UpdateLayout {
public:
    struct Places {
        boost::filesystem::path bundle;      // <...>/Suite.app
        boost::filesystem::path runtimeDir;  // holds updater.app
        boost::filesystem::path cacheHome;   // the user's caches
        boost::filesystem::path userDataDir; // holds updateState.ini
    };

    boost::filesystem::path bundle() const { return mPlaces.bundle; }
    boost::filesystem::path contentsDir() const { return bundle() / "Contents"; }
    boost::filesystem::path binDir() const { return contentsDir() / "MacOS"; }
    boost::filesystem::path appDir() const { return contentsDir() / "Resources"; }
    boost::filesystem::path backupDir() const { return bundle() / "Contents.old"; }
    boost::filesystem::path runtimeDir() const { return mPlaces.runtimeDir; }
    boost::filesystem::path updaterProgram() const;
    // <caches>/Vendor/updates/<the bundle's parent path>/Suite, as the hub computes it.
    boost::filesystem::path updateRoot() const;
    boost::filesystem::path updatesDir() const { return updateRoot() / "updates" / "0"; }
    boost::filesystem::path stateFile() const { return mPlaces.userDataDir / "updateState.ini"; }
    boost::filesystem::path updaterRecords() const { return mRecords.path() / "updater"; }
    boost::filesystem::path restoreRecords() const { return mRecords.path() / "restore"; }

    // An update left by the downloader: update.status with the status text,
    // update.version with the version unless it is empty.
    void addPendingUpdate(const std::string& version, const std::string& status = "pending\n");
    void writeState(const std::string& text);
    std::string state() const;

    // Records of the fixtures, waited for with the project's deadline.
    FakeAppRecord waitForUpdater();
    FakeAppRecord waitForRestore();
    bool restoreStarted() const;

protected:
    UpdateLayout();
    void install(const Places& places);

private:
    TempDir mRecords;
    ScopedEnv mUpdaterRecordEnv;
    ScopedEnv mRestoreRecordEnv;
    Places mPlaces;
};

// A fake installation (EnvInstallation) readied for updates.
class UpdateInstallation : public UpdateLayout {
public:
    UpdateInstallation();
    explicit UpdateInstallation(const EnvInstallation::Options& options);

    EnvInstallation& env() { return mEnv; }

private:
    EnvInstallation mEnv;
};

// The real program in a fake installation (HubBundle) readied for updates;
// without the runtime framework its runtime directory is Resources/xulrunner.
class UpdateHubBundle : public UpdateLayout {
public:
    UpdateHubBundle();

    HubBundle& hub() { return mBundle; }

private:
    HubBundle mBundle;
};

// Every entry below dir, relative to dir, a file with a digest of its
// content; links to directories are followed, as a backup copies them.
std::vector<std::string> treeOf(const boost::filesystem::path& dir);

} // namespace zqtest
