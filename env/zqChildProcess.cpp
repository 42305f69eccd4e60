#include "env/zqChildProcess.h"

#include "env/zqPlatform.h"
#include "logging/Logger.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static logging::Logger sLogger("zqHub.zqChildProcess");

namespace {

const char* const kPipeFailed = "boost::process::detail::pipe::pipe: pipe(2) failed";
const char* const kNullFailed = "boost::process::detail::file_descriptor: open(2) of /dev/null failed";
const char* const kForkFailed = "boost::process::detail::posix_start: fork(2) failed";
const char* const kDup2Failed = "boost::process::detail::file_handle::posix_remap: dup2(2) failed";
const char* const kChdirFailed = "boost::process::detail::posix_setup: chdir(2) failed";
const char* const kSetsidFailed = "boost::process::detail::posix_setup: setsid(2) failed";
const char* const kExecveFailed = "boost::process::detail::posix_start: execve(2) failed";
const char* const kPidfdFailed = "boost::process::detail::posix_start: pidfd_open(2) failed";
const char* const kWaitFailed = "boost::process::child::wait: waitpid(2) failed";
const char* const kKillFailed = "boost::process::process::terminate: kill(2) failed";

// The steps that can fail between fork and execve; the child reports the step
// and errno through the status pipe, and the hub turns them into a text.
enum ChildStep { StepDup2 = 1, StepChdir = 2, StepExecve = 3, StepSetsid = 4 };

struct ChildFailure {
    int step;
    int error;
};

// Called through syscall: the C library wrappers are recent and, in some
// versions, declared without C linkage for C++.
int openPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalPidFd(int pidFd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0)); }

std::runtime_error failure(const char* text, int error)
{
    return std::runtime_error(std::string(text) + ": " + std::system_category().message(error));
}

const char* stepText(int step)
{
    switch (step) {
    case StepDup2: return kDup2Failed;
    case StepChdir: return kChdirFailed;
    case StepSetsid: return kSetsidFailed;
    default: return kExecveFailed;
    }
}

// Owns one descriptor in the hub until it is released or goes.
class Descriptor {
public:
    Descriptor() : mFd(-1) {}
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return mFd; }
    int release()
    {
        int fd = mFd;
        mFd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = fd;
    }

private:
    int mFd;
};

// A pipe whose both ends are close-on-exec and above the standard
// descriptors, so that moving one end onto 1 or 2 in the child can never
// overwrite the other pipe's end, and no other child started meanwhile
// inherits it.
bool makePipe(Descriptor& readEnd, Descriptor& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    for (Descriptor* end : {&readEnd, &writeEnd}) {
        if (end->get() > 2)
            continue;
        int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0)
            return false;
        end->reset(moved);
    }
    return true;
}

std::vector<char*> pointersOf(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// What the child needs, all made before fork: after fork in a process with
// other threads only async-signal-safe calls are allowed, so nothing here
// may allocate or format once the child runs.
struct ChildPlan {
    const char* executable;
    char** argv;
    char** envp;
    const char* directory;  // null: stay where the hub is
    int outputWrite;        // -1: keep the hub's standard output and error
    int errorWrite;
    int statusWrite;
    int openMax;
    bool newSession;
};

[[noreturn]] void failInChild(int statusWrite, int step)
{
    ChildFailure report{step, errno};
    ssize_t written = ::write(statusWrite, &report, sizeof report);
    (void)written;
    ::_exit(1);
}

[[noreturn]] void runChild(const ChildPlan& plan)
{
    // Handlers of the hub must not run in the child, and the child starts
    // with the default disposition of SIGPIPE and an empty signal mask.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&defaultAction.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0)
            continue;
        if (signal == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
            ::sigaction(signal, &defaultAction, nullptr);
    }
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    if (plan.newSession && ::setsid() < 0)
        failInChild(plan.statusWrite, StepSetsid);

    if (plan.outputWrite >= 0) {
        if (::dup2(plan.outputWrite, STDOUT_FILENO) < 0)
            failInChild(plan.statusWrite, StepDup2);
        if (::dup2(plan.errorWrite, STDERR_FILENO) < 0)
            failInChild(plan.statusWrite, StepDup2);
    }
    ::close(STDIN_FILENO);

    // Everything above the standard descriptors goes at execve; the status
    // pipe must stay open until then. close_range avoids a loop up to the
    // open-files limit, which can take seconds where that limit is high.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < plan.openMax; ++fd) {
            if (fd != plan.statusWrite)
                ::close(fd);
        }
    }

    if (plan.directory != nullptr && ::chdir(plan.directory) != 0)
        failInChild(plan.statusWrite, StepChdir);

    ::execve(plan.executable, plan.argv, plan.envp);
    failInChild(plan.statusWrite, StepExecve);
}

