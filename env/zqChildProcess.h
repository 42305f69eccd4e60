#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// One started child process: its process id, the read ends of the pipes on
// its standard output and standard error, and a process descriptor (pidfd)
// through which the hub waits for it and signals it. Knowing whether the
// child has been reaped is what keeps a reused process id from ever being
// signalled or waited for by mistake.
//
// Failures raise std::runtime_error whose text is a fixed text of the failed
// step, ": " and the system's description of the error number.
class zqChildProcess : public std::enable_shared_from_this<zqChildProcess> {
public:
    // Pipes: standard output and standard error go to pipes read by the hub.
    // Inherit: the child keeps the hub's own standard output and error.
    // Discard: both go to /dev/null.
    enum class Output { Pipes, Inherit, Discard };

    // Starts the program file `executable` (an absolute path; no search in
    // PATH) with the whole argument vector `arguments`, element 0 included,
    // in the hub's working directory and environment, with standard input
    // closed and no other descriptor of the hub open in it. Returns once the
    // child has run execve; a failure before or in execve raises and leaves
    // no child behind.
    static std::shared_ptr<zqChildProcess> launch(const std::string& executable,
                                                  const std::vector<std::string>& arguments,
                                                  Output output = Output::Pipes);

    // Starts a program that is to outlive the hub (an updater, a restore
    // script): like launch with Output::Discard, but in a session of its own,
    // so the end of the hub or a signal to the hub's process group or
    // terminal does not reach it, and in `directory` (the hub's own working
    // directory when empty). Nobody needs to wait for it.
    static std::shared_ptr<zqChildProcess> launchDetached(const std::string& executable,
                                                          const std::vector<std::string>& arguments,
                                                          const std::string& directory);

    ~zqChildProcess();
    zqChildProcess(const zqChildProcess&) = delete;
    zqChildProcess& operator=(const zqChildProcess&) = delete;

    int getPid() const { return mPid; }

    // The caller owns the returned descriptor; -1 stays in its place.
    int takeOutputDescriptor();
    int takeErrorDescriptor();

    // True until the child has been reaped.
    bool isRunning() const { return !mReaped; }

    // Blocks until the child has ended and reaps it; returns the status word.
    // On a child reaped already it returns the status at once.
    int wait();

    // Sends SIGKILL. A child that has been reaped is never signalled: that
    // fails like a process that does not exist.
    void kill();

    // Reaps the child on the event loop once it has ended, then calls
    // `onExit` with the status word. The pending wait keeps the handle alive;
    // it is dropped unrun when the loop is torn down first.
    void asyncWait(boost::asio::io_context& io, std::function<void(int status)> onExit);

private:
    static std::shared_ptr<zqChildProcess> start(const std::string& executable,
                                                 const std::vector<std::string>& arguments, Output output,
                                                 const std::string& directory, bool newSession);
    zqChildProcess(int pid, int pidFd, int outputDescriptor, int errorDescriptor);
    bool reapIfEnded();
    void markReaped(int status);

    int mPid;
    int mPidFd;
    int mOutputDescriptor;
    int mErrorDescriptor;
    bool mReaped;
    int mStatus;
};
