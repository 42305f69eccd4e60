#include "env/zqDirectories.h"

#include "env/zqPlatform.h"
#include "env/zqXulProperties.h"
#include "logging/Logger.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static logging::Logger sLogger("zqHub.zqDirectories");

namespace fs = boost::filesystem;

std::string zqDirectories::mExecutableFile;
std::string zqDirectories::mExecutableDir;
std::string zqDirectories::mAppDir;
std::string zqDirectories::mXreDir;
std::string zqDirectories::mBinDir;
std::string zqDirectories::mAppIniName;
std::string zqDirectories::mUserDataDir;
std::string zqDirectories::mLogsDir;
bool zqDirectories::mLogsDirDecided = false;

namespace {

// Purely textual: symbolic links stay as they are.
fs::path normalise(const fs::path& path)
{
    fs::path result;
    for (const fs::path& element : path) {
        if (element == ".")
            continue;
        if (element == "..") {
            if (result.has_relative_path())
                result = result.parent_path();
            continue;
        }
        result /= element;
    }
    return result;
}

// Joins the directory names of a setting, split at any of the separators,
// below base; true when it joined any. "." and ".." are no directory names
// here: joined, they would put the hub's files, and the clean-up of old logs,
// outside the folder they belong below.
bool joinPieces(fs::path& base, const std::string& setting, const char* separators)
{
    bool joined = false;
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, setting, boost::algorithm::is_any_of(separators));
    for (const std::string& piece : pieces) {
        if (piece.empty() || piece == "." || piece == "..")
            continue;
        base /= piece;
        joined = true;
    }
    return joined;
}

// With no name of its own the directory would be the data home or the caches
// folder itself, which other programs share: the hub's files would lie among
// theirs, and its clean-up of old logs would remove their logs.
void joinDefaultName(fs::path& base, const char* warning)
{
    base /= zqDirectories::kDefaultName;
    ZQ_WARN(sLogger, warning << base);
}

std::string xreDirFromBundle(const std::string& executableDir)
{
    std::string library;
    if (!zqPlatform::getMainBundlePrivateFrameworkPath(executableDir, "XUL.framework/Versions/Current/XUL", library))
        return std::string();
    if (::access(library.c_str(), R_OK | X_OK) != 0)
        return std::string();
    char resolved[PATH_MAX];
    if (!::realpath(library.c_str(), resolved) || !zqPlatform::fitsPathBuffer(resolved))
        return std::string();
    return fs::path(resolved).parent_path().string();
}

std::string applicationIniValue(const char* key)
{
    return zqXulProperties::getApplicationIni().get<std::string>(key, "");
}

std::string currentDir()
{
    std::string dir;
    zqPlatform::getCurrentDirectory(dir);
    return dir;
}

} // namespace

void zqDirectories::init(const std::string& executablePath)
{
    const fs::path executable = normalise(fs::path(executablePath));
    mExecutableFile = executable.string();
    mExecutableDir = executable.parent_path().string();

    std::string appIni;
    if (zqPlatform::getMainBundleResourcePath(mExecutableDir, "application.ini", appIni))
        mAppDir = fs::path(appIni).parent_path().string();
    else
        mAppDir = mExecutableDir;

    mXreDir = xreDirFromBundle(mExecutableDir);
    if (mXreDir.empty())
        mXreDir = (fs::path(mAppDir) / "xulrunner").string();

    mBinDir = mExecutableDir;
    mAppIniName = "application.ini";
    mUserDataDir.clear();
    mLogsDir.clear();
    mLogsDirDecided = false;
}

