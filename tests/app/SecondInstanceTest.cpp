// A second start of the program while another process holds the lock: what
// it sends to the hub named in hub.ini and the exit status that tells how far
// it got. The test holds the lock and publishes hub.ini itself, for a real
// hub on a thread of the test or for a scripted line server.

#include "app/HubBundle.h"
#include "env/zqXulProperties.h"
#include "hub/zqHub.h"
#include "hub/zqProtocol.h"
#include "methods/zqMethodQuit.h"
#include "support/HubHarness.h"
#include "support/LineClient.h"
#include "support/ProcessFixture.h"
#include "support/ScriptedLineServer.h"
#include "support/TestSupport.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace zqtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

namespace {

// Holds ".zq.lock" the way a running hub does.
class LockHolder {
public:
    // Takes an exclusive, non-blocking flock on the lock file, so a program started later finds
    // the lock held and acts as a second instance. If the lock is already taken, the EXPECT fails
    // at once instead of waiting.
    explicit LockHolder(const fs::path& lockFile)
    {
        // open with O_CREAT does not create missing parent directories, so the directory is made
        // first.
        fs::create_directories(lockFile.parent_path());
        // O_CLOEXEC keeps the descriptor out of the programs the test starts. A flock belongs to
        // the open file, so an inherited copy would keep the lock held for as long as such a
        // program lives.
        mFd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(mFd, LOCK_EX | LOCK_NB), 0);
    }
    // Closing the only descriptor releases the flock.
    ~LockHolder() { ::close(mFd); }

private:
    int mFd;
};

// A port of 127.0.0.1 where nothing listens.
int deadPort()
{
    // Binding port 0 lets the system pick a free port, but the acceptor never listens. When the
    // function returns, the acceptor is destroyed and the port closed, so a connection to it is
    // refused, which the dead-port test checks for.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

// Maps each received JSON line to its "method" member, or to "(answer)" when it has none, so a
// test can compare the order of requests with ElementsAre.
std::vector<std::string> methodsOf(const std::vector<std::string>& lines)
{
    std::vector<std::string> methods;
    for (const std::string& line : lines)
        methods.push_back(zqtest::memberOf(zqJson::read(line), "method").isNull()
                              ? std::string("(answer)")
                              : zqtest::memberOf(zqJson::read(line), "method").getStr());
    return methods;
}

class SecondInstanceTest : public ::testing::Test {
protected:
    // init runs in the constructor body, after every member, the lock holder included, has been
    // built.
    SecondInstanceTest() { mBundle.init(); }

    std::unique_ptr<ProgramRun> startSecond(const std::vector<std::string>& arguments = {})
    {
        return mBundle.start(arguments);
    }

    // The real hub with the methods a second instance uses.
    std::unique_ptr<HubHarness> startHub()
    {
        // The hub is given only the quit method; bring-to-front and link requests reach the "zq"
        // client the test registers, where takeRequest reads them.
        std::unique_ptr<HubHarness> hub(new HubHarness({zqMethodQuit::create()}));
        // Writes hub.ini with this hub's port and token, where the started program reads them.
        EXPECT_TRUE(hub->publishHubIni());
        return hub;
    }

    // Takes the request the hub forwards to the "zq" client.
    zqJson::Value takeRequest(LineClient& zq, const std::string& method)
    {
        // The next message on the client's connection must be the request for the named method; on
        // a mismatch the whole message is printed.
        const zqJson::Value request = zq.readJson();
        EXPECT_EQ(memberOf(request, "method"), zqJson::Value(method)) << zqJson::write(request);
        return request;
    }

    void answer(LineClient& zq, const zqJson::Value& request, const zqJson::Value& result)
    {
        // A JSON-RPC 2.0 response that echoes the request's id, so the hub can route the result
        // back to the second instance that sent the request.
        zqJson::Object response;
        response["jsonrpc"] = std::string("2.0");
        response["id"] = memberOf(request, "id");
        response["result"] = result;
        zq.sendJson(response);
    }

    std::vector<std::string> logMessagesWith(const std::string& text) const
    {
        // Returns the lines of the program's log that contain the text; the tests count these
        // lines.
        return mBundle.logLinesWith(text);
    }

    // Placed in the environment that the started programs inherit.
    ScopedEnv mNoCrashReporter{"MOZ_CRASHREPORTER_DISABLE", "1"};
    HubBundle mBundle;
    // Declared after mBundle, so it is built from the bundle's lock path once the bundle exists,
    // and destroyed before the bundle.
    LockHolder mLock{mBundle.lockFile()};
};

// The result object a client gives for bring-to-front, carrying kActivateHWND set to 0.
zqJson::Value activated()
{
    zqJson::Object result;
    result[kActivateHWND] = 0;
    return result;
}

} // namespace

