#pragma once

#include <string>

// Applying an update that the downloader left in the updates directory of the
// user's caches: decides whether it is to be applied, backs up the installed
// bundle's Contents, places a fresh updater and its settings beside the update,
// marks the update as being applied and starts the updater, which replaces the
// installation once the hub has exited. Main thread only; keeps no state.
class zqUpdate {
public:
    // True when the updater was started and the caller is to exit. A version
    // part that is no int, a failed removal, copy or directory creation and a
    // failed start of the updater leave as std::exception.
    static bool ProcessUpdates(const std::string& runtimeDir, const std::string& appDir, const std::string& updateRoot,
                               const std::string& appVersion, bool backupAllowed);

    // Replaces updatesDir/name by a copy of srcDir/name (a file or a whole
    // tree; nothing when the source is missing). False when that failed.
    static bool CopyFileIntoUpdateDir(const std::string& srcDir, const std::string& name, const std::string& updatesDir);

    // path = dir/name; true when anything exists there.
    static bool getFileInDir(const std::string& dir, const std::string& name, std::string& path);

    // The updater's program inside its copy in the updates directory.
    static std::string getUpdaterExecutable(const std::string& updatesDir);

private:
    static void createBackup();
    static bool applyUpdate(const std::string& runtimeDir, const std::string& appDir, const std::string& updatesDir);
};
