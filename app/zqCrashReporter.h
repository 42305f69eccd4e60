#pragma once

#include <mutex>
#include <string>

// Crash reporting of the process: sets the crash handler up, keeps the table
// of crash annotations and, after a crash, writes them beside the minidump
// and starts the suite's crash reporter with the minidump's path.
class zqCrashReporter {
public:
    // True when the handler was installed and the annotations set. False,
    // leaving crash reporting off, when MOZ_CRASHREPORTER_DISABLE is set and
    // not empty, a handler exists already, there is no reporter under
    // runtimeDir, or the handler cannot be made.
    static bool setExceptionHandler(const std::string& runtimeDir, const std::string& application,
                                    const std::string& applicationVersion, const std::string& platform,
                                    const std::string& buildType, const std::string& branch);

    // False without a handler. Otherwise creates dir with its missing parents
    // (raising the filesystem error when that fails) and writes the next
    // minidump there.
    static bool setMinidumpPath(const std::string& dir);

    // Stores value, escaped, under key; a key with "=" or a line feed would
    // break the annotation file and is refused.
    static bool annotateCrashReport(const std::string& key, const std::string& value);

    // Runs on the crash handler's thread after the minidump: writes
    // <id>.extra and starts the reporter. True when the reporter started and
    // the minidump was written.
    static bool minidumpCallback(const char* dumpDir, const char* minidumpId, void* context, bool succeeded);

    // Backslash becomes two backslashes, then a line feed becomes backslash n,
    // so that every annotation is one line.
    static std::string escapeAnnotation(const std::string& value);

    // Guards the annotations. The callback only tries it for a bounded time:
    // the crashed thread may be the one holding it.
    static std::mutex& getAnnotationLock();

    // How long the callback tries the annotation lock and the log's lock.
    static constexpr int kLockWaitMilliseconds = 1000;
};
