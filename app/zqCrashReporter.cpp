#include "app/zqCrashReporter.h"

#include "app/zqExceptionHandler.h"
#include "app/zqHubStopSignals.h"
#include "env/zqDirectories.h"
#include "env/zqPlatform.h"
#include "env/zqXulProperties.h"
#include "logging/CompositeAppender.h"
#include "logging/zqLoggingManager.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

namespace {

const std::size_t kBufferSize = 4096;
// A log line is cut at 2048 bytes; each is followed by a line feed.
const std::size_t kTailBufferSize = zqLoggingManager::TailAppender::kCapacity * (2048 + 1);

// Process-wide and never destroyed, so a crash while the process's statics
// are being torn down still finds everything in place. The buffers of the
// callback are made here, since the callback itself must not allocate.
struct State {
    std::mutex annotationLock;
    std::map<std::string, std::string> annotations;
    // The annotation lines, rendered at every change; the callback copies
    // them into annotationCopy, which every change keeps large enough.
    std::string rendered;
    std::vector<char> annotationCopy;

    zqExceptionHandler* handler = nullptr;
    std::string reporterPath;
    posix_spawnattr_t spawnAttributes;
    posix_spawn_file_actions_t fileActions;
    const zqLoggingManager::TailAppender* tail = nullptr;

    char minidumpPath[kBufferSize] = {};
    char extraPath[kBufferSize] = {};
    char reporter[kBufferSize] = {};
    char tailCopy[kTailBufferSize] = {};
};

State& state()
{
    static State* const instance = new State;
    return *instance;
}

// The one escape rule; returns the replacement of c, or nullptr for none.
const char* escapeOf(char c)
{
    return c == '\\' ? "\\\\" : c == '\n' ? "\\n" : nullptr;
}

bool tryLockWithin(std::mutex& lock, int milliseconds)
{
    const struct timespec pause = {0, 1000000};
    for (int tries = 0; tries < milliseconds; ++tries) {
        if (lock.try_lock())
            return true;
        ::nanosleep(&pause, nullptr);
    }
    return lock.try_lock();
}

void writeAll(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

void writeEscaped(int fd, const char* bytes, std::size_t size)
{
    char chunk[1024];
    std::size_t used = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (used + 2 > sizeof chunk) {
            writeAll(fd, chunk, used);
            used = 0;
        }
        if (const char* escape = escapeOf(bytes[i])) {
            chunk[used++] = escape[0];
            chunk[used++] = escape[1];
        } else {
            chunk[used++] = bytes[i];
        }
    }
    writeAll(fd, chunk, used);
}

void writeDecimal(int fd, long long value)
{
    char digits[24];
    char* p = digits + sizeof digits;
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (negative)
        *--p = '-';
    writeAll(fd, p, static_cast<std::size_t>(digits + sizeof digits - p));
}

// The reporter must not keep the hub's sockets open once the hub is gone, and
// must not inherit the handler thread's blocked signals: it gets descriptors
// 0 to 2, an empty signal mask and default dispositions, but for a stop
// signal that the hub itself was started with ignored, which is the starter's
// wish for every program of the hub. posix_spawn, unlike fork, runs no fork
// handlers, which would wait on the crashed thread's locks.
bool prepareSpawn(State& s)
{
    if (::posix_spawnattr_init(&s.spawnAttributes) != 0)
        return false;
    // The preference for x86-64 code has no counterpart here: a process runs
    // the one architecture its executable was built for.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    for (int signal : zqHubStopSignals::ignoredAtStart())
        sigdelset(&all, signal);
    if (::posix_spawnattr_setsigmask(&s.spawnAttributes, &none) != 0
        || ::posix_spawnattr_setsigdefault(&s.spawnAttributes, &all) != 0
        || ::posix_spawnattr_setflags(&s.spawnAttributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0) {
        ::posix_spawnattr_destroy(&s.spawnAttributes);
        return false;
    }
    if (::posix_spawn_file_actions_init(&s.fileActions) != 0) {
        ::posix_spawnattr_destroy(&s.spawnAttributes);
        return false;
    }
    if (::posix_spawn_file_actions_addclosefrom_np(&s.fileActions, 3) != 0) {
        ::posix_spawn_file_actions_destroy(&s.fileActions);
        ::posix_spawnattr_destroy(&s.spawnAttributes);
        return false;
    }
    return true;
}

void releaseSpawn(State& s)
{
    ::posix_spawn_file_actions_destroy(&s.fileActions);
    ::posix_spawnattr_destroy(&s.spawnAttributes);
}

void writeExtraFile(State& s, const char* path, std::size_t annotationBytes, std::time_t crashTime)
{
    // Exclusive and private: the annotations and the log tail are the
    // user's, and a planted link must not redirect them.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::fchmod(fd, 0600);
    if (annotationBytes > 0)
        writeAll(fd, s.annotationCopy.data(), annotationBytes);
    writeText(fd, "CrashTime=");
    writeDecimal(fd, static_cast<long long>(crashTime));
    writeText(fd, "\n");
    // A crash inside a log call leaves the log's lock held: the file then goes
    // without the tail rather than the reporter without a file.
    if (s.tail && tryLockWithin(logging::getRootLock(), zqCrashReporter::kLockWaitMilliseconds)) {
        const std::size_t tailBytes = s.tail->copyLines(s.tailCopy, sizeof s.tailCopy);
        logging::getRootLock().unlock();
        writeText(fd, "LogTail=");
        writeEscaped(fd, s.tailCopy, tailBytes);
        writeText(fd, "\n");
    }
    ::close(fd);
}

bool startReporter(State& s)
{
    if (s.reporterPath.size() >= sizeof s.reporter)
        return false;
    std::memcpy(s.reporter, s.reporterPath.c_str(), s.reporterPath.size() + 1);
    char* arguments[] = {s.reporter, s.minidumpPath, nullptr};
    pid_t child;
    return ::posix_spawn(&child, s.reporter, &s.fileActions, &s.spawnAttributes, arguments, environ) == 0;
}

} // namespace

bool zqCrashReporter::setExceptionHandler(const std::string& runtimeDir, const std::string& application,
                                          const std::string& applicationVersion, const std::string& platform,
                                          const std::string& buildType, const std::string& branch)
{
    State& s = state();
    const char* disable = std::getenv("MOZ_CRASHREPORTER_DISABLE");
    if ((disable && *disable) || s.handler)
        return false;

    namespace fs = boost::filesystem;
    const fs::path reporter = fs::path(runtimeDir) / "crashreporter.app" / "Contents" / "MacOS" / "crashreporter";
    boost::system::error_code error;
    if (!fs::exists(reporter, error))
        return false;
    s.reporterPath = reporter.string();

    std::string temporaryItems;
    if (!zqPlatform::findUserFolder(zqPlatform::TemporaryItems, temporaryItems))
        return false;
    if (!prepareSpawn(s))
        return false;
    try {
        s.tail = zqLoggingManager::getTailAppender().get();
        s.handler = zqExceptionHandler::install(temporaryItems, &zqCrashReporter::minidumpCallback, nullptr);
    } catch (const std::exception&) {
        releaseSpawn(s);
        return false;
    }

    const std::string startupTime = std::to_string(static_cast<long long>(std::time(nullptr)));
    std::string serverUrl, productName, version;
    try {
        const auto& ini = zqXulProperties::getApplicationIni();
        serverUrl = ini.get<std::string>("Crash Reporter.ServerURL", "");
        productName = ini.get<std::string>("App.Name", "");
        version = ini.get<std::string>("App.Version", "");
    } catch (const std::exception&) {
        // What was read stays; the rest is empty.
    }
    annotateCrashReport("StartupTime", startupTime);
    annotateCrashReport("ServerURL", serverUrl);
    annotateCrashReport("ProductName", productName);
    annotateCrashReport("Version", version);
    annotateCrashReport("Application", application);
    annotateCrashReport("ApplicationVersion", applicationVersion);
    annotateCrashReport("Platform", platform);
    annotateCrashReport("BuildType", buildType);
    annotateCrashReport("branch", branch);
    return true;
}

bool zqCrashReporter::setMinidumpPath(const std::string& dir)
{
    State& s = state();
    if (!s.handler)
        return false;
    zqDirectories::createDirectories(dir);
    s.handler->set_dump_path(dir);
    return true;
}

bool zqCrashReporter::annotateCrashReport(const std::string& key, const std::string& value)
{
    if (key.find_first_of("=\n") != std::string::npos)
        return false;
    std::string escaped = escapeAnnotation(value);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.annotationLock);
    s.annotations[key] = std::move(escaped);
    std::string lines;
    for (const auto& annotation : s.annotations) {
        lines += annotation.first;
        lines += '=';
        lines += annotation.second;
        lines += '\n';
    }
    if (s.annotationCopy.size() < lines.size())
        s.annotationCopy.resize(lines.size());
    s.rendered.swap(lines);
    return true;
}

