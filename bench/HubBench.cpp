// Forwarding throughput of the hub against a raw line relay.
//
// Client A sends requests with a 13-byte string as params to "#B", B answers
// each one. The same two clients run once through the real hub binary (laid
// out in a temporary bundle, file logging on at its default level, as the
// program runs) and once through a relay of our own that copies bytes from
// one connection to the other without looking at them: the physical limit of
// loopback TCP on this machine. Rounds interleave the two so that a change in
// the machine's load shows in both.
//
//   HubBench [--hub PATH] [--rounds N] [--seconds S] [--inflight N]
//            [--router-cpu C] [--client-cpu C] [--idle N]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchSupport.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A JSON string used as both the request params and the answer's result.
const char kParams[] = "\"hello, world!\""; // 13 bytes of text

// A negative cpu means no pinning; idle 0 selects the throughput run rather than the memory one.
struct Options {
    std::string hub;
    int rounds = 3;
    double seconds = 2.0;
    int inflight = 100;
    int routerCpu = -1;
    int clientCpu = -1;
    int idle = 0;
};

using bench::fail;
using bench::failPlainly;

// False when the system refused; a negative cpu leaves the thread as it is.
bool pinTo(int cpu)
{
    if (cpu < 0)
        return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // Pid 0 means the calling thread, so each thread pins itself.
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Nanoseconds a thread has run, from the scheduler's own account.
std::uint64_t threadRunTime(pid_t pid, pid_t tid)
{
    // The first field of schedstat is the time spent on a cpu, in ns. An unreadable file leaves 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    std::uint64_t ns = 0;
    in >> ns;
    return ns;
}

void setNoDelay(int fd)
{
    // TCP_NODELAY sends each short line at once; otherwise Nagle's algorithm would hold it and
    // dominate the one-at-a-time latencies.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connectTo(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("connect");
    setNoDelay(fd);
    return fd;
}

// One end of a client: what is waiting to go out and what has come in.
struct Connection {
    int fd = -1;
    std::string out;
    std::string in;

    // Sends as much of out as the socket takes without blocking. EAGAIN leaves the rest for the
    // next POLLOUT, and a partial send erases only what went.
    void flush()
    {
        while (!out.empty()) {
            const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    return;
                fail("send");
            }
            out.erase(0, static_cast<size_t>(n));
        }
    }

    // Reads what is there; false when the peer closed.
    bool receive()
    {
        char buffer[65536];
        // Nonblocking: EAGAIN means nothing has arrived yet and counts as still open; only 0 means
        // the peer closed.
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return true;
            fail("recv");
        }
        in.append(buffer, static_cast<size_t>(n));
        return true;
    }

    // Blocks until one whole line is there.
    std::string readLine(double seconds = 20)
    {
        // After the deadline, 20 s by default, without a whole line the run fails rather than
        // hanging.
        const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        for (;;) {
            const size_t end = in.find('\n');
            if (end != std::string::npos) {
                std::string line = in.substr(0, end);
                in.erase(0, end + 1);
                return line;
            }
            if (Clock::now() > deadline)
                failPlainly("no answer within the deadline");
            pollfd p{fd, POLLIN, 0};
            // Waits at most 100 ms each turn, so the deadline is checked at least that often.
            poll(&p, 1, 100);
            if (p.revents && !receive())
                failPlainly("the peer closed the connection");
        }
    }

    // Blocking write: flushes, then polls up to 100 ms for room, until everything has gone.
    void writeAll(const std::string& text)
    {
        out += text;
        while (!out.empty()) {
            flush();
            if (!out.empty()) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
    }
};

// The integer after the first "id": of a line (the forwarded texts hold one).
long long idOf(const std::string& line, size_t begin, size_t end)
{
    // Searches only [begin, end), so it reads one line of a buffer that holds several; 5 is the
    // length of "id": with its quotes. A line ending "id":42} gives 42, and a line without the key
    // gives -1.
    static const char kId[] = "\"id\":";
    const char* found = std::search(line.data() + begin, line.data() + end, kId, kId + 5);
    if (found == line.data() + end)
        return -1;
    return std::strtoll(found + 5, nullptr, 10);
}

// Round trips per second, the median and 99th-percentile latency in microseconds, and the router's
// cpu time in microseconds per round trip.
struct Result {
    double perSecond = 0;
    double p50 = 0;
    double p99 = 0;
    double routerMicros = 0;
};

