/*
 * Tests the "crash" method over the hub's TCP interface. A hub without zqMethodCrash answers it as
 * an unknown method. With it, unknown types and types that are not integers get error answers and
 * the hub goes on serving, while types 1 to 4 end the process with a signal and type 5 blocks it.
 * A real crash would end the test process, so CrashingHub runs the hub in a forked child and talks
 * to it through two pipes. The child writes its port and token on the status pipe and then waits
 * on the release pipe; the parent sees the child's death as end of file on the status pipe.
 */
#include "methods/zqMethodCrash.h"

#include "support/HubHarness.h"
#include "support/MethodsTestHelpers.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

using namespace zqtest;
using std::chrono::milliseconds;

namespace {

// A hub that serves "crash", in a child process of its own so that the crash
// ends the child and the test can see how it died.
class CrashingHub {
public:
    CrashingHub()
    {
        int status[2];
        int release[2];
        // Status carries the announcement and later shows the child's death; release keeps the
        // child alive until the parent closes it.
        if (::pipe(status) != 0 || ::pipe(release) != 0)
            throw std::runtime_error("pipe");
        mPid = ::fork();
        if (mPid < 0)
            throw std::runtime_error("fork");
        // runChild never returns, so the code after it runs only in the parent.
        if (mPid == 0)
            runChild(status[1], release[0], {status[0], release[1]});
        ::close(status[1]);
        ::close(release[0]);
        mStatusFd = status[0];
        mReleaseFd = release[1];
        // Blocks until the child has announced its port and token, which connectAndRegister needs.
        readAnnouncement();
    }

    ~CrashingHub()
    {
        // A child still running is killed and reaped; mPid is -1 once waitEnded has already reaped
        // it.
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mStatusFd >= 0)
            ::close(mStatusFd);
        if (mReleaseFd >= 0)
            ::close(mReleaseFd);
    }

    std::uint16_t port() const { return mPort; }

    std::unique_ptr<LineClient> connectAndRegister()
    {
        std::unique_ptr<LineClient> client(new LineClient(mPort));
        // Registration uses the token from the announcement.
        const zqJson::Value answer = client->call(makeRequest(
            1, "clients.register", "#zqhub",
            zqJson::Object{{"clientName", "app"}, {"clientInstance", "crasher"}, {"token", mToken}}));
        EXPECT_TRUE(isResultTrue(answer)) << zqJson::write(answer);
        return client;
    }

    // True when the child ends within the wait; its status is then in *status.
    bool waitEnded(milliseconds wait, int* status)
    {
        pollfd fd{mStatusFd, POLLIN, 0};
        char byte;
        // The child holds the status pipe's write end until it dies.
        while (::poll(&fd, 1, static_cast<int>(wait.count())) > 0) {
            // A read of 0 means every write end is closed, so the child is gone; it is reaped and
            // its status kept.
            if (::read(mStatusFd, &byte, 1) <= 0) {
                ::waitpid(mPid, status, 0);
                mPid = -1;
                return true;
            }
        }
        return false;
    }

private:
    [[noreturn]] static void runChild(int statusFd, int releaseFd, std::initializer_list<int> parentEnds)
    {
        // The child closes its copies of the parent's ends; otherwise its own copy of release's
        // write end would keep its read below from ever reaching end of file.
        for (int fd : parentEnds)
            ::close(fd);
        // The default dispositions, as in a hub without a crash handler; the
        // sanitizers' handlers would turn the signals into reports.
        for (int signalNumber : {SIGSEGV, SIGFPE, SIGABRT, SIGBUS})
            ::signal(signalNumber, SIG_DFL);
        {
            HubHarness hub({zqMethodCrash::create()});
            const std::string announcement = std::to_string(hub.port()) + " " + hub.token() + "\n";
            // Exit code 3 marks a failed announcement.
            if (::write(statusFd, announcement.data(), announcement.size()) != static_cast<ssize_t>(announcement.size()))
                ::_exit(3);
            char byte;
            // Serves until the parent closes the release pipe or dies; a crash ends the child
            // earlier.
            while (::read(releaseFd, &byte, 1) > 0) {
            }
        }
        ::_exit(0);
    }

    void readAnnouncement()
    {
        std::string line;
        char byte;
        pollfd fd{mStatusFd, POLLIN, 0};
        while (line.find('\n') == std::string::npos) {
            // Each byte may take up to 10 seconds; a silent or closed pipe means the hub never
            // started.
            if (::poll(&fd, 1, 10000) <= 0 || ::read(mStatusFd, &byte, 1) != 1)
                throw std::runtime_error("the crashing hub did not start");
            line += byte;
        }
        std::istringstream in(line);
        unsigned port = 0;
        in >> port >> mToken;
        mPort = static_cast<std::uint16_t>(port);
    }