TEST_F(SecondInstanceTest, NoHubIniEndsWith1WithoutConnecting)
{
    auto second = startSecond();
    EXPECT_EQ(second->waitExit(), 1);
    EXPECT_THAT(logMessagesWith("cannot read hub.ini file"), SizeIs(1));
    EXPECT_THAT(logMessagesWith("processRequest: port = "), SizeIs(0));
    EXPECT_FALSE(fs::exists(mBundle.hubIni()));
}

// Three "another trial" lines mean four attempts in all: the first and three retries. The fourth
// failure logs a single ERROR line naming the refusal, and the program exits 9.
TEST_F(SecondInstanceTest, DeadPortIsTriedFourTimesThenEndsWith9)
{
    ASSERT_TRUE(zqXulProperties::saveOrReplaceHubIni(deadPort(), "token123"));
    auto second = startSecond();
    EXPECT_EQ(second->waitExit(), 9);
    EXPECT_THAT(logMessagesWith("onError: connecting error, another trial in 500ms"), SizeIs(3));
    const auto failed = logMessagesWith("zqHubCommunicationListener::onError: error");
    ASSERT_THAT(failed, SizeIs(1));
    EXPECT_THAT(failed[0], HasSubstr("ERROR"));
    EXPECT_THAT(failed[0], HasSubstr("refused"));
}

// A hub that was killed leaves a hub.ini naming its dead port; the hub that
// starts next replaces it while this start is still retrying.
TEST_F(SecondInstanceTest, HubIniIsReadAgainBeforeEveryReconnectionSoTheNewHubIsReached_MadeSound)
{
    ASSERT_TRUE(zqXulProperties::saveOrReplaceHubIni(deadPort(), "staletok"));
    auto second = startSecond();
    // Waiting for the first retry line proves the stale hub.ini has already been read. The new hub
    // is published only after that, so reaching it depends on the file being read again.
    ASSERT_TRUE(waitUntil([&] { return !logMessagesWith("another trial in 500ms").empty(); }));

    auto hub = startHub();
    auto zq = hub->connectAndRegister("zq", "main");
    answer(*zq, takeRequest(*zq, kMethodBringToFront), activated());

    EXPECT_EQ(second->waitExit(), 0);
    // The new port is logged by readHubIniAgain exactly once, so the following attempt succeeds.
    EXPECT_THAT(logMessagesWith("readHubIniAgain: port = " + std::to_string(hub->port())), SizeIs(1));
}

// With --quit there is no retry: one refused connection ends the program with 11.
TEST_F(SecondInstanceTest, DeadPortWithQuitIsTriedOnceAndEndsWith11)
{
    ASSERT_TRUE(zqXulProperties::saveOrReplaceHubIni(deadPort(), "token123"));
    auto second = startSecond({"--quit"});
    EXPECT_EQ(second->waitExit(), 11);
    EXPECT_THAT(logMessagesWith("another trial"), SizeIs(0));
}

TEST_F(SecondInstanceTest, QuitReachesTheHubAndEndsWith5)
{
    auto hub = startHub();
    auto zq = hub->connectAndRegister("zq", "main");
    auto second = startSecond({"--quit"});

    // The hub forwards quit to the zq client. The program exits 5 without any answer being sent,
    // and the hub itself starts shutting down.
    takeRequest(*zq, kMethodQuit);
    EXPECT_EQ(second->waitExit(), 5);
    // onLoop runs the check on the hub's loop thread, where the hub's state is read.
    EXPECT_TRUE(hub->onLoop([&hub] { return hub->hub()->isShuttingDown(); }));
}

