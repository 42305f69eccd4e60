/*
 * Finds the bundle's parts and the user's folders, and writes whole files in place. Bundle lookups
 * take the Contents directory from the executable's directory and join a subfolder and a relative
 * path. User folders come from absolute HOME, XDG or TMPDIR values and are created private before
 * they are handed out. replaceFile runs createTemporary, writeAll, close, rename and, when synced,
 * syncDirectory in that order. Output arguments are set only on success, after fitsPathBuffer
 * accepts the path.
 */
#include "env/zqPlatform.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// Relative values are ignored, as if the variable were unset: XDG wants it,
// and a relative path would name a directory below whatever the working
// directory happens to be (TMPDIR included).
std::string absoluteEnv(const char* name)
{
    const char* value = std::getenv(name);
    // An empty value also fails the '/' test, so an empty variable counts as unset.
    if (!value || value[0] != '/')
        return std::string();
    return value;
}

std::string userFolderPath(zqPlatform::Folder folder)
{
    const std::string home = absoluteEnv("HOME");
    switch (folder) {
    case zqPlatform::ApplicationSupport: {
        const std::string data = absoluteEnv("XDG_DATA_HOME");
        if (!data.empty())
            return data;
        // With HOME=/home/u and no XDG_DATA_HOME this gives /home/u/.local/share; with neither
        // set, the empty result makes findUserFolder fail.
        return home.empty() ? std::string() : (fs::path(home) / ".local" / "share").string();
    }
    case zqPlatform::Caches: {
        const std::string cache = absoluteEnv("XDG_CACHE_HOME");
        if (!cache.empty())
            return cache;
        return home.empty() ? std::string() : (fs::path(home) / ".cache").string();
    }
    case zqPlatform::TemporaryItems: {
        const std::string tmp = absoluteEnv("TMPDIR");
        return tmp.empty() ? "/tmp" : tmp;
    }
    }
    return std::string();
}

[[noreturn]] void throwErrno(const char* what, const fs::path& path, int error)
{
    throw fs::filesystem_error(what, path, boost::system::error_code(error, boost::system::system_category()));
}

int createTemporary(const std::string& target, std::string& temporary)
{
    // An empty name asks for a unique one: target "/d/hub.ini" becomes the template
    // "/d/hub.ini.XXXXXX", which mkostemp fills in and opens; the filled-in name is written back
    // so that replaceFile can rename or unlink it.
    if (temporary.empty()) {
        std::vector<char> name(target.begin(), target.end());
        const std::string pattern = ".XXXXXX";
        name.insert(name.end(), pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        temporary = name.data();
        return fd;
    }
    ::unlink(temporary.c_str());
    return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void writeAll(int fd, const std::string& bytes, const fs::path& temporary)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns zero would loop forever, so it is reported as a full disk; partial
        // writes move the offset on and the loop continues.
        if (n <= 0)
            throwErrno("write", temporary, n < 0 ? errno : ENOSPC);
        written += static_cast<std::size_t>(n);
    }
}

// Makes the rename itself survive a crash.
void syncDirectory(const fs::path& file)
{
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

std::string zqPlatform::mainBundleContentsDir(const std::string& executableDir)
{
    const fs::path dir(executableDir);
    // Example: "/A/Hub.app/Contents/MacOS" gives "/A/Hub.app/Contents".
    if (dir.filename() != "MacOS" || dir.parent_path().filename() != "Contents")
        return std::string();
    return dir.parent_path().string();
}

bool zqPlatform::getMainBundleResourcePath(const std::string& executableDir, const std::string& fileName,
                                           std::string& path)
{
    return getMainBundlePath(executableDir, "Resources", fileName, path);
}

bool zqPlatform::getMainBundlePrivateFrameworkPath(const std::string& executableDir, const std::string& relative,
                                                   std::string& path)
{
    return getMainBundlePath(executableDir, "Frameworks", relative, path);
}

bool zqPlatform::getMainBundlePath(const std::string& executableDir, const char* folder, const std::string& relative,
                                   std::string& path)
{
    const std::string contents = mainBundleContentsDir(executableDir);
    if (contents.empty())
        return false;
    const std::string result = (fs::path(contents) / folder / relative).string();
    if (!fitsPathBuffer(result))
        return false;
    path = result;
    return true;
}

bool zqPlatform::findUserFolder(Folder folder, std::string& path)
{
    const std::string result = userFolderPath(folder);
    if (result.empty() || !fitsPathBuffer(result))
        return false;
    if (!createPrivateDirectories(result))
        return false;
    path = result;
    return true;
}

bool zqPlatform::createPrivateDirectories(const std::string& path)
{
    const fs::path dir(path);
    boost::system::error_code error;
    if (dir.empty())
        return false;
    if (fs::is_directory(dir, error))
        return true;
    // Recurses up to the nearest existing ancestor, so missing parents are made from the top down;
    // directories that already exist keep their modes.
    if (dir.has_parent_path() && !createPrivateDirectories(dir.parent_path().string()))
        return false;
    // EEXIST allows for another process making it in the meantime; the final check still rejects a
    // non-directory at that name.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return fs::is_directory(dir, error);
}

bool zqPlatform::getCurrentDirectory(std::string& path)
{
    char buffer[kPathBufferSize];
    // getcwd fails when the name with its zero byte exceeds the buffer, which keeps the 1024-byte
    // rule for this path too.
    if (!::getcwd(buffer, sizeof buffer))
        return false;
    path = buffer;
    return true;
}

bool zqPlatform::replaceFile(const std::string& target, const std::string& temporary, const std::string& bytes,
                             Durability durability)
{
    const bool synced = durability == Durability::Synced;
    std::string temp = temporary;
    const int fd = createTemporary(target, temp);
    if (fd < 0)
        return false;
    try {
        // The umask can only take bits away; this makes sure the file is private.
        if (::fchmod(fd, 0600) != 0)
            throwErrno("fchmod", temp, errno);
        writeAll(fd, bytes, temp);
        if (synced && ::fsync(fd) != 0)
            throwErrno("fsync", temp, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        // Any failure after creation removes the temporary file, so no half-written sibling is
        // left next to target.
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throwErrno("close", temp, error);
    }
    // rename swaps target in one step, so readers see either the old file or the new one; a link
    // at target is replaced, not followed.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throwErrno("rename", target, error);
    }
    // The file's bytes were synced before close; only this directory sync makes the rename itself
    // durable.
    if (synced)
        syncDirectory(target);
    return true;
}