// Reads the child's report: nothing before end of file means execve worked.
bool readChildFailure(int statusRead, ChildFailure& report)
{
    char* into = reinterpret_cast<char*>(&report);
    size_t got = 0;
    while (got < sizeof report) {
        ssize_t n = ::read(statusRead, into + got, sizeof report - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got == sizeof report;
}

int reapBlocking(int pid, int& status)
{
    int result;
    do {
        result = ::waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    return result;
}

} // namespace

std::shared_ptr<zqChildProcess> zqChildProcess::launch(const std::string& executable,
                                                       const std::vector<std::string>& arguments,
                                                       Output output)
{
    return start(executable, arguments, output, std::string(), false);
}

std::shared_ptr<zqChildProcess> zqChildProcess::launchDetached(const std::string& executable,
                                                               const std::vector<std::string>& arguments,
                                                               const std::string& directory)
{
    return start(executable, arguments, Output::Discard, directory, true);
}

std::shared_ptr<zqChildProcess> zqChildProcess::start(const std::string& executable,
                                                      const std::vector<std::string>& arguments, Output output,
                                                      const std::string& workingDirectory, bool newSession)
{
    // Where the directory cannot be read the child simply inherits it.
    std::string directory = workingDirectory;
    if (directory.empty())
        zqPlatform::getCurrentDirectory(directory);

    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        environment.emplace_back(*entry);

    std::vector<std::string> argumentTexts(arguments);
    std::vector<char*> argv = pointersOf(argumentTexts);
    std::vector<char*> envp = pointersOf(environment);

    long openMax = ::sysconf(_SC_OPEN_MAX);

    Descriptor outputRead, outputWrite, errorRead, errorWrite, statusRead, statusWrite;
    if (output == Output::Pipes) {
        if (!makePipe(outputRead, outputWrite))
            throw failure(kPipeFailed, errno);
        if (!makePipe(errorRead, errorWrite)) {
            int error = errno;
            outputRead.reset();
            outputWrite.reset();
            throw failure(kPipeFailed, error);
        }
    }
    if (output == Output::Discard) {
        // One descriptor serves both streams; above 2 for the same reason as the pipes.
        outputWrite.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (outputWrite.get() >= 0 && outputWrite.get() <= 2)
            outputWrite.reset(::fcntl(outputWrite.get(), F_DUPFD_CLOEXEC, 3));
        if (outputWrite.get() < 0)
            throw failure(kNullFailed, errno);
    }
    if (!makePipe(statusRead, statusWrite))
        throw failure(kPipeFailed, errno);

    ChildPlan plan;
    plan.executable = executable.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.directory = directory.empty() ? nullptr : directory.c_str();
    plan.outputWrite = outputWrite.get();
    plan.errorWrite = output == Output::Discard ? outputWrite.get() : errorWrite.get();
    plan.statusWrite = statusWrite.get();
    plan.openMax = openMax > 0 ? static_cast<int>(openMax) : 1024;
    plan.newSession = newSession;

    // With every signal blocked across fork no handler of the hub can run in
    // the child before it has put the dispositions back.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::fork();
    if (pid == 0)
        runChild(plan);
    int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        throw failure(kForkFailed, forkError);

    outputWrite.reset();
    errorWrite.reset();
    statusWrite.reset();

    ChildFailure report{};
    if (readChildFailure(statusRead.get(), report)) {
        int status;
        reapBlocking(pid, status);
        throw failure(stepText(report.step), report.error);
    }

    int pidFd = openPidFd(pid);
    if (pidFd < 0) {
        int error = errno;
        ::kill(pid, SIGKILL);
        int status;
        reapBlocking(pid, status);
        throw failure(kPidfdFailed, error);
    }

    return std::shared_ptr<zqChildProcess>(
        new zqChildProcess(pid, pidFd, outputRead.release(), errorRead.release()));
}

zqChildProcess::zqChildProcess(int pid, int pidFd, int outputDescriptor, int errorDescriptor)
    : mPid(pid),
      mPidFd(pidFd),
      mOutputDescriptor(outputDescriptor),
      mErrorDescriptor(errorDescriptor),
      mReaped(false),
      mStatus(0)
{
}

zqChildProcess::~zqChildProcess()
{
    for (int fd : {mOutputDescriptor, mErrorDescriptor, mPidFd}) {
        if (fd >= 0)
            ::close(fd);
    }
}

int zqChildProcess::takeOutputDescriptor()
{
    int fd = mOutputDescriptor;
    mOutputDescriptor = -1;
    return fd;
}

int zqChildProcess::takeErrorDescriptor()
{
    int fd = mErrorDescriptor;
    mErrorDescriptor = -1;
    return fd;
}

int zqChildProcess::wait()
{
    if (mReaped)
        return mStatus;
    int status = 0;
    if (reapBlocking(mPid, status) < 0)
        throw failure(kWaitFailed, errno);
    markReaped(status);
    return mStatus;
}

void zqChildProcess::kill()
{
    if (mReaped)
        throw failure(kKillFailed, ESRCH);
    if (signalPidFd(mPidFd, SIGKILL) != 0)
        throw failure(kKillFailed, errno);
}

bool zqChildProcess::reapIfEnded()
{
    if (mReaped)
        return true;
    int status = 0;
    int result;
    do {
        result = ::waitpid(mPid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result != mPid)
        return false;
    markReaped(status);
    return true;
}

void zqChildProcess::markReaped(int status)
{
    mReaped = true;
    mStatus = status;
    // Records of ended children are kept for the life of the hub; their
    // process descriptors are not.
    if (mPidFd >= 0) {
        ::close(mPidFd);
        mPidFd = -1;
    }
}

void zqChildProcess::asyncWait(boost::asio::io_context& io, std::function<void(int status)> onExit)
{
    if (mReaped) {
        int status = mStatus;
        boost::asio::post(io, [onExit, status] { onExit(status); });
        return;
    }
    // The descriptor given to the loop is a copy, so the loop's object and
    // this handle each close their own.
    int watchFd = ::fcntl(mPidFd, F_DUPFD_CLOEXEC, 3);
    if (watchFd < 0)
        throw failure(kWaitFailed, errno);
    auto watch = std::make_shared<boost::asio::posix::stream_descriptor>(io);
    boost::system::error_code refused;
    watch->assign(watchFd, refused);
    if (refused) {
        ::close(watchFd);  // a refused descriptor is not the loop's to close
        throw failure(kWaitFailed, refused.value());
    }
    auto self = shared_from_this();
    watch->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      [self, watch, onExit](const boost::system::error_code& error) {
                          if (error == boost::asio::error::operation_aborted)
                              return;
                          if (self->reapIfEnded()) {
                              onExit(self->mStatus);
                              return;
                          }
                          ZQ_WARN(sLogger, "zqChildProcess::asyncWait: child not reaped, pid: "
                                               << self->mPid << ", error: " << error.message());
                      });
}