std::string zqDirectories::getExecutableFile() { return mExecutableFile; }
std::string zqDirectories::getBinDir() { return mBinDir; }
std::string zqDirectories::getAppDir() { return mAppDir; }
std::string zqDirectories::getXreDir() { return mXreDir; }
std::string zqDirectories::getAppIniFile() { return (fs::path(mAppDir) / mAppIniName).string(); }
std::string zqDirectories::getInstallDir() { return fs::path(mAppDir).parent_path().parent_path().string(); }
std::string zqDirectories::getApplyToDir() { return getInstallDir(); }
std::string zqDirectories::getContentsDir() { return fs::path(mAppDir).parent_path().string(); }

std::string zqDirectories::getBackupDir()
{
    return fs::path(getContentsDir()).replace_extension(".old").string();
}

std::string zqDirectories::getAppDirRelativeToInstallDir()
{
    return relativePath(getInstallDir(), mAppDir);
}

void zqDirectories::copyRecursive(const std::string& from, const std::string& to)
{
    const fs::path source(from);
    const fs::path target(to);
    const fs::file_status status = fs::status(source);
    if (fs::is_regular_file(status)) {
        fs::copy_file(source, target, fs::copy_options::none);
        return;
    }
    if (!fs::is_directory(status))
        return;
    if (::mkdir(target.c_str(), 0700) != 0)
        throw fs::filesystem_error("zqDirectories::copyRecursive", target,
                                   boost::system::error_code(errno, boost::system::system_category()));
    for (fs::directory_iterator it(source), end; it != end; ++it)
        copyRecursive((source / it->path().filename()).string(), (target / it->path().filename()).string());
    // Last, so that a read-only source directory still gets its entries copied.
    fs::permissions(target, status.permissions());
}

bool zqDirectories::createDirectories(const std::string& path)
{
    // "a/b/" names the same directory as "a/b"; kept, the slash would make
    // the last mkdir meet the directory its parent step just made.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const fs::path dir(trimmed);
    if (fs::is_directory(dir))
        return false;
    if (dir.has_parent_path())
        createDirectories(dir.parent_path().string());
    // Profiles and crash reports hold the user's own data: private to the user.
    if (::mkdir(dir.c_str(), 0700) == 0)
        return true;
    const int error = errno;
    if (error == EEXIST && fs::is_directory(dir))
        return false;
    throw fs::filesystem_error("zqDirectories::createDirectories", dir,
                               boost::system::error_code(error, boost::system::system_category()));
}

std::string zqDirectories::relativePath(const std::string& base, const std::string& path)
{
    const fs::path basePath(base);
    fs::path result;
    fs::path current(path);
    while (current != basePath) {
        result = current.filename() / result;
        current = current.parent_path();
        if (current.empty())
            break;
    }
    return result.string();
}

std::string zqDirectories::getUserDataDir()
{
    if (!mUserDataDir.empty())
        return mUserDataDir;
    if (!zqXulProperties::getApplicationIni().empty())
        mUserDataDir = getProfileRootDir();
    else
        mUserDataDir = currentDir();
    // Everything the hub writes goes in here; a fresh user gets it made, private.
    if (!mUserDataDir.empty() && !zqPlatform::createPrivateDirectories(mUserDataDir))
        ZQ_ERROR(sLogger, "zqDirectories::getUserDataDir: can't create " << fs::path(mUserDataDir));
    return mUserDataDir;
}

std::string zqDirectories::getProfileRootDir()
{
    std::string root;
    zqPlatform::findUserFolder(zqPlatform::ApplicationSupport, root);
    fs::path result(root);
    // A name is one directory name as it stands; only its "/" divides it.
    if (!joinPieces(result, applicationIniValue("App.Profile"), "/\\")
        && !joinPieces(result, applicationIniValue("App.Name"), "/"))
        joinDefaultName(result,
                        "zqDirectories::getProfileRootDir: no usable App.Profile or App.Name in application.ini, using ");
    return result.string();
}

std::string zqDirectories::userDataFile(const char* name)
{
    return (fs::path(getUserDataDir()) / name).string();
}

