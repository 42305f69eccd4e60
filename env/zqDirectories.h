#pragma once

#include <string>

// Where everything lies: the installation around the hub's executable and the
// per-user data directory with the hub's settings files and logs. Static
// state, set once by init on the main thread before anything reads a path.
class zqDirectories {
public:
    // The directory name that stands in for a profile, vendor or name that
    // gives none; the same name the restore script is told as its profile
    // when application.ini names none.
    static constexpr const char* kDefaultName = "ZQ";

    static void init(const std::string& executablePath);

    static std::string getExecutableFile();
    static std::string getBinDir();
    static std::string getAppDir();
    static std::string getXreDir();
    static std::string getAppIniFile();
    static std::string getInstallDir();
    static std::string getApplyToDir();
    static std::string getContentsDir();
    static std::string getBackupDir();
    static std::string getAppDirRelativeToInstallDir();

    static void copyRecursive(const std::string& from, const std::string& to);
    static bool createDirectories(const std::string& path);
    static std::string relativePath(const std::string& base, const std::string& path);

    static std::string getUserDataDir();
    static std::string getProfileRootDir();
    static std::string getHubIniFile();
    static std::string getInstallIdIniFile();
    static std::string getUpdateStateIniFile();
    static std::string getHubStorageTmpFile();
    static std::string getHubStorageFile();
    static std::string getCrashReportsDir();
    static std::string getLogsDir();
    static std::string getProfilesIniFile();
    static std::string getDefaultProfileDir();
    static std::string getUpdateRootDir();
    static void logDirectories();

private:
    static bool getUserDataDirectoryHome(std::string& base);
    static std::string userDataFile(const char* name);

    static std::string mExecutableFile;
    static std::string mExecutableDir;
    static std::string mAppDir;
    static std::string mXreDir;
    static std::string mBinDir;
    static std::string mAppIniName;
    static std::string mUserDataDir;
    static std::string mLogsDir;
    static bool mLogsDirDecided;
};
