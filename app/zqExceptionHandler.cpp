#include "app/zqExceptionHandler.h"

#include "env/zqTokenGenerator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

std::atomic<zqExceptionHandler*> sInstance{nullptr};
// Set by the first crash; any later one goes straight to the default action.
std::atomic<bool> sCrashing{false};

long currentThreadId() { return ::syscall(SYS_gettid); }

sigset_t fatalSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kFatalSignals)
        sigaddset(&set, signal);
    return set;
}

long long monotonicMilliseconds()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

} // namespace

zqExceptionHandler* zqExceptionHandler::install(const std::string& dumpPath, MinidumpCallback callback, void* context)
{
    if (sInstance.load())
        throw std::runtime_error("an exception handler is installed already");
    zqExceptionHandler* handler = new zqExceptionHandler(dumpPath, callback, context);
    try {
        if (::pipe2(handler->mWakePipe, O_CLOEXEC) != 0 || ::pipe2(handler->mDonePipe, O_CLOEXEC) != 0)
            fail("pipe2");
        handler->startThread();
    } catch (...) {
        delete handler;
        throw;
    }
    // From here the thread uses the object: it stays for the rest of the process.
    sInstance.store(handler);
    handler->installHandlers();
    return handler;
}

zqExceptionHandler::zqExceptionHandler(const std::string& dumpPath, MinidumpCallback callback, void* context)
    : mDumpPath(dumpPath), mMinidumpId(newMinidumpId()), mCallback(callback), mContext(context), mThreadId(0),
      mProcessId(::getpid()),
      mCrash(), mDumpFile()
{
}

zqExceptionHandler::~zqExceptionHandler()
{
    for (int fd : {mWakePipe[0], mWakePipe[1], mDonePipe[0], mDonePipe[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void zqExceptionHandler::set_dump_path(const std::string& dumpPath)
{
    mDumpPath = dumpPath;
    mMinidumpId = newMinidumpId();
}

// A GUID of the random kind, made now rather than at crash time, when the
// random device may not be usable.
std::string zqExceptionHandler::newMinidumpId()
{
    std::string hex = zqTokenGenerator::generateHexToken();
    hex[12] = '4';
    hex[16] = zqTokenGenerator::kHexAlphabet[8 + (hex[16] % 4)];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-"
        + hex.substr(20);
}

void zqExceptionHandler::startThread()
{
    // The thread starts with every signal blocked, so a signal sent to the
    // process is never taken by the one thread that cannot report it, nor a
    // stop signal by a thread that is not there to hold it back while the
    // hub gives it up at its end.
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        // Detached: a normal exit neither waits for it nor aborts over it.
        std::thread([this] { run(); }).detach();
    } catch (const std::exception&) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void zqExceptionHandler::installHandlers()
{
    // Mapped rather than taken from the heap: the heap may be what broke, and
    // a sanitizer may unmap a thread's alternate stack when the thread ends.
    void* stack = ::mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack != MAP_FAILED) {
        stack_t alternate{};
        alternate.ss_sp = stack;
        alternate.ss_size = kAlternateStackSize;
        ::sigaltstack(&alternate, nullptr);
    }
    struct sigaction action{};
    action.sa_sigaction = &zqExceptionHandler::onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second fatal signal inside the handler takes the default action.
    action.sa_mask = fatalSignalSet();
    for (int signal : kFatalSignals)
        ::sigaction(signal, &action, nullptr);
}

void zqExceptionHandler::onSignal(int signal, siginfo_t* info, void* context)
{
    zqExceptionHandler* self = sInstance.load();
    const long thread = currentThreadId();
    // A child forked by the process shares the pipes but not the handler's
    // thread: waking it would make the parent report a crash it never had.
    if (!self || ::getpid() != self->mProcessId || thread == self->mThreadId.load() || sCrashing.exchange(true)) {
        dieByDefault(signal);
        return;
    }
    const ucontext_t* crashed = static_cast<const ucontext_t*>(context);
    std::memcpy(&self->mCrash.info, info, sizeof *info);
    std::memcpy(&self->mCrash.context, crashed, sizeof *crashed);
    self->mCrash.hasFloatingPoint = crashed->uc_mcontext.fpregs != nullptr;
    if (self->mCrash.hasFloatingPoint)
        std::memcpy(&self->mCrash.floatingPoint, crashed->uc_mcontext.fpregs, sizeof self->mCrash.floatingPoint);
    self->mCrash.threadId = static_cast<pid_t>(thread);
    self->wakeAndWait();
    dieByDefault(signal);
}

// Raised again with the default action: on the handler's return the signal is
// unblocked and ends the process with the status a crash without handler has.
void zqExceptionHandler::dieByDefault(int signal)
{
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), currentThreadId(), signal);
}

bool zqExceptionHandler::wakeAndWait()
{
    const char byte = 1;
    long written;
    do {
        written = ::syscall(SYS_write, mWakePipe[1], &byte, 1);
    } while (written < 0 && errno == EINTR);
    if (written != 1)
        return false;
    const long long deadline = monotonicMilliseconds() + kWaitMilliseconds;
    for (;;) {
        const long long left = deadline - monotonicMilliseconds();
        if (left <= 0)
            return false;
        struct pollfd done{mDonePipe[0], POLLIN, 0};
        const long ready = ::syscall(SYS_poll, &done, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

void zqExceptionHandler::run()
{
    mThreadId.store(currentThreadId());
    for (;;) {
        char byte;
        const long got = ::syscall(SYS_read, mWakePipe[0], &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        handleCrash();
        ::syscall(SYS_write, mDonePipe[1], &byte, 1);
    }
}

bool zqExceptionHandler::joinDumpFile(char* buffer, std::size_t size, const char* dir, const char* id,
                                      const char* extension)
{
    const std::size_t dirLength = std::strlen(dir);
    const std::size_t idLength = std::strlen(id);
    const std::size_t extensionLength = std::strlen(extension);
    if (dirLength + 1 + idLength + extensionLength >= size)
        return false;
    char* p = buffer;
    std::memcpy(p, dir, dirLength);
    p += dirLength;
    *p++ = '/';
    std::memcpy(p, id, idLength);
    p += idLength;
    std::memcpy(p, extension, extensionLength + 1);
    return true;
}

void zqExceptionHandler::handleCrash()
{
    const bool fits = joinDumpFile(mDumpFile, sizeof mDumpFile, mDumpPath.c_str(), mMinidumpId.c_str(), ".dmp");
    const bool written = fits && mWriter.write(mDumpFile, mCrash);
    if (mCallback)
        mCallback(mDumpPath.c_str(), mMinidumpId.c_str(), mContext, written);
}