// A and B exchange requests and answers for `seconds`, `inflight` at a time.
// The router's run time is read before and after through `routerTime`.
template <class RouterTime>
Result exchange(Connection& a, Connection& b, int inflight, double seconds, RouterTime routerTime)
{
    // Request id to send time: the latency clock and the count of requests in flight.
    std::unordered_map<long long, Clock::time_point> pending;
    std::vector<double> latencies;
    // Room for about a million latencies, so the vector rarely reallocates while timing.
    latencies.reserve(1 << 20);
    long long nextId = 1;
    const std::string head = "{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":";
    const std::string tail = ",\"target\":\"#B\",\"id\":";

    // Tops A's queue up to inflight requests, each with the next id, then sends what the socket
    // takes.
    auto sendRequests = [&] {
        while (static_cast<int>(pending.size()) < inflight) {
            const long long id = nextId++;
            a.out += head;
            a.out += kParams;
            a.out += tail;
            a.out += std::to_string(id);
            a.out += "}\n";
            pending.emplace(id, Clock::now());
        }
        a.flush();
    };
    // B answers every whole line with the same id and kParams as its result; a partial last line
    // stays in b.in for the next read.
    auto answerRequests = [&] {
        size_t begin = 0;
        for (size_t end; (end = b.in.find('\n', begin)) != std::string::npos; begin = end + 1) {
            b.out += "{\"jsonrpc\":\"2.0\",\"id\":";
            b.out += std::to_string(idOf(b.in, begin, end));
            b.out += ",\"result\":";
            b.out += kParams;
            b.out += "}\n";
        }
        b.in.erase(0, begin);
        b.flush();
    };
    long long done = 0;
    bool measuring = true;
    // Matches each answer to its request by id, and fails on an id that was never sent. After the
    // window closes, answers are still removed but are no longer counted or timed.
    auto takeAnswers = [&] {
        size_t begin = 0;
        const Clock::time_point now = Clock::now();
        for (size_t end; (end = a.in.find('\n', begin)) != std::string::npos; begin = end + 1) {
            auto it = pending.find(idOf(a.in, begin, end));
            if (it == pending.end())
                failPlainly("an answer to no request: " + a.in.substr(begin, end - begin));
            if (measuring) {
                latencies.push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
                ++done;
            }
            pending.erase(it);
        }
        a.in.erase(0, begin);
    };

    const std::uint64_t cpuBefore = routerTime();
    const Clock::time_point start = Clock::now();
    const Clock::time_point stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    sendRequests();
    // Once the window closes, no new requests go out, but the loop drains those in flight, so the
    // next exchange on the same connections starts with none pending.
    while (measuring || !pending.empty()) {
        pollfd fds[2] = {{a.fd, static_cast<short>(POLLIN | (a.out.empty() ? 0 : POLLOUT)), 0},
                         {b.fd, static_cast<short>(POLLIN | (b.out.empty() ? 0 : POLLOUT)), 0}};
        // Returns 0 only when neither connection had any event for 1000 ms.
        if (poll(fds, 2, 1000) == 0)
            failPlainly("the exchange stalled for a second");
        if (fds[1].revents & POLLIN) {
            if (!b.receive())
                failPlainly("B's connection closed");
            answerRequests();
        }
        if (fds[1].revents & POLLOUT)
            b.flush();
        if (fds[0].revents & POLLIN) {
            if (!a.receive())
                failPlainly("A's connection closed");
            takeAnswers();
        }
        if (measuring && Clock::now() >= stop)
            measuring = false;
        if (measuring)
            sendRequests();
        else
            a.flush();
    }
    // Throughput uses the planned window, not the time including the drain.
    const double elapsed = std::chrono::duration<double>(stop - start).count();
    const std::uint64_t cpuAfter = routerTime();

    Result result;
    result.perSecond = done / elapsed;
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // The upper median and the 99th percentile by index: with 1000 latencies these are entries
        // 500 and 990. The min keeps the index in range for small counts.
        result.p50 = latencies[latencies.size() / 2];
        result.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    // Nanoseconds over the whole exchange, the drain included, divided by 1000 and by the counted
    // round trips.
    result.routerMicros = done ? (cpuAfter - cpuBefore) / 1000.0 / done : 0;
    return result;
}

// ---- the real hub, laid out as an installation in a temporary directory ----

void copyFile(const boost::filesystem::path& from, const std::string& to)
{
    boost::system::error_code error;
    boost::filesystem::copy_file(from, to, boost::filesystem::copy_options::overwrite_existing, error);
    if (error)
        failPlainly("can't copy " + from.string() + " to " + to + ": " + error.message());
}