TEST_F(SecondInstanceTest, WrongTokenWithQuitIsRefusedOnceAndEndsWith7)
{
    auto hub = startHub();
    // Rewrites hub.ini with the real port but a token the hub never issued. The registration is
    // refused once, the program connects only once, and it exits 7.
    ASSERT_TRUE(zqXulProperties::saveOrReplaceHubIni(hub->port(), "wrongtok"));
    auto second = startSecond({"--quit"});
    EXPECT_EQ(second->waitExit(), 7);
    EXPECT_THAT(logMessagesWith("onRegisterResponse: error "), SizeIs(1));
    EXPECT_THAT(logMessagesWith("onConnectingDone"), SizeIs(1));
}

TEST_F(SecondInstanceTest, WithoutAZqClientBringToFrontFailsOnEveryConnectionThenEndsWith9)
{
    auto hub = startHub();
    auto second = startSecond();
    // With no zq client registered, every bring-to-front fails at the hub.
    EXPECT_EQ(second->waitExit(), 9);
    // Four tries on the first connection, then one on each of three more.
    EXPECT_THAT(logMessagesWith("onMethodResponse: send error, another trial in 100ms"), SizeIs(3));
    EXPECT_THAT(logMessagesWith("onConnectingDone: register instance"), SizeIs(4));
    const auto failed = logMessagesWith("zqHubCommunicationListener::onError: error");
    ASSERT_THAT(failed, SizeIs(1));
    // Takes the last five characters: the single ERROR line must end with the word "error".
    EXPECT_EQ(failed[0].substr(failed[0].size() - 5), "error");
}

TEST_F(SecondInstanceTest, BringToFrontAnsweredEndsWith0)
{
    auto hub = startHub();
    auto zq = hub->connectAndRegister("zq", "main");
    auto second = startSecond();

    answer(*zq, takeRequest(*zq, kMethodBringToFront), activated());
    EXPECT_EQ(second->waitExit(), 0);
    // An answer shaped like activated() produces no ERROR line at all.
    EXPECT_THAT(logMessagesWith("ERROR"), SizeIs(0));
}

TEST_F(SecondInstanceTest, BringToFrontAnsweredWithTrueEndsWith0AndOneErrorLine)
{
    auto hub = startHub();
    auto zq = hub->connectAndRegister("zq", "main");
    auto second = startSecond();

    // A bare true in place of the result object still ends with 0, but onMethodResponse logs
    // exactly one ERROR about it.
    answer(*zq, takeRequest(*zq, kMethodBringToFront), true);
    EXPECT_EQ(second->waitExit(), 0);
    const auto errors = logMessagesWith("ERROR");
    ASSERT_THAT(errors, SizeIs(1));
    EXPECT_THAT(errors[0], HasSubstr("zqHubCommunicationListener::onMethodResponse: "));
}

TEST_F(SecondInstanceTest, LinkAnsweredAfterTheUnregistrationEndsWith11)
{
    auto hub = startHub();
    auto zq = hub->connectAndRegister("zq", "main");
    auto second = startSecond({"--zqlink", "zq://chat/42"});

    answer(*zq, takeRequest(*zq, kMethodBringToFront), activated());
    const zqJson::Value link = takeRequest(*zq, kMethodClientOnExternalLinkClicked);
    // The link request carries the URL under kZQLink in its params.
    EXPECT_EQ(memberOf(memberOf(link, "params"), kZQLink), zqJson::Value("zq://chat/42"));
    // The link is answered only after the program has exited 11, so the answer arrives after its
    // unregistration.
    EXPECT_EQ(second->waitExit(), 11);
    answer(*zq, link, true);
}

