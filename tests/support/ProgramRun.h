#pragma once

#include <boost/filesystem.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class zqChildProcess;

namespace zqtest {

// One run of a program as a child of the test, in the test's environment
// and working directory. Its standard output and error are collected while
// it runs, so a talkative program never blocks on a full pipe.
class ProgramRun {
public:
    // argv0, when given, stands in place of the program's path as element 0.
    ProgramRun(const boost::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::string& argv0 = std::string());
    // A program still running is killed and reaped.
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    int pid() const;
    // The exit status (128 + the signal for a killed program); -1 when it did
    // not end within the wait, after which it is killed.
    int waitExit(std::chrono::milliseconds wait = std::chrono::seconds(20));
    bool hasEnded() const;

    // Both complete once waitExit has returned.
    const std::string& standardOutput() const { return mOutput; }
    const std::string& standardError() const { return mError; }

private:
    void collect();

    std::shared_ptr<zqChildProcess> mChild;
    int mOutputFd;
    int mErrorFd;
    std::string mOutput;
    std::string mError;
    std::promise<int> mStatus;
    std::shared_future<int> mEnded;
    std::thread mThread;
};

} // namespace zqtest