// A hub run from a temporary installation; killing the hub and removing the directory happen on
// destruction.
class HubProcess {
public:
    // mRoot reads mTemporary's path, which works because mTemporary is declared first and so is
    // built first.
    HubProcess(const std::string& binary, int cpu) : mTemporary("zqbench"), mRoot(mTemporary.path().string())
    {
        // A destructor does not run for a constructor that throws, so a failed start kills any hub
        // it forked here before passing the error on.
        try {
            start(binary, cpu);
        } catch (...) {
            stop();
            throw;
        }
    }

    ~HubProcess() { stop(); }

    std::uint16_t port() const { return mPort; }
    const std::string& token() const { return mToken; }
    // A process's main thread has the process's own id, so this is the run time of the hub's main
    // thread.
    std::uint64_t routerTime() const { return threadRunTime(mPid, mPid); }

    // Resident memory of the hub in KiB, from /proc.
    long residentKiB() const
    {
        std::ifstream in("/proc/" + std::to_string(mPid) + "/status");
        for (std::string line; std::getline(in, line);) {
            // "VmRSS:   5120 kB" gives 5120, since stol skips the blanks and stops at " kB".
            // Returns 0 when there is no such line.
            if (line.compare(0, 6, "VmRSS:") == 0)
                return std::stol(line.substr(6));
        }
        return 0;
    }

private:
    // Lays the installation out, starts the hub and waits for its hub.ini.
    void start(const std::string& binary, int cpu)
    {
        // The bundle layout the hub runs from: binaries in MacOS, application.ini in Resources.
        const std::string contents = mRoot + "/Bench.app/Contents";
        boost::filesystem::create_directories(contents + "/MacOS");
        boost::filesystem::create_directories(contents + "/Resources");
        copyFile(binary, contents + "/MacOS/zqhub");
        // The hub starts the main client application first; this program,
        // copied in as zqapp, idles until the hub is gone.
        copyFile(bench::selfPath(), contents + "/MacOS/zqapp");
        std::ofstream(contents + "/Resources/application.ini")
            << "[App]\nName=Bench\nVendor=Bench\nVersion=1.0\nProfile=Bench\n";
        // Where start polls for hub.ini, under the data directory that the child's XDG_DATA_HOME
        // points to.
        mDataDir = mRoot + "/data/Bench";

        mPid = fork();
        if (mPid < 0)
            fail("fork");
        // In the child: pinning before exec hands the cpu on to the hub. HOME and the XDG
        // directories point into the temporary root, so the hub writes only there.
        if (mPid == 0) {
            if (!pinTo(cpu)) {
                perror("sched_setaffinity");
                _exit(127);
            }
            setenv("HOME", mRoot.c_str(), 1);
            setenv("XDG_DATA_HOME", (mRoot + "/data").c_str(), 1);
            setenv("XDG_CACHE_HOME", (mRoot + "/cache").c_str(), 1);
            setenv("MOZ_CRASHREPORTER_DISABLE", "1", 1);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            const std::string hub = contents + "/MacOS/zqhub";
            // _exit on a failed exec skips destructors, so the child's copy of mTemporary does not
            // delete the directory the parent still uses.
            execl(hub.c_str(), hub.c_str(), "--noflash", static_cast<char*>(nullptr));
            _exit(127);
        }
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::map<std::string, std::string> ini = bench::readIni(mDataDir + "/hub.ini");
            // Both values must be present before either is used; the loop polls every 20 ms for up
            // to 20 s.
            if (!ini["port"].empty() && !ini["token"].empty()) {
                mPort = static_cast<std::uint16_t>(std::stoi(ini["port"]));
                mToken = ini["token"];
                break;
            }
            // WNOHANG reaps a hub that has already died; resetting mPid keeps stop from killing or
            // waiting on that reaped pid.
            if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
                mPid = -1;
                failPlainly("the hub ended before it published hub.ini");
            }
            if (Clock::now() > deadline)
                failPlainly("the hub did not publish hub.ini within 20 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The stand-in leaves once the hub, its parent, is gone.
    void stop()
    {
        // SIGKILL, then a waitpid that reaps it; mPid of -1 makes a second call do nothing.
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
            mPid = -1;
        }
    }

    bench::TemporaryDirectory mTemporary;
    std::string mRoot;
    std::string mDataDir;
    pid_t mPid = -1;
    std::uint16_t mPort = 0;
    std::string mToken;
};

// Registers with id 1, using name as both client name and instance, so the requests sent to "#B"
// reach the client registered as "B".
void registerAs(Connection& c, const std::string& name, const std::string& token)
{
    c.writeAll("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"clients.register\",\"target\":\"#zqhub\",\"params\":"
               "{\"clientName\":\"" + name + "\",\"clientInstance\":\"" + name + "\",\"token\":\"" + token + "\"}}\n");
    const std::string answer = c.readLine();
    if (answer.find("\"result\":true") == std::string::npos)
        failPlainly("registration of " + name + " refused: " + answer);
}

