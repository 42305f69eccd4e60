/*
 * Test helpers for crash reporting. CrashInstallation builds an installation, points
 * FAKEAPP_RECORD_DIR at a directory of its own, and copies the fake app in as the crash reporter
 * of the XUL runtime. onlyReport and reporterRun check what a crash left in the reports directory
 * and in the records. runCrashApp starts the crashapp helper, waits for its ready line, optionally
 * signals it, and gathers its status, duration and standard error within one 60-second deadline.
 */
#include "CrashInstallation.h"

#include "env/zqChildProcess.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <regex>

namespace fs = boost::filesystem;

namespace zqtest {

CrashInstallation::CrashInstallation() : CrashInstallation(EnvInstallation::Options()) {}

CrashInstallation::CrashInstallation(const EnvInstallation::Options& options)
    : mInstallation(options), mRecordEnv("FAKEAPP_RECORD_DIR", mRecords.path().string()),
      mEnabled("MOZ_CRASHREPORTER_DISABLE")
{
    const fs::path macOs = reporter().parent_path();
    fs::create_directories(macOs);
    // copy_file without an overwrite option fails when the reporter already exists. fs::canonical
    // in reporter() throws unless the framework's Current link resolves.
    fs::copy_file(fakeAppPath(), reporter());
    fs::permissions(reporter(), fs::perms(0755));
}

// The runtime directory is where the framework's Current link leads.
fs::path CrashInstallation::reporter() const
{
    const fs::path runtime = fs::canonical(mInstallation.bundle() / "Contents" / "Frameworks" / "XUL.framework"
                                           / "Versions" / "Current");
    return runtime / "crashreporter.app" / "Contents" / "MacOS" / "crashreporter";
}

CrashInstallation::Report CrashInstallation::onlyReport() const
{
    Report report;
    // A missing directory gives an empty list, so the expectations below fail instead of the
    // listing throwing.
    const std::vector<std::string> names = fs::is_directory(crashReportsDir()) ? namesIn(crashReportsDir())
                                                                                : std::vector<std::string>();
    const std::regex dump("([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\\.dmp");
    std::smatch match;
    for (const std::string& name : names) {
        if (std::regex_match(name, match, dump))
            report.id = match[1];
    }
    EXPECT_FALSE(report.id.empty()) << "no minidump in " << crashReportsDir();
    // The list must equal exactly the dump and its .extra, in that order. With several dumps the
    // last match is kept and this check fails.
    EXPECT_EQ(names, (std::vector<std::string>{report.id + ".dmp", report.id + ".extra"}));
    report.dump = crashReportsDir() / (report.id + ".dmp");
    report.extra = crashReportsDir() / (report.id + ".extra");
    return report;
}

// Other stand-ins of the installation (zqapp) may record into the same place.
FakeAppRecord CrashInstallation::reporterRun() const
{
    std::vector<FakeAppRecord> runs;
    // The records are rescanned from scratch on each poll, since the reporter's record can appear
    // after the crash. Only .rec files whose first argument is the reporter's path count.
    const auto reporterRuns = [&] {
        runs.clear();
        for (const fs::path& file : filesIn(recordDir())) {
            if (file.extension() != ".rec")
                continue;
            FakeAppRecord record = readFakeAppRecord(file);
            if (!record.arguments.empty() && record.arguments.front() == reporter().string())
                runs.push_back(std::move(record));
        }
        return !runs.empty();
    };
    EXPECT_TRUE(waitUntil(reporterRuns)) << "the reporter did not run";
    EXPECT_EQ(runs.size(), 1u) << "reporter runs";
    return runs.empty() ? FakeAppRecord() : runs.front();
}

namespace {

bool waitReadable(int fd, std::chrono::steady_clock::time_point until)
{
    for (;;) {
        // The time left is recomputed each round, so a poll cut short by EINTR retries without
        // extending the deadline. A poll that times out returns 0, and the next round finds no
        // time left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// Reads the child's standard output up to its "ready" line.
bool awaitReady(int fd, std::chrono::steady_clock::time_point until)
{
    std::string seen;
    // The whole text read so far is searched, so a "ready\n" split over two reads is still found.
    // End of file before it (read gives 0) counts as not ready.
    while (seen.find("ready\n") == std::string::npos) {
        char buffer[256];
        if (!waitReadable(fd, until))
            return false;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

} // namespace

CrashRun runCrashApp(const CrashInstallation& install, const std::vector<std::pair<std::string, std::string>>& env,
                     int sendSignal)
{
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    scoped.push_back(std::make_unique<ScopedEnv>("CRASHAPP_EXECUTABLE", install.installation().executable().string()));
    for (const auto& entry : env)
        scoped.push_back(std::make_unique<ScopedEnv>(entry.first, entry.second));

    const std::string program = (testBinaryDir() / "crashapp").string();
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(60);
    auto child = zqChildProcess::launch(program, {program});
    CrashRun run;
    run.pid = child->getPid();
    const int output = child->takeOutputDescriptor();
    const int error = child->takeErrorDescriptor();
    const bool ready = awaitReady(output, until);
    EXPECT_TRUE(ready) << "crashapp did not get ready";
    // A sendSignal of 0 sends nothing and lets the child end by itself. Without the ready line, no
    // signal is sent.
    if (ready && sendSignal != 0)
        ::kill(run.pid, sendSignal);

    // This uses what is left of the shared deadline. If the deadline has already passed,
    // waitForEnd returns false at once and the child is killed.
    run.ended = waitForEnd(run.pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now()));
    if (!run.ended)
        child->kill();
    run.status = child->wait();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The reporter may hold the pipe still: take what is there, not up to its end.
    char buffer[4096];
    // Each round waits at most 100 ms, so reading stops after a quiet spell, at end of file or on
    // an error.
    while (waitReadable(error, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
        const ssize_t got = ::read(error, buffer, sizeof buffer);
        if (got <= 0)
            break;
        run.errorOutput.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(error);
    ::close(output);
    return run;
}

// The process descriptor turns readable when the child ends.
bool waitForEnd(int pid, std::chrono::milliseconds deadline)
{
    // pidfd_open fails for a process that no longer exists, and that failure counts as not ended
    // here.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0)
        return false;
    const bool ended = waitReadable(pidFd, std::chrono::steady_clock::now() + deadline);
    ::close(pidFd);
    return ended;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    // Splits on '\n' without a trailing empty line: "a\nb" and "a\nb\n" both give {"a","b"}, ""
    // gives none, and "\n\n" gives two empty lines.
    while (begin < text.size()) {
        const std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

} // namespace zqtest
