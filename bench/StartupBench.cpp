// Start-up latency of the real hub binary: how long the suite waits for the
// hub before it can use it.
//
// Each hub given is laid out as an installation in a temporary directory
// (Bench.app/Contents/MacOS/zqhub with the test stand-in fakeapp beside it as
// the main client application zqapp, Contents/Resources/application.ini, a
// crash reporter, and HOME and the XDG directories of a fresh user). One start makes the per-user
// files a first run makes; the measured starts follow, the hubs taking turns,
// so that a change in the machine's load shows in every row. Each start is
// timed from just before fork/exec to
//   - a hub.ini whose port accepts a connection, and
//   - the main client application's registration being answered (the
//     stand-in writes its record file then),
// both seen through inotify, not by polling. The hub is then asked to quit
// over its port and waited for; its log files are removed before the next
// start, so every start finds the same directory.
//
//   StartupBench [--hub PATH]... [--zqapp PATH] [--starts N]
//
// The default hub is the zqhub of the build tree this program lies in, and
// the default stand-in that tree's tests/fakeapp.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchSupport.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::vector<std::string> hubs;
    std::string zqapp;
    int starts = 20;
};

using bench::fail;
using bench::failPlainly;

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// A connection to 127.0.0.1:port, -1 when nothing accepts there.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        errno = 0;
        return -1;
    }
    return fd;
}

void writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("send");
        done += static_cast<size_t>(n);
    }
}

// Reads until the first line end; the hub answers a registration with one line.
std::string readLine(int fd)
{
    std::string line;
    char c;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            failPlainly("no answer from the hub within 10 s");
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0)
            fail("recv");
        if (n == 0)
            failPlainly("the hub closed the connection");
        if (c == '\n')
            return line;
        line += c;
    }
}

// One timed start: both figures in milliseconds.
struct Sample {
    double hubIni = 0;
    double registered = 0;
};

// The processes the given one started and has not reaped yet.
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    boost::system::error_code ignored;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ignored), end; it != end;
         it.increment(ignored)) {
        std::ifstream in((it->path() / "children").string());
        for (pid_t child; in >> child;)
            children.push_back(child);
    }
    return children;
}

// A started hub until it has been reaped. One still there when the
// measurement fails is killed together with the stand-in it started.
class LaunchedHub {
public:
    explicit LaunchedHub(pid_t pid) : mPid(pid) {}
    ~LaunchedHub()
    {
        if (mPid > 0)
            kill();
    }
    LaunchedHub(const LaunchedHub&) = delete;
    LaunchedHub& operator=(const LaunchedHub&) = delete;

    // True once it has ended; status is then its wait status.
    bool ended(int& status)
    {
        if (::waitpid(mPid, &status, WNOHANG) != mPid)
            return false;
        mPid = -1;
        return true;
    }

    // Stopped first, so that it reaps none of its children meanwhile: their
    // ids stay theirs until it is gone. One that ended on its own has handed
    // its children to the system already.
    void kill()
    {
        int status = 0;
        ::kill(mPid, SIGSTOP);
        if (::waitpid(mPid, &status, WUNTRACED) == mPid && WIFSTOPPED(status)) {
            for (pid_t child : childrenOf(mPid))
                ::kill(child, SIGKILL);
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, &status, 0);
        }
        mPid = -1;
    }

private:
    pid_t mPid;
};

class Installation {
public:
    Installation(const std::string& hub, const std::string& zqapp)
        : mHubSource(hub), mTemporary("zqstartup"), mRoot(mTemporary.path())
    {
        const fs::path contents = mRoot / "Bench.app" / "Contents";
        fs::create_directories(contents / "MacOS");
        fs::create_directories(contents / "Resources");
        mHub = contents / "MacOS" / "zqhub";
        fs::copy_file(hub, mHub);
        fs::copy_file(zqapp, contents / "MacOS" / "zqapp");
        std::ofstream(contents.string() + "/Resources/application.ini")
            << "[App]\nName=Bench\nVendor=Bench\nVersion=1.0\nProfile=Bench\n";
        // With a crash reporter in place the hub sets crash reporting up at
        // every start, as an installed suite does; it is only run on a crash.
        const fs::path reporter = contents / "Resources" / "xulrunner" / "crashreporter.app" / "Contents" / "MacOS";
        fs::create_directories(reporter);
        std::ofstream(reporter.string() + "/crashreporter") << "#!/bin/sh\nexit 0\n";
        fs::permissions(reporter / "crashreporter", fs::perms::owner_all);
        mDataDir = mRoot / "data" / "Bench";
        mRecords = mRoot / "records";
        fs::create_directories(mRecords);
    }