// ---- the relay: bytes from one connection go to the other, unparsed ----

class Relay {
public:
    // A loopback listener on a port the system picks, served by one thread on the router's cpu, so
    // the relay and the hub compete for the same core.
    explicit Relay(int cpu)
    {
        mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(mListener, 4) != 0 ||
            getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail("relay listen");
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this, cpu] {
            // Nothing may escape the thread; the hub was pinned to the same
            // cpu already, so this is not expected to fail.
            if (!pinTo(cpu))
                perror("relay: sched_setaffinity");
            // Atomic because routerTime reads it from the main thread while this thread sets it.
            mTid = static_cast<pid_t>(gettid());
            run();
        });
    }

    ~Relay()
    {
        // Stops the loop within one 100 ms poll; shutdown also ends an accept that is still
        // waiting.
        mStop = true;
        // Wakes a thread still waiting for its two connections, as when the
        // run failed before it made them.
        shutdown(mListener, SHUT_RDWR);
        mThread.join();
        close(mListener);
    }

    std::uint16_t port() const { return mPort; }
    std::uint64_t routerTime() const { return threadRunTime(getpid(), mTid.load()); }

private:
    // Accepts exactly two connections. Bytes read from ends[i] collect in pending[i] and go to
    // ends[1 - i]; ends[i] waits for POLLOUT only while pending[1 - i] has bytes for it.
    void run()
    {
        int ends[2];
        for (int& end : ends) {
            end = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            setNoDelay(end);
        }
        std::string pending[2];
        char buffer[65536];
        while (!mStop) {
            pollfd fds[2];
            for (int i = 0; i < 2; ++i)
                fds[i] = {ends[i], static_cast<short>(POLLIN | (pending[1 - i].empty() ? 0 : POLLOUT)), 0};
            // The 100 ms timeout lets the loop notice mStop.
            if (poll(fds, 2, 100) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents & (POLLIN | POLLHUP)) {
                    const ssize_t n = recv(ends[i], buffer, sizeof buffer, MSG_DONTWAIT);
                    // A close or error on either end stops the relay.
                    if (n <= 0) {
                        mStop = true;
                        break;
                    }
                    pending[i].append(buffer, static_cast<size_t>(n));
                }
                if (!pending[i].empty()) {
                    // A partial send erases only the bytes that went; the rest waits for the next
                    // turn.
                    const ssize_t n = send(ends[1 - i], pending[i].data(), pending[i].size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0)
                        pending[i].erase(0, static_cast<size_t>(n));
                }
            }
        }
        close(ends[0]);
        close(ends[1]);
    }

    int mListener = -1;
    std::uint16_t mPort = 0;
    std::atomic<pid_t> mTid{0};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

Options parse(int argc, char** argv)
{
    Options options;
    // By default the hub sits one directory above this program's own: build/bench/HubBench looks
    // for build/zqhub.
    options.hub = (bench::selfPath().parent_path().parent_path() / "zqhub").string();
    bench::readOptions(argc, argv,
                       "HubBench [--hub PATH] [--rounds N] [--seconds S] [--inflight N] [--router-cpu C] "
                       "[--client-cpu C] [--idle N]",
                       [&options](const std::string& name, const std::string& value) {
                           if (name == "--hub")
                               options.hub = value;
                           else if (name == "--rounds")
                               options.rounds = std::stoi(value);
                           else if (name == "--seconds")
                               options.seconds = std::stod(value);
                           else if (name == "--inflight")
                               options.inflight = std::stoi(value);
                           else if (name == "--router-cpu")
                               options.routerCpu = std::stoi(value);
                           else if (name == "--client-cpu")
                               options.clientCpu = std::stoi(value);
                           else if (name == "--idle")
                               options.idle = std::stoi(value);
                           else
                               return false;
                           return true;
                       });
    return options;
}

// Run as the installation's zqapp: stay until the hub that started us is gone.
int idleAsClientApplication()
{
    // Once the hub dies, this process is reparented, getppid changes, and the loop ends.
    const pid_t parent = getppid();
    while (getppid() == parent)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
}

struct Row {
    std::vector<Result> results;
};

// The median of one figure over the rounds.
double median(const Row& row, double Result::*field)
{
    std::vector<double> values;
    for (const Result& r : row.results)
        values.push_back(r.*field);
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void printRow(const char* name, const Row& one, const Row& many)
{
    std::printf("%-8s | %9.0f %8.1f %8.1f %8.2f | %9.0f %8.1f %8.1f %8.2f\n", name, median(one, &Result::perSecond),
                median(one, &Result::p50), median(one, &Result::p99), median(one, &Result::routerMicros),
                median(many, &Result::perSecond), median(many, &Result::p50), median(many, &Result::p99),
                median(many, &Result::routerMicros));
}

} // namespace

