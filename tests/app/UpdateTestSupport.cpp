#include "app/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace fs = boost::filesystem;

namespace zqtest {

fs::path fakeUpdaterPath() { return testBinaryDir() / "fakeupdater"; }

fs::path restoreScriptFixture()
{
    return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "restore.sh";
}

UpdateInstallation::UpdateInstallation() : UpdateInstallation(EnvInstallation::Options()) {}

UpdateInstallation::UpdateInstallation(const EnvInstallation::Options& options)
    : mEnv(options),
      mUpdaterRecordEnv("FAKEUPDATER_RECORD_DIR", (mRecords.path() / "updater").string()),
      mRestoreRecordEnv("RESTORE_RECORD_DIR", (mRecords.path() / "restore").string())
{
    install();
}

fs::path UpdateInstallation::runtimeDir() const
{
    return contentsDir() / "Frameworks" / "XUL.framework" / "Versions" / "1.0";
}

fs::path UpdateInstallation::updateRoot() const
{
    // Boost appends an absolute path whole, as the hub does.
    return mEnv.cacheHome() / "Vendor" / "updates" / mEnv.bundle().parent_path() / "Suite";
}

void UpdateInstallation::install()
{
    fs::create_directories(updaterRecords());
    fs::create_directories(restoreRecords());
    const fs::path updater = runtimeDir() / "updater.app" / "Contents" / "MacOS";
    fs::create_directories(updater);
    fs::copy_file(fakeUpdaterPath(), updater / "updater");
    fs::copy_file(restoreScriptFixture(), binDir() / "restore.sh");
    fs::permissions(binDir() / "restore.sh", fs::perms(0755));
}

void UpdateInstallation::addPendingUpdate(const std::string& version, const std::string& status)
{
    fs::create_directories(updatesDir());
    writeFile(updatesDir() / "update.status", status);
    if (!version.empty())
        writeFile(updatesDir() / "update.version", version + "\n");
}

void UpdateInstallation::writeState(const std::string& text)
{
    fs::create_directories(stateFile().parent_path());
    writeFile(stateFile(), text);
}

FakeAppRecord UpdateInstallation::waitForUpdater()
{
    std::vector<FakeAppRecord> records = waitForFakeAppRecords(updaterRecords(), 1);
    return records.empty() ? FakeAppRecord() : records.front();
}

FakeAppRecord UpdateInstallation::waitForRestore()
{
    std::vector<FakeAppRecord> records = waitForFakeAppRecords(restoreRecords(), 1);
    return records.empty() ? FakeAppRecord() : records.front();
}

bool UpdateInstallation::restoreStarted() const { return !filesIn(restoreRecords()).empty(); }

std::string recordValue(const fs::path& dir, int pid, const std::string& key)
{
    std::istringstream in(readFile(dir / (std::to_string(pid) + ".rec")));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    }
    return std::string();
}

} // namespace zqtest