std::string zqDirectories::getHubIniFile() { return userDataFile("hub.ini"); }
std::string zqDirectories::getInstallIdIniFile() { return userDataFile("installid.ini"); }
std::string zqDirectories::getUpdateStateIniFile() { return userDataFile("updateState.ini"); }
std::string zqDirectories::getHubStorageTmpFile() { return userDataFile("hubStorageTmp.ini"); }
std::string zqDirectories::getHubStorageFile() { return userDataFile("hubStorage.ini"); }
std::string zqDirectories::getCrashReportsDir() { return userDataFile("Crash Reports"); }

std::string zqDirectories::getLogsDir()
{
    if (mLogsDirDecided)
        return mLogsDir;
    mLogsDirDecided = true;
    const fs::path logs = fs::path(getUserDataDir()) / "logs";
    // Only this one level: a missing user data directory means no logs directory.
    ::mkdir(logs.c_str(), 0700);
    boost::system::error_code error;
    if (fs::is_directory(logs, error))
        mLogsDir = logs.string();
    return mLogsDir;
}

std::string zqDirectories::getProfilesIniFile()
{
    return (fs::path(getProfileRootDir()) / "profiles.ini").string();
}

std::string zqDirectories::getDefaultProfileDir()
{
    return (fs::path(getProfileRootDir()) / "Profiles" / "default").string();
}

bool zqDirectories::getUserDataDirectoryHome(std::string& base)
{
    std::string caches;
    if (!zqPlatform::findUserFolder(zqPlatform::Caches, caches)) {
        ZQ_INFO(sLogger, "zqDirectories::getUserDataDirectoryHome FSFindFolder failed");
        return false;
    }
    base = ::access(caches.c_str(), R_OK | X_OK) == 0 ? caches : std::string();
    return true;
}

std::string zqDirectories::getUpdateRootDir()
{
    std::string base;
    if (!getUserDataDirectoryHome(base))
        return (fs::path(mAppDir).parent_path() / "MacOS").string();

    fs::path root(base);
    if (!joinPieces(root, applicationIniValue("App.Vendor"), "/")
        && !joinPieces(root, applicationIniValue("App.Name"), "/"))
        joinDefaultName(root, "zqDirectories::getUpdateRootDir: no usable App.Vendor or App.Name in application.ini, using ");
    const fs::path installDir(getInstallDir());
    // The install dir's parent is absolute and is appended whole beneath "updates".
    root = root / "updates" / installDir.parent_path() / installDir.stem();
    return root.string();
}

void zqDirectories::logDirectories()
{
    const fs::path updateRoot(getUpdateRootDir());
    // The per-user directory was decided before the log file was open; a
    // fallback to the default name is told here, where the user reads.
    if (!zqXulProperties::getApplicationIni().empty())
        getProfileRootDir();
    ZQ_INFO(sLogger, "executable file: " << fs::path(getExecutableFile()));
    ZQ_INFO(sLogger, " executable dir: " << fs::path(mExecutableDir));
    ZQ_INFO(sLogger, "    install dir: " << fs::path(getInstallDir()));
    ZQ_INFO(sLogger, "        bin dir: " << fs::path(getBinDir()));
    ZQ_INFO(sLogger, "   app ini file: " << fs::path(getAppIniFile()));
    ZQ_INFO(sLogger, "  xre directory: " << fs::path(getXreDir()));
    ZQ_INFO(sLogger, "update root dir: " << updateRoot);
    ZQ_INFO(sLogger, "    current dir: " << fs::path(currentDir()));
    ZQ_INFO(sLogger, "       logs dir: " << fs::path(getLogsDir()));

    boost::system::error_code error;
    if (!fs::exists(fs::path(mExecutableDir), error))
        ZQ_ERROR(sLogger, " executable, directory not found: " << fs::path(mExecutableDir));
    if (!fs::exists(fs::path(getAppIniFile()), error))
        ZQ_ERROR(sLogger, " app ini, file not found: " << fs::path(getAppIniFile()));
}