int run(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    // Checked early so a wrong path fails here, before any installation is laid out.
    if (access(options.hub.c_str(), X_OK) != 0)
        fail("no hub executable at " + options.hub + " (give --hub)");
    // Ignored so a write to a closed socket returns an error instead of ending the program.
    signal(SIGPIPE, SIG_IGN);

    HubProcess hub(options.hub, options.routerCpu);
    // Memory mode: registers idle clients, reports the growth of the resident size per connection,
    // and skips the throughput run.
    if (options.idle > 0) {
        // Memory a registered connection holds while it is idle.
        const long before = hub.residentKiB();
        std::vector<Connection> idle(static_cast<size_t>(options.idle));
        for (size_t i = 0; i < idle.size(); ++i) {
            idle[i].fd = connectTo(hub.port());
            registerAs(idle[i], "idle" + std::to_string(i), hub.token());
        }
        const long after = hub.residentKiB();
        // The growth in KiB divided by the count: 5120 KiB more for 100 connections prints 51.2
        // each.
        std::printf("%d idle registered connections: %.1f KiB each\n", options.idle,
                    static_cast<double>(after - before) / options.idle);
        for (Connection& c : idle)
            close(c.fd);
        return 0;
    }
    Relay relay(options.routerCpu);
    if (!pinTo(options.clientCpu))
        fail("sched_setaffinity");

    // Only the hub connections register; the relay forwards bytes unparsed, so the registration
    // lines would arrive at the other client.
    Connection hubA, hubB, relayA, relayB;
    hubA.fd = connectTo(hub.port());
    hubB.fd = connectTo(hub.port());
    registerAs(hubA, "A", hub.token());
    registerAs(hubB, "B", hub.token());
    relayA.fd = connectTo(relay.port());
    relayB.fd = connectTo(relay.port());

    Row hubOne, hubMany, relayOne, relayMany;
    auto hubTime = [&] { return hub.routerTime(); };
    auto relayTime = [&] { return relay.routerTime(); };
    std::printf("round  what      in flight   round trips/s   p50 us   p99 us   router us/rt\n");
    // Each round runs the hub and relay one after the other, first one at a time and then inflight
    // at once, so a change in load falls on both.
    for (int round = 1; round <= options.rounds; ++round) {
        struct Step {
            const char* name;
            Connection& a;
            Connection& b;
            int inflight;
            Row& row;
            bool hub;
        } steps[] = {{"hub", hubA, hubB, 1, hubOne, true},
                     {"relay", relayA, relayB, 1, relayOne, false},
                     {"hub", hubA, hubB, options.inflight, hubMany, true},
                     {"relay", relayA, relayB, options.inflight, relayMany, false}};
        for (Step& step : steps) {
            const Result r = step.hub ? exchange(step.a, step.b, step.inflight, options.seconds, hubTime)
                                      : exchange(step.a, step.b, step.inflight, options.seconds, relayTime);
            step.row.results.push_back(r);
            std::printf("%5d  %-8s %10d %15.0f %8.1f %8.1f %14.2f\n", round, step.name, step.inflight, r.perSecond, r.p50,
                        r.p99, r.routerMicros);
            std::fflush(stdout);
        }
    }

    std::printf("\nmedian of %d rounds   | one at a time                          | %d in flight\n", options.rounds,
                options.inflight);
    std::printf("         |      rt/s   p50 us   p99 us  rtr us  |      rt/s   p50 us   p99 us  rtr us\n");
    printRow("hub", hubOne, hubMany);
    printRow("relay", relayOne, relayMany);
    auto ratio = [](const Row& a, const Row& b) {
        // max(1.0, ...) keeps a relay with no round trips from dividing by zero.
        return median(a, &Result::perSecond) / std::max(1.0, median(b, &Result::perSecond));
    };
    std::printf("hub/relay  one at a time %.2f, %d in flight %.2f\n", ratio(hubOne, relayOne), options.inflight,
                ratio(hubMany, relayMany));
    return 0;
}

int main(int argc, char** argv)
{
    const std::string self = argv[0];
    // The hub starts the copy named zqapp in the installation as its client application; that copy
    // only idles.
    if (self.size() >= 5 && self.compare(self.size() - 5, 5, "zqapp") == 0)
        return idleAsClientApplication();
    return bench::runReportingFailures([argc, argv] { return run(argc, argv); });
}
