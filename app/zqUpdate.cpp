/*
 * Decides whether a downloaded update in updates/0 under the update root is to be applied and, if
 * so, hands it to a separate updater program. ProcessUpdates reads the status file for "pending"
 * and runs the version check unless a channelchange file is present. It refuses to go on outside
 * an application bundle, backs up Contents when allowed, and calls applyUpdate. applyUpdate puts
 * the installation's own updater and its settings beside the update, rewrites the status to
 * "Applying" and starts the updater detached, and true tells the caller to exit. Failed checks
 * return false, and an update older than the app is deleted.
 */
#include "app/zqUpdate.h"

#include "env/zqChildProcess.h"
#include "env/zqCommandLineOptions.h"
#include "env/zqDirectories.h"
#include "env/zqPlatform.h"
#include "logging/Logger.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <vector>

static logging::Logger sLogger("zqHub.zqUpdate");

namespace fs = boost::filesystem;

namespace {

// These name entries of the updates directory; kPending is compared with the status file's first
// word, and kApplying is what applyUpdate writes there.
const char* const kStatusFile = "update.status";
const char* const kVersionFile = "update.version";
const char* const kChannelChange = "channelchange";
const char* const kUpdaterApp = "updater.app";
const char* const kUpdaterIni = "updater.ini";
const char* const kPending = "pending";
const char* const kApplying = "Applying\n";

// The first whitespace-separated word of the file, "" when it has none.
std::string firstWord(std::istream& in)
{
    std::string word;
    in >> word;
    // If the stream could not be opened or holds only whitespace, the extraction fails and word
    // stays empty.
    return word;
}

std::vector<std::string> versionParts(const std::string& version)
{
    std::vector<std::string> parts;
    // is_any_of splits at every dot, so "1..2" gives an empty middle part, which lexical_cast
    // later rejects.
    boost::algorithm::split(parts, version, boost::algorithm::is_any_of("."));
    return parts;
}

// Only the parts both versions have are compared, from the front; the first
// that differs decides. Parts are converted as they are reached, so a part
// that is no int raises only when the comparison gets that far.
bool isNotOlder(const std::string& appVersion, const std::string& updateVersion)
{
    const std::vector<std::string> app = versionParts(appVersion);
    const std::vector<std::string> update = versionParts(updateVersion);
    // App 1.2.3 against update 1.3: 1 equals 1, then 2 < 3 returns true. Against 1.1.9, 2 > 1
    // returns false. Against 1.2, every shared part is equal and the loop ends with true, so a
    // shorter or longer version with an equal prefix counts as not older.
    for (std::size_t i = 0; i < app.size() && i < update.size(); ++i) {
        const int appPart = boost::lexical_cast<int>(app[i]);
        const int updatePart = boost::lexical_cast<int>(update[i]);
        if (appPart != updatePart)
            return appPart < updatePart;
    }
    return true;
}

bool versionCheckPasses(const fs::path& updatesDir, const std::string& appVersion)
{
    std::string versionFile;
    // With no version file at all the check fails, so the caller deletes the update unless a
    // channelchange file is present.
    if (!zqUpdate::getFileInDir(updatesDir.string(), kVersionFile, versionFile))
        return false;
    std::ifstream in(versionFile);
    // A version file that exists but cannot be opened lets the update through, as does the word
    // "null" below.
    if (!in)
        return true;
    const std::string word = firstWord(in);
    ZQ_INFO(sLogger, "update version: " << word);
    if (word == "null")
        return true;
    return isNotOlder(appVersion, word);
}

std::string readWhole(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string currentDir()
{
    std::string dir;
    zqPlatform::getCurrentDirectory(dir);
    return dir;
}

} // namespace

bool zqUpdate::getFileInDir(const std::string& dir, const std::string& name, std::string& path)
{
    const fs::path file = fs::path(dir) / name;
    path = file.string();
    boost::system::error_code error;
    // symlink_status does not follow links, so a dangling link counts as present, and an error
    // while checking counts as absent. path is set even when false is returned, which callers use
    // for logging.
    return fs::symlink_status(file, error).type() != fs::file_not_found && !error;
}

std::string zqUpdate::getUpdaterExecutable(const std::string& updatesDir)
{
    // The program inside the updater.app bundle that applyUpdate copies into updatesDir.
    return (fs::path(updatesDir) / kUpdaterApp / "Contents" / "MacOS" / "updater").string();
}

bool zqUpdate::CopyFileIntoUpdateDir(const std::string& srcDir, const std::string& name, const std::string& updatesDir)
{
    try {
        const fs::path target = fs::path(updatesDir) / name;
        // The old copy goes first so nothing from an earlier copy or from the download survives
        // beside the new one. An exception from either step becomes false.
        fs::remove_all(target);
        zqDirectories::copyRecursive((fs::path(srcDir) / name).string(), target.string());
    } catch (const std::exception& e) {
        ZQ_INFO(sLogger, "CopyFileIntoUpdateDir Exception: " << e.what());
        return false;
    }
    return true;
}

bool zqUpdate::ProcessUpdates(const std::string& runtimeDir, const std::string& appDir, const std::string& updateRoot,
                              const std::string& appVersion, bool backupAllowed)
{
    ZQ_INFO(sLogger, "ProcessUpdates, appVersion: " << appVersion);

    // Only the slot "0" under updates is looked at.
    const fs::path updatesDir = fs::path(updateRoot) / "updates" / "0";
    if (!fs::is_directory(updatesDir)) {
        ZQ_INFO(sLogger, "update not found, at:" << updatesDir);
        return false;
    }

    std::string statusFile;
    bool pending = false;
    // A missing or unreadable status file leaves pending false.
    if (getFileInDir(updatesDir.string(), kStatusFile, statusFile)) {
        std::ifstream in(statusFile);
        pending = firstWord(in) == kPending;
    }
    if (!pending) {
        ZQ_INFO(sLogger, "no pending updates according to: " << fs::path(statusFile));
        return false;
    }

    std::string channelChange;
    // A channelchange file skips the version check, so a channel switch may install an older
    // version. Otherwise a failing check deletes the whole updates/0 tree, status file included,
    // so the same update is not considered again.
    if (!getFileInDir(updatesDir.string(), kChannelChange, channelChange)
        && !versionCheckPasses(updatesDir, appVersion)) {
        ZQ_INFO(sLogger, "removing older version, at: " << updatesDir);
        fs::remove_all(updatesDir);
        return false;
    }

    // Without the Contents/MacOS layout the Contents, backup and install
    // directories would name the executable's parent directories, and the
    // backup and the updater would work on whatever lies there.
    const std::string executableDir = fs::path(zqDirectories::getExecutableFile()).parent_path().string();
    if (zqPlatform::mainBundleContentsDir(executableDir).empty()) {
        ZQ_ERROR(sLogger, "ProcessUpdates: the hub is not inside an application bundle, not applying update, at: "
                              << fs::path(executableDir));
        return false;
    }

    ZQ_INFO(sLogger, "creating backup");
    // With backupAllowed false, whatever backup already exists is kept.
    if (backupAllowed)
        createBackup();

    return applyUpdate(runtimeDir, appDir, updatesDir.string());
}

void zqUpdate::createBackup()
{
    const fs::path contentsDir(zqDirectories::getContentsDir());
    const fs::path backupDir(zqDirectories::getBackupDir());
    // An existing backup, or a link in its place, is removed so the copy starts from an empty
    // target.
    if (fs::exists(fs::symlink_status(backupDir))) {
        ZQ_INFO(sLogger, "zqUpdate::createBackup: removing old backup:" << backupDir);
        fs::remove_all(backupDir);
    }
    zqDirectories::copyRecursive(contentsDir.string(), backupDir.string());

    // Where the update root lies inside Contents, the copy took the downloaded
    // update along; the backup must not hold it.
    const fs::path updatesInBackup =
        backupDir / zqDirectories::relativePath(contentsDir.string(), zqDirectories::getUpdateRootDir()) / "updates";
    ZQ_INFO(sLogger, "zqUpdate::createBackup: updates directory in backup:" << updatesInBackup);
    if (fs::exists(fs::symlink_status(updatesInBackup))) {
        ZQ_INFO(sLogger, "zqUpdate::createBackup: removing updates directory in backup:" << updatesInBackup);
        fs::remove_all(updatesInBackup);
    }
}

bool zqUpdate::applyUpdate(const std::string& runtimeDir, const std::string& appDir, const std::string& updatesDir)
{
    ZQ_INFO(sLogger, "applying update: " << fs::path(updatesDir));

    // Always replaced by the installation's own copy: an updater that came
    // with the download is never run.
    if (!CopyFileIntoUpdateDir(runtimeDir, kUpdaterApp, updatesDir)) {
        ZQ_ERROR(sLogger, "failed copying updater");
        return false;
    }
    // Unlike the updater's, a failed copy of updater.ini is ignored.
    CopyFileIntoUpdateDir(appDir, kUpdaterIni, updatesDir);

    const std::string updater = getUpdaterExecutable(updatesDir);
    // Checked after the copy: a source without the expected bundle layout leaves no program at
    // this path.
    if (!fs::exists(fs::path(updater))) {
        ZQ_ERROR(sLogger, "updater exec not found, at: " << fs::path(updater));
        return false;
    }

    const std::string executable = zqDirectories::getExecutableFile();
    if (!fs::exists(fs::path(executable))) {
        ZQ_ERROR(sLogger, "application file doesn't exists");
        return false;
    }

    const std::string applyToDir = zqDirectories::getApplyToDir();
    const std::string installDir = zqDirectories::getInstallDir();
    const std::string workingDir = currentDir();

    const std::string statusFile = (fs::path(updatesDir) / kStatusFile).string();
    // The old status is kept in memory so it can be written back if the updater cannot be started.
    const std::string earlierStatus = readWhole(statusFile);
    {
        // The stream is closed at the end of this block, so "Applying" is on disk before the
        // updater starts.
        std::ofstream status(statusFile, std::ios::binary | std::ios::trunc);
        if (!status) {
            ZQ_ERROR(sLogger, "failed setting status to 'applying'\n");
            return false;
        }
        status << kApplying;
    }

    // Started directly, as the system's "open" would start the bundle: no
    // program is looked up on PATH, so the environment cannot choose what runs.
    ZQ_INFO(sLogger, "applyUpdate: execFile set to: " << updater);
    // The updater gets, in order: the update, the directory to apply to, the install directory,
    // the hub's pid, the working directory and the executable, followed by the hub's own
    // arguments.
    std::vector<std::string> arguments = {updater, updatesDir, applyToDir, installDir};
    arguments.push_back(std::to_string(::getpid()));
    arguments.push_back(workingDir);
    arguments.push_back(executable);
    const std::vector<std::string>& all = zqCommandLineOptions::instance().mAllArguments;
    if (!all.empty())
        arguments.insert(arguments.end(), all.begin() + 1, all.end());

    ZQ_INFO(sLogger, "spawning updater process: " << updater);
    std::shared_ptr<zqChildProcess> child;
    try {
        child = zqChildProcess::launchDetached(updater, arguments, workingDir);
    } catch (...) {
        // "Applying" with no updater running would keep the update from ever
        // being tried again.
        std::ofstream status(statusFile, std::ios::binary | std::ios::trunc);
        status << earlierStatus;
        throw;
    }
    // The child is left running detached; true makes the caller exit.
    ZQ_INFO(sLogger, "updater pid: " << child->getPid());
    ZQ_INFO(sLogger, "Exiting..");
    return true;
}
