/*
 * Builds a fake installation where an update can run. The fake updater is copied into the runtime
 * directory as updater.app, and the restore.sh fixture into the bundle's MacOS directory, both
 * made executable. The constructor points FAKEUPDATER_RECORD_DIR and RESTORE_RECORD_DIR at
 * subdirectories of a temporary directory, so that any child started later inherits them and
 * leaves its records there. The derived classes work out the Places of their own installation and
 * call install in their constructors; every path accessor reads mPlaces, so none is meaningful
 * before install. treeOf turns a directory into a sorted list that can be compared before and
 * after an update.
 */
#include "app/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

namespace fs = boost::filesystem;

namespace zqtest {

// The fake updater binary is built beside the test binaries and is found there.
fs::path fakeUpdaterPath() { return testBinaryDir() / "fakeupdater"; }

fs::path restoreScriptFixture()
{
    // The fixture is found from this source file's path (tests/app/.. to
    // tests/fixtures/restore.sh), so it is read from the source tree as it was at build time.
    return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "restore.sh";
}

// Members are built in the order they are declared, and mRecords comes first, so its path exists
// by the time both ScopedEnv values are set from it.
UpdateLayout::UpdateLayout()
    : mUpdaterRecordEnv("FAKEUPDATER_RECORD_DIR", (mRecords.path() / "updater").string()),
      mRestoreRecordEnv("RESTORE_RECORD_DIR", (mRecords.path() / "restore").string())
{
}

void UpdateLayout::install(const Places& places)
{
    // This must be assigned first, because updaterRecords is the only path here that does not come
    // from mPlaces.
    mPlaces = places;
    fs::create_directories(updaterRecords());
    fs::create_directories(restoreRecords());
    fs::create_directories(updaterProgram().parent_path());
    // copy_file with default options throws if the target already exists, so install can run only
    // once per layout.
    fs::copy_file(fakeUpdaterPath(), updaterProgram());
    // 0755 lets the hub execute its copy of the updater; the copy does not necessarily keep the
    // source's mode.
    fs::permissions(updaterProgram(), fs::perms(0755));
    fs::create_directories(binDir());
    fs::copy_file(restoreScriptFixture(), binDir() / "restore.sh");
    fs::permissions(binDir() / "restore.sh", fs::perms(0755));
}

fs::path UpdateLayout::updaterProgram() const
{
    return runtimeDir() / "updater.app" / "Contents" / "MacOS" / "updater";
}

fs::path UpdateLayout::updateRoot() const
{
    // Boost appends an absolute path whole, as the hub does.
    return mPlaces.cacheHome / "Vendor" / "updates" / bundle().parent_path() / "Suite";
}

// An empty version leaves update.version out, so tests can stage an update that has a status but
// no version.
void UpdateLayout::addPendingUpdate(const std::string& version, const std::string& status)
{
    fs::create_directories(updatesDir());
    writeFile(updatesDir() / "update.status", status);
    if (!version.empty())
        writeFile(updatesDir() / "update.version", version + "\n");
}

void UpdateLayout::writeState(const std::string& text)
{
    fs::create_directories(stateFile().parent_path());
    writeFile(stateFile(), text);
}

// A missing file and an empty file both give the empty string.
std::string UpdateLayout::state() const { return fs::exists(stateFile()) ? readFile(stateFile()) : std::string(); }

FakeAppRecord UpdateLayout::waitForUpdater()
{
    // This waits for one record with the deadline. If none appears, a default-constructed record
    // comes back instead of a failure.
    std::vector<FakeAppRecord> records = waitForFakeAppRecords(updaterRecords(), 1);
    return records.empty() ? FakeAppRecord() : records.front();
}

FakeAppRecord UpdateLayout::waitForRestore()
{
    std::vector<FakeAppRecord> records = waitForFakeAppRecords(restoreRecords(), 1);
    return records.empty() ? FakeAppRecord() : records.front();
}

// This only checks, without waiting. Any file in the restore record directory counts as a start.
bool UpdateLayout::restoreStarted() const { return !filesIn(restoreRecords()).empty(); }

UpdateInstallation::UpdateInstallation() : UpdateInstallation(EnvInstallation::Options()) {}

// mEnv is a member, so it already exists when the body runs. The runtime directory is the
// framework's Versions/1.0 directory inside the bundle.
UpdateInstallation::UpdateInstallation(const EnvInstallation::Options& options) : mEnv(options)
{
    const fs::path bundle = mEnv.bundle();
    install({bundle, bundle / "Contents" / "Frameworks" / "XUL.framework" / "Versions" / "1.0", mEnv.cacheHome(),
             mEnv.userDataDir()});
}

UpdateHubBundle::UpdateHubBundle()
{
    // Three parent_path calls strip three components from the hub's path to reach the bundle, e.g.
    // Suite.app/Contents/MacOS/hub gives Suite.app.
    const fs::path bundle = mBundle.hub().parent_path().parent_path().parent_path();
    install({bundle, bundle / "Contents" / "Resources" / "xulrunner", mBundle.root() / "home" / "cache",
             mBundle.userDataDir()});
}

std::vector<std::string> treeOf(const fs::path& dir)
{
    std::vector<std::string> entries;
    // Links to directories are followed, so their contents are listed as if they were real
    // directories.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::follow_directory_symlink), end; it != end;
         ++it) {
        // The relative part keeps its leading separator, e.g. "/Contents/Info.plist".
        const std::string relative = it->path().string().substr(dir.string().size());
        if (fs::is_regular_file(it->path()))
            entries.push_back(relative + " " + std::to_string(std::hash<std::string>()(readFile(it->path()))));
        else
            entries.push_back(relative + "/");
    }
    // The iteration order is unspecified, so sorting makes two listings comparable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace zqtest
