/*
 * Runs a program as a child through zqChildProcess and keeps a collecting thread on it. The
 * constructor takes the child's output and error descriptors and starts collect, which reads both
 * until each ends, then reaps the child and fulfils mStatus. hasEnded and waitExit watch that
 * result through the shared future mEnded. The destructor kills a child that is still running and
 * joins the thread. mOutput and mError are written by the collecting thread until it sets the
 * status.
 */
#include "support/ProgramRun.h"

#include "env/zqChildProcess.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zqtest {

namespace {

// Reads what is there; false once the stream has ended.
bool readSome(int fd, std::string& into)
{
    char buffer[4096];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    // 0 (end of stream) and errors other than EINTR both report the stream as finished.
    if (n <= 0)
        return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

// For example, a program killed by SIGKILL (9) gives 128 + 9 = 137; any other status is returned
// raw.
int exitStatusOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return status;
}

} // namespace

ProgramRun::ProgramRun(const boost::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::string& argv0)
{
    std::vector<std::string> argv{argv0.empty() ? program.string() : argv0};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    mChild = zqChildProcess::launch(program.string(), argv);
    mOutputFd = mChild->takeOutputDescriptor();
    mErrorFd = mChild->takeErrorDescriptor();
    // The future is set before the thread starts, so hasEnded and waitExit never see an empty
    // future.
    mEnded = mStatus.get_future().share();
    mThread = std::thread([this] { collect(); });
}

ProgramRun::~ProgramRun()
{
    if (!hasEnded())
        ::kill(mChild->getPid(), SIGKILL);
    if (mThread.joinable())
        mThread.join();
}

int ProgramRun::pid() const { return mChild->getPid(); }

bool ProgramRun::hasEnded() const
{
    return mEnded.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// After a time-out, the kill makes the child end and its streams close, so the join returns once
// collect has reaped it; the result is still -1.
int ProgramRun::waitExit(std::chrono::milliseconds wait)
{
    if (mEnded.wait_for(wait) == std::future_status::ready) {
        if (mThread.joinable())
            mThread.join();
        return mEnded.get();
    }
    // Not yet reaped, since the collecting thread is still waiting for it.
    ::kill(mChild->getPid(), SIGKILL);
    mThread.join();
    return -1;
}

// Runs on a thread of its own until the program has ended and both of its
// streams are closed; then reaps it.
void ProgramRun::collect()
{
    pollfd fds[2] = {{mOutputFd, POLLIN, 0}, {mErrorFd, POLLIN, 0}};
    std::string* texts[2] = {&mOutput, &mError};
    int open = 2;
    // The loop ends when both streams have ended, not when the process exits, so a descendant that
    // keeps a pipe open keeps the thread here. Poll waits without a time-out.
    while (open > 0) {
        // A poll failure other than EINTR stops the reading and goes straight on to reaping.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            // POLLHUP also sets revents, so an ended stream is found here through readSome
            // returning false.
            if (!readSome(fds[i].fd, *texts[i])) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    mStatus.set_value(exitStatusOf(mChild->wait()));
}

} // namespace zqtest