bool zqCrashReporter::minidumpCallback(const char* dumpDir, const char* minidumpId, void*, bool succeeded)
{
    State& s = state();
    const bool minidumpFits =
        zqExceptionHandler::joinDumpFile(s.minidumpPath, sizeof s.minidumpPath, dumpDir, minidumpId, ".dmp");
    const bool extraFits =
        zqExceptionHandler::joinDumpFile(s.extraPath, sizeof s.extraPath, dumpDir, minidumpId, ".extra");
    const std::time_t crashTime = std::time(nullptr);

    // A crash inside annotateCrashReport leaves this lock held: the file then
    // goes without the annotation lines.
    std::size_t annotationBytes = 0;
    bool anyAnnotation = true;
    if (tryLockWithin(s.annotationLock, kLockWaitMilliseconds)) {
        annotationBytes = s.rendered.size();
        if (annotationBytes > 0)
            std::memcpy(s.annotationCopy.data(), s.rendered.data(), annotationBytes);
        anyAnnotation = !s.annotations.empty();
        s.annotationLock.unlock();
    }
    if (extraFits && anyAnnotation)
        writeExtraFile(s, s.extraPath, annotationBytes, crashTime);

    // Started even without a minidump: the reporter still has the annotations.
    const bool started = minidumpFits && startReporter(s);
    return started && succeeded;
}

std::string zqCrashReporter::escapeAnnotation(const std::string& value)
{
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (const char* escape = escapeOf(c))
            escaped += escape;
        else
            escaped += c;
    }
    return escaped;
}

std::mutex& zqCrashReporter::getAnnotationLock() { return state().annotationLock; }