// Scripted hubs: answers in an order or a timing a real hub does not give.
class SecondInstanceScriptedTest : public SecondInstanceTest {
protected:
    // mWork keeps mIo.run from returning while nothing is queued. mServer is built on mIo, in
    // declaration order, before hub.ini names its port.
    SecondInstanceScriptedTest() : mWork(mIo.get_executor()), mServer(mIo)
    {
        // The base constructor has already run init and taken the lock, so this hub.ini sends the
        // program to the scripted server with token123.
        EXPECT_TRUE(zqXulProperties::saveOrReplaceHubIni(mServer.port(), "token123"));
    }
    ~SecondInstanceScriptedTest() override
    {
        // Releasing the guard and stopping mIo lets run return so the thread can be joined; the
        // thread exists only once script has been called.
        mWork.reset();
        mIo.stop();
        if (mThread.joinable())
            mThread.join();
    }

    // Answers every request with an id with result true, except those of the
    // methods left unanswered; link answers go before the unregistration's.
    void script(const std::vector<std::string>& unanswered)
    {
        // The handler runs on the mIo thread started below, and it is the only code that touches
        // mHeldLink.
        mServer.setOnLine([this, unanswered](const std::string& line) {
            const zqJson::Value request = zqJson::read(line);
            const zqJson::Value id = memberOf(request, "id");
            const std::string method = memberOf(request, "method").getStr();
            // Notifications have no id and get no answer, nor do the methods listed as unanswered.
            if (id.isNull() || std::find(unanswered.begin(), unanswered.end(), method) != unanswered.end())
                return;
            const std::string response = "{\"id\":" + zqJson::write(id) + ",\"jsonrpc\":\"2.0\",\"result\":true}";
            // A held link answer is sent just before the unregistration's answer, so the program
            // sees its link answered before its unregistration completes.
            if (method == kMethodClientsUnregister && !mHeldLink.empty())
                mServer.sendLine(mHeldLink);
            // The link answer is not sent when its request arrives but kept until the
            // unregistration request comes.
            if (method == kMethodClientOnExternalLinkClicked)
                mHeldLink = response;
            else
                mServer.sendLine(response);
        });
        // The thread starts only after the handler is set, so no line is handled without it.
        mThread = std::thread([this] { mIo.run(); });
    }

    // Every line the server has received, in order.
    std::vector<std::string> received() { return mServer.lines(); }

    boost::asio::io_context mIo;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mWork;
    ScriptedLineServer mServer;
    std::string mHeldLink;
    std::thread mThread;
};

// The program registers, asks for bring-to-front, sends the link and unregisters, in that order,
// and ends with 0.
TEST_F(SecondInstanceScriptedTest, LinkAnsweredBeforeTheUnregistrationEndsWith0)
{
    script({});
    auto second = startSecond({"--zqlink", "zq://x"});
    EXPECT_EQ(second->waitExit(), 0);
    EXPECT_THAT(methodsOf(received()), ElementsAre(kMethodClientsRegister, kMethodBringToFront,
                                                   kMethodClientOnExternalLinkClicked, kMethodClientsUnregister));
}

// An empty --zqlink sends no link request; the program goes straight from bring-to-front to
// unregistration.
TEST_F(SecondInstanceScriptedTest, EmptyLinkCountsAsNoLink)
{
    script({});
    auto second = startSecond({"--zqlink", ""});
    EXPECT_EQ(second->waitExit(), 0);
    EXPECT_THAT(methodsOf(received()), ElementsAre(kMethodClientsRegister, kMethodBringToFront,
                                                   kMethodClientsUnregister));
}

// Bring-to-front is never answered, so the program ends itself after about 30 s with 5. The 60 s
// wait leaves a margin, and 29 s allows for timing slack in the lower bound.
TEST_F(SecondInstanceScriptedTest, RequestNeverAnsweredEndsAtTheOverallLimit_MadeSound)
{
    script({kMethodBringToFront});
    const auto started = std::chrono::steady_clock::now();
    auto second = startSecond();
    EXPECT_EQ(second->waitExit(std::chrono::seconds(60)), 5);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(29));
    EXPECT_THAT(logMessagesWith("no end of the exchange within 30 s"), SizeIs(1));
}
