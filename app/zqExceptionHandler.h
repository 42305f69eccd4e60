#pragma once

#include "app/zqMinidumpWriter.h"

#include <atomic>
#include <string>

// In-process crash handling: handlers for the fatal signals that write a
// minidump into the dump directory and then call back with its id.
//
// A crashed thread may hold any lock, the heap's included, and its stack may
// be what broke. So the handlers run on an alternate stack and do no more
// than copy the signal's information and context into memory prepared at
// install, wake the handler's own thread (made at install) and wait for it,
// with a time limit. That thread writes the dump and runs the callback; then
// the crashed thread restores the signal's default action and raises the
// signal again, so the process dies as it would have without a handler.
//
// One per process, never destroyed: the signal handlers and the thread use it
// until the process ends.
class zqExceptionHandler {
public:
    // dumpPath: the directory; minidumpId: the dump's name without ".dmp";
    // succeeded: whether the dump was written whole. Runs on the handler's
    // thread while the crashed thread waits: it must not allocate or wait
    // without bound.
    using MinidumpCallback = bool (*)(const char* dumpPath, const char* minidumpId, void* context, bool succeeded);

    // Installs the handlers on the calling thread's alternate stack and starts
    // the handler's thread. Raises std::runtime_error when that fails or a
    // handler exists already.
    static zqExceptionHandler* install(const std::string& dumpPath, MinidumpCallback callback, void* context);

    // The directory of the next dump; prepares that dump's id.
    void set_dump_path(const std::string& dumpPath);
    const std::string& dump_path() const { return mDumpPath; }
    const std::string& minidump_id() const { return mMinidumpId; }

    // dir + "/" + id + extension into buffer, without allocating; false,
    // leaving buffer unspecified, when it does not fit with its closing zero.
    static bool joinDumpFile(char* buffer, std::size_t size, const char* dir, const char* id, const char* extension);

    // How long a crashed thread waits for the dump and the callback before it
    // dies all the same.
    static constexpr int kWaitMilliseconds = 20000;
    static constexpr std::size_t kAlternateStackSize = 64 * 1024;
    static constexpr std::size_t kMaxPathSize = 4096;

private:
    zqExceptionHandler(const std::string& dumpPath, MinidumpCallback callback, void* context);
    ~zqExceptionHandler();

    static void onSignal(int signal, siginfo_t* info, void* context);
    static void dieByDefault(int signal);
    static std::string newMinidumpId();

    void startThread();
    void installHandlers();
    void run();
    void handleCrash();
    bool wakeAndWait();

    std::string mDumpPath;
    std::string mMinidumpId;
    MinidumpCallback mCallback;
    void* mContext;
    std::atomic<long> mThreadId;
    pid_t mProcessId;
    int mWakePipe[2] = {-1, -1};
    int mDonePipe[2] = {-1, -1};
    zqMinidumpWriter::CrashContext mCrash;
    char mDumpFile[kMaxPathSize];
    zqMinidumpWriter mWriter;
};
