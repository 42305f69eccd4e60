/*
 * Builds a throwaway installation tree and user home in a temporary directory, with HOME,
 * XDG_DATA_HOME and XDG_CACHE_HOME pointing into it for the object's lifetime, and gives its
 * executable path to zqDirectories. Alongside it, runInPrivateMountNamespace forks a child that
 * enters a mount namespace of its own before running a test body, and parseCommandLine turns a
 * string vector into the argc/argv pair that zqCommandLineOptions parses.
 */
#include "support/EnvInstallation.h"

#include "env/zqCommandLineOptions.h"
#include "env/zqDirectories.h"

#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace zqtest {

EnvInstallation::EnvInstallation() : EnvInstallation(Options()) {}

// Members are built in declaration order, so mDir exists and names its directory before the three
// ScopedEnv members read mDir.path(); moving mDir below them would break this.
EnvInstallation::EnvInstallation(const Options& options)
    : mHome("HOME", (mDir.path() / "home").string()),
      mDataHome("XDG_DATA_HOME", (mDir.path() / "home" / "data").string()),
      mCacheHome("XDG_CACHE_HOME", (mDir.path() / "home" / "cache").string())
{
    fs::create_directories(home());
    const fs::path contents = bundle() / "Contents";
    // With bundle off, the executable goes to <root>/Applications/bin and application.ini is
    // written beside it rather than in Resources.
    const fs::path binDir = options.bundle ? contents / "MacOS" : root() / "Applications" / "bin";
    fs::create_directories(binDir);
    mExecutable = binDir / "zqhub";
    writeFile(mExecutable, "#!/bin/sh\n");
    if (options.applicationIni) {
        const fs::path appDir = options.bundle ? contents / "Resources" : binDir;
        fs::create_directories(appDir);
        writeFile(appDir / "application.ini", options.applicationIniText);
    }
    if (options.xul) {
        const fs::path versions = contents / "Frameworks" / "XUL.framework" / "Versions";
        fs::create_directories(versions / "1.0");
        writeFile(versions / "1.0" / "XUL", "library");
        fs::permissions(versions / "1.0" / "XUL", fs::perms(0755));
        // The link target is the relative name "1.0", so Current resolves inside Versions wherever
        // the temporary directory lies.
        fs::create_directory_symlink("1.0", versions / "Current");
    }
}

void EnvInstallation::init() const { zqDirectories::init(mExecutable.string()); }

namespace {

bool writeProcFile(const char* file, const std::string& text)
{
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// Root may make a mount namespace directly; anyone else needs a user
// namespace of their own around it, in which they keep their own ids.
bool enterPrivateMountNamespace()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        const std::string uid = std::to_string(::getuid());
        const std::string gid = std::to_string(::getgid());
        // An unprivileged process must deny setgroups before it may write gid_map; each map sends
        // only the caller's own id to itself, e.g. "1000 1000 1".
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeProcFile("/proc/self/setgroups", "deny")
            || !writeProcFile("/proc/self/uid_map", uid + " " + uid + " 1")
            || !writeProcFile("/proc/self/gid_map", gid + " " + gid + " 1"))
            return false;
    }
    // Marking every mount below / private, recursively, keeps mounts made in the child from
    // propagating back to the parent's namespace.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

} // namespace

int runInPrivateMountNamespace(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    // The child leaves by _exit, so atexit handlers and static destructors of the copied process
    // do not run there.
    if (pid == 0) {
        if (!enterPrivateMountNamespace())
            ::_exit(kCannotIsolate);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives its code, kCannotIsolate included; death by a signal gives 100 plus the
    // signal, e.g. signal 11 gives 111.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The vector is taken by value so argv can point into writable buffers of its own strings, which
// live until parse returns; for {"zqhub", "--port", "1"}, argc is 3 and argv holds four entries,
// the last nullptr.
void parseCommandLine(std::vector<std::string> commandLine)
{
    std::vector<char*> argv;
    for (std::string& argument : commandLine)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(commandLine.size());
    zqCommandLineOptions::parse(&argc, argv.data());
}

} // namespace zqtest
