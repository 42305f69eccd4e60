#pragma once

#include <string>

// The one place that knows the operating system's idea of bundles and user
// folders. An application bundle is recognised by the executable lying in
// <bundle>/Contents/MacOS; the user folders follow the XDG base directories.
// Every path handed out must fit a 1024-byte buffer with its closing zero
// byte; a longer one counts as a failed lookup.
class zqPlatform {
public:
    static constexpr std::size_t kPathBufferSize = 1024;

    enum Folder { ApplicationSupport, Caches, TemporaryItems };

    // The bundle's Contents directory for an executable directory, "" when
    // the executable does not lie inside a bundle.
    static std::string mainBundleContentsDir(const std::string& executableDir);

    // The bundle's Contents/Resources joined with the file name.
    static bool getMainBundleResourcePath(const std::string& executableDir, const std::string& fileName,
                                          std::string& path);

    // The bundle's Contents/Frameworks joined with the relative path.
    static bool getMainBundlePrivateFrameworkPath(const std::string& executableDir, const std::string& relative,
                                                  std::string& path);

    // A folder of the user, created with mode 0700 when missing.
    static bool findUserFolder(Folder folder, std::string& path);

    static bool getCurrentDirectory(std::string& path);

    // Creates the directory and its missing parents, each with mode 0700.
    // False when it is not a directory afterwards.
    static bool createPrivateDirectories(const std::string& path);

    // Synced: the bytes and the rename are on the disk when replaceFile
    // returns, for files that keep data across runs. Unsynced: for a runtime
    // file that every start rewrites and whose loss in a system crash costs
    // nothing; waiting for a busy disk there would hold up the start.
    enum class Durability { Synced, Unsynced };

    // Replaces target with a file of exactly these bytes, private to the
    // user (0600), so that no reader ever sees a part of it: the bytes go to
    // a fresh temporary file in the same directory (the given name, or a
    // unique one when it is empty) and the temporary file is renamed over
    // target. Synced, a crash at any moment leaves either the old or the new
    // file. A symbolic link planted at either name is replaced, never
    // followed. Returns false, touching nothing, when the temporary file
    // cannot be created; raises a filesystem_error, leaving target as it
    // was, when writing, syncing or renaming fails.
    static bool replaceFile(const std::string& target, const std::string& temporary, const std::string& bytes,
                            Durability durability = Durability::Synced);

    static bool fitsPathBuffer(const std::string& path) { return path.size() < kPathBufferSize; }

private:
    // The bundle's Contents/<folder> joined with the relative path.
    static bool getMainBundlePath(const std::string& executableDir, const char* folder, const std::string& relative,
                                  std::string& path);
};