    const std::string& name() const { return mHubSource; }

    // The first start makes the per-user directory, the install id and the
    // default profile; it is not counted.
    void prepare() { start(); }

    Sample start()
    {
        clearBetweenStarts();
        const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (notify < 0)
            fail("inotify_init1");
        // Left open when the measurement fails: the program ends then.
        const Sample sample = measure(notify);
        ::close(notify);
        return sample;
    }

private:
    Sample measure(int notify)
    {
        // Made here, private as the hub makes it, for the first start: a
        // directory that does not exist cannot be watched.
        fs::create_directories(mDataDir.parent_path());
        ::mkdir(mDataDir.c_str(), 0700);
        if (::inotify_add_watch(notify, mDataDir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0 ||
            ::inotify_add_watch(notify, mRecords.c_str(), IN_CLOSE_WRITE | IN_CREATE) < 0)
            fail("inotify_add_watch");

        const Clock::time_point started = Clock::now();
        LaunchedHub hub(launch());
        Clock::time_point hubIniAt, registeredAt;
        bool hubIniSeen = false, registeredSeen = false;
        int connection = -1;
        const Clock::time_point deadline = started + std::chrono::seconds(20);
        while (!hubIniSeen || !registeredSeen) {
            if (Clock::now() > deadline)
                failPlainly("the hub of " + mHubSource + " did not get going within 20 s");
            int status = 0;
            if (hub.ended(status))
                failPlainly("the hub of " + mHubSource + " ended early, status " + std::to_string(status));
            pollfd p{notify, POLLIN, 0};
            ::poll(&p, 1, 100);
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(notify, buffer, sizeof buffer);
            for (ssize_t at = 0; n > 0 && at < n;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len ? event->name : "";
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (!hubIniSeen && name == "hub.ini") {
                    connection = acceptingConnection();
                    if (connection >= 0) {
                        hubIniAt = Clock::now();
                        hubIniSeen = true;
                    }
                }
                if (!registeredSeen && name.size() > 4 && name.compare(name.size() - 4, 4, ".got") == 0) {
                    registeredAt = Clock::now();
                    registeredSeen = true;
                }
            }
        }
        quit(connection);
        waitForEnd(hub);

        Sample sample;
        sample.hubIni = millisecondsBetween(started, hubIniAt);
        sample.registered = millisecondsBetween(started, registeredAt);
        return sample;
    }

    void clearBetweenStarts()
    {
        boost::system::error_code ignored;
        for (fs::directory_iterator it(mRecords, ignored), end; it != end; it.increment(ignored))
            fs::remove(it->path(), ignored);
        const fs::path logs = mDataDir / "logs";
        for (fs::directory_iterator it(logs, ignored), end; it != end; it.increment(ignored))
            fs::remove(it->path(), ignored);
        fs::remove(mDataDir / "hub.ini", ignored);
    }

    pid_t launch()
    {
        const std::string home = mRoot.string();
        const std::string data = (mRoot / "data").string();
        const std::string cache = (mRoot / "cache").string();
        const std::string records = mRecords.string();
        const pid_t pid = ::fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0) {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            ::setenv("FAKEAPP_MODE", "client", 1);
            ::setenv("FAKEAPP_RECORD_DIR", records.c_str(), 1);
            ::unsetenv("FAKEAPP_HUB_PORT");
            ::unsetenv("MOZ_CRASHREPORTER_DISABLE");
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(mHub.c_str(), mHub.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }

    // A connection to the port that hub.ini names, -1 while there is none.
    int acceptingConnection()
    {
        std::map<std::string, std::string> ini = bench::readIni(mDataDir / "hub.ini");
        if (ini["port"].empty() || ini["token"].empty())
            return -1;
        const int fd = connectTo(std::atoi(ini["port"].c_str()));
        if (fd >= 0)
            mToken = ini["token"];
        return fd;
    }

    // Registers on the connection and asks the hub to quit; the stand-in
    // leaves on the hub's quit, and the hub ends once it has gone.
    void quit(int fd)
    {
        writeAll(fd, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"clients.register\",\"target\":\"#zqhub\",\"params\":"
                     "{\"clientName\":\"bench\",\"clientInstance\":\"bench\",\"nonblocking\":true,\"token\":\"" +
                         mToken + "\"}}\n");
        const std::string answer = readLine(fd);
        if (answer.find("\"result\":true") == std::string::npos)
            failPlainly("registration refused: " + answer);
        writeAll(fd, "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"quit\",\"target\":\"#zqhub\",\"params\":{}}\n");
        ::close(fd);
    }

    void waitForEnd(LaunchedHub& hub)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (!hub.ended(status)) {
            if (Clock::now() > deadline) {
                hub.kill();
                failPlainly("the hub of " + mHubSource + " did not end within 10 s of its quit");
            }
            ::usleep(1000);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failPlainly("the hub of " + mHubSource + " ended with status " + std::to_string(status));
    }

    std::string mHubSource;
    bench::TemporaryDirectory mTemporary;
    fs::path mRoot;
    fs::path mHub;
    fs::path mDataDir;
    fs::path mRecords;
    std::string mToken;
};

Options parse(int argc, char** argv)
{
    Options options;
    const fs::path buildDir = bench::selfPath().parent_path().parent_path();
    options.zqapp = (buildDir / "tests" / "fakeapp").string();
    bench::readOptions(argc, argv, "StartupBench [--hub PATH]... [--zqapp PATH] [--starts N]",
                       [&options](const std::string& name, const std::string& value) {
                           if (name == "--hub")
                               options.hubs.push_back(value);
                           else if (name == "--zqapp")
                               options.zqapp = value;
                           else if (name == "--starts")
                               options.starts = std::max(1, std::stoi(value));
                           else
                               return false;
                           return true;
                       });
    if (options.hubs.empty())
        options.hubs.push_back((buildDir / "zqhub").string());
    return options;
}

double percentile(std::vector<double> values, bool worst)
{
    std::sort(values.begin(), values.end());
    return worst ? values.back() : values[values.size() / 2];
}

} // namespace

int run(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    for (const std::string& hub : options.hubs) {
        if (::access(hub.c_str(), X_OK) != 0)
            fail("no hub executable at " + hub + " (give --hub)");
    }
    if (::access(options.zqapp.c_str(), X_OK) != 0)
        fail("no stand-in at " + options.zqapp + " (give --zqapp)");
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::unique_ptr<Installation>> installations;
    for (const std::string& hub : options.hubs) {
        installations.emplace_back(new Installation(hub, options.zqapp));
        installations.back()->prepare();
    }

    const std::string loadBefore = loadAverage();
    std::vector<std::vector<Sample>> samples(installations.size());
    for (int round = 0; round < options.starts; ++round) {
        for (size_t i = 0; i < installations.size(); ++i)
            samples[i].push_back(installations[i]->start());
    }
    const std::string loadAfter = loadAverage();

    std::printf("start-up, %d starts of each hub taking turns; load average %s before, %s after\n", options.starts,
                loadBefore.c_str(), loadAfter.c_str());
    std::printf("hub.ini accepting (ms) | main client registered (ms) | hub\n");
    std::printf("  median      worst    |   median      worst          |\n");
    for (size_t i = 0; i < installations.size(); ++i) {
        std::vector<double> hubIni, registered;
        for (const Sample& s : samples[i]) {
            hubIni.push_back(s.hubIni);
            registered.push_back(s.registered);
        }
        std::printf("%8.2f %10.2f    | %8.2f %10.2f          | %s\n", percentile(hubIni, false), percentile(hubIni, true),
                    percentile(registered, false), percentile(registered, true), installations[i]->name().c_str());
    }
    return 0;
}

int main(int argc, char** argv)
{
    return bench::runReportingFailures([argc, argv] { return run(argc, argv); });
}