    pid_t mPid = -1;
    int mStatusFd = -1;
    int mReleaseFd = -1;
    std::uint16_t mPort = 0;
    std::string mToken;
};

zqJson::Value crashRequest(int id, const zqJson::Value& params)
{
    zqJson::Object request = makeRequest(id, "crash", "#zqhub").getObj();
    // With null params the member is removed entirely; otherwise the given value replaces it.
    if (params.isNull())
        request.erase("params");
    else
        request["params"] = params;
    return request;
}

} // namespace

TEST(CrashOverTcpTest, RunningHubDoesNotServeCrash)
{
    HubHarness hub;
    auto client = hub.connectAndRegister("app", "a");
    const zqJson::Value answer = client->call(crashRequest(4, zqJson::Object{{"crashType", 2}}));
    // -32601 is the JSON-RPC code for an unknown method.
    EXPECT_EQ(-32601, errorCodeOf(answer));
    EXPECT_EQ("zqHub::execute: unknown method: crash", errorMessageOf(answer));
}

TEST(CrashOverTcpTest, UnknownTypesAnswerUnsuccessfulAndTheHubGoesOn)
{
    struct Case {
        zqJson::Value params;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {zqJson::Object{{"crashType", 0}}, 10510, "zqhub crash unsuccessfull"},
        {zqJson::Object{{"crashType", 6}}, 10510, "zqhub crash unsuccessfull"},
        {zqJson::Object{{"crashType", -3}}, 10510, "zqhub crash unsuccessfull"},
        // 2^32 + 1 must not wrap onto type 1.
        {zqJson::Object{{"crashType", (static_cast<std::int64_t>(1) << 32) + 1}}, 10510, "zqhub crash unsuccessfull"},
        {zqJson::Object{{"crashType", "2"}}, -32600, "\"crashType\" property not an int"},
        {zqJson::Object{{"crashType", 2.0}}, -32600, "\"crashType\" property not an int"},
    };
    HubHarness hub({zqMethodCrash::create()});
    auto client = hub.connectAndRegister("app", "a");
    int id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(zqJson::write(c.params));
        const zqJson::Value answer = client->call(crashRequest(++id, c.params));
        EXPECT_EQ(c.code, errorCodeOf(answer));
        EXPECT_EQ(c.text, errorMessageOf(answer));
        // Each answer carries its own request's id, so the answers came one per request, in order.
        EXPECT_EQ(zqJson::Value(id), memberOf(answer, "id"));
    }
    // A later request still gets an array result and the loop has not ended, so none of the errors
    // stopped the hub.
    const zqJson::Value list = client->call(makeRequest(++id, "clients.instancesList", "#zqhub"));
    EXPECT_EQ(zqJson::array_type, memberOf(list, "result").type()) << zqJson::write(list);
    EXPECT_FALSE(hub.loopEnded());
}

TEST(CrashOverTcpTest, CrashTypesEndTheHubProcessWithTheirSignal)
{
    struct Case {
        zqJson::Value params;
        int signalNumber;
    };
    const Case cases[] = {
        {zqJson::Value(), SIGABRT},  // no params: type 1
        {zqJson::Array{zqJson::Value(2)}, SIGABRT},  // params that are no object: type 1
        {zqJson::Object{{"crashType", 1}}, SIGABRT},
        {zqJson::Object{{"crashType", 2}}, SIGSEGV},
        {zqJson::Object{{"crashType", 3}}, SIGFPE},
        {zqJson::Object{{"crashType", 4}}, SIGABRT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.isNull() ? std::string("no params") : zqJson::write(c.params));
        CrashingHub hub;
        auto client = hub.connectAndRegister();
        // Only sent: a crashed hub never answers.
        ASSERT_TRUE(client->sendJson(crashRequest(2, c.params)));
        int status = 0;
        ASSERT_TRUE(hub.waitEnded(milliseconds(20000), &status));
        // The child must have died by a signal, not by exiting.
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(c.signalNumber, WTERMSIG(status));
        // The connection closes as the process dies.
        EXPECT_TRUE(client->waitClosed());
    }
}

TEST(CrashOverTcpTest, HangTypeBlocksTheHubForGood)
{
    CrashingHub hub;
    auto client = hub.connectAndRegister();
    ASSERT_TRUE(client->sendJson(crashRequest(2, zqJson::Object{{"crashType", 5}})));
    // This request is queued behind the hang.
    ASSERT_TRUE(client->sendJson(makeRequest(3, "clients.instancesList", "#zqhub")));

    // No answer within 1.5 seconds and the child still alive: the hang blocks the loop without
    // ending the process.
    EXPECT_TRUE(client->staysSilent(milliseconds(1500)));
    int status = 0;
    EXPECT_FALSE(hub.waitEnded(milliseconds(100), &status));
}
