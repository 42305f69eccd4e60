// The program's entry: resolves where it is installed, parses its command
// line and decides, with one exclusive lock, whether this process is the
// user's hub or a second instance that only forwards its command line.

#include "app/zqCrashReporter.h"
#include "app/zqHubMain.h"
#include "app/zqHubStopSignals.h"
#include "env/zqCommandLineOptions.h"
#include "env/zqDirectories.h"
#include "logging/Logger.h"

#include <boost/filesystem.hpp>

#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

static logging::Logger sLogger("zqHub.main");

namespace {

// The status of a process whose start-up raised an exception.
const int kExceptionStatus = 2;

// The running program's file as the kernel knows it. argv[0] is the fallback
// only: a program found through PATH has a bare name there, which joined to
// the working directory names no file, and then no installation is found.
std::string executablePath(const char* argv0)
{
    boost::system::error_code error;
    const boost::filesystem::path self = boost::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && self.is_absolute())
        return self.string();
    boost::filesystem::path path(argv0 ? argv0 : "");
    if (!path.empty() && !path.has_root_directory())
        path = boost::filesystem::current_path() / path;
    return path.string();
}

// The lock file lies in the per-user data directory, which getUserDataDir
// creates (private) when missing: on a first run without crash reporting
// nothing else would, and the open would fail. Close-on-exec, so that a hub
// relaunched by the updater or the restore script never finds the lock still
// held by the descriptor it inherited.
int openLockFile()
{
    const std::string lockPath = (boost::filesystem::path(zqDirectories::getUserDataDir()) / ".zq.lock").string();
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        std::fputs("Error creating lock file\n", stderr);
    return fd;
}

// A failed open counts like a lock held by another hub: this process then
// only forwards its command line.
int runWithLock()
{
    const int fd = openLockFile();
    const bool holdsLock = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const int status = run(holdsLock);
    if (holdsLock) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    return status;
}

// Nothing covers these steps with a handler: a directory that cannot be
// created is told on standard error, and the hub starts without a place for
// its crash reports rather than not at all.
void setUpCrashReporting()
{
    if (!zqCrashReporter::setExceptionHandler(zqDirectories::getXreDir(), "zqhub", kBuildVersion, kPlatform,
                                              kBuildType, "xulrunner34"))
        ZQ_ERROR(sLogger, "cannot set exception handler");
    try {
        zqCrashReporter::setMinidumpPath(zqDirectories::getCrashReportsDir());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot create the crash reports directory: %s\n", e.what());
    }
}

int failOnException(const std::exception& e)
{
    ZQ_ERROR(sLogger, "Exception: " << e.what());
    std::fprintf(stderr, "Exception: %s\n", e.what());
    zqCrashReporter::annotateCrashReport("exception_info_string", e.what());
    return kExceptionStatus;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything may install a handler: a stop signal that the process
    // was started with ignored stays ignored, in the hub and in what it starts.
    zqHubStopSignals::noteInheritedIgnores();
    zqDirectories::init(executablePath(argv[0]));
    zqCommandLineOptions::parse(&argc, argv);
    setUpCrashReporting();

    int status = 0;
    try {
        status = runWithLock();
    } catch (const std::exception& e) {
        // The lock is left to the end of the process, and hub.ini stays for
        // the next hub to rewrite.
        return failOnException(e);
    }
    ZQ_INFO(sLogger, "Hub Exiting.");
    return status;
}
