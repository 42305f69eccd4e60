// The line transport against a scripted line server on loopback; the test's
// thread runs the one loop that both use.

#include "hub/zqProtocol.h"
#include "hubclient/HubClientTestSupport.h"
#include "hubclient/zqAsioTransport.h"
#include "support/ScriptedLineServer.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace zqtest;
using boost::system::error_code;

namespace {

class RecordingTransport final : public zqAsioTransport {
public:
    explicit RecordingTransport(boost::asio::io_context& loop) : zqAsioTransport(loop) {}

    // Exposes the protected connection flag. The tests show that it can stay set after a read has
    // failed, so it says whether a connect succeeded, not whether the socket still works.
    bool connectedFlag() const { return isConnected(); }

    // Each received line in order of arrival, without its "\n". A "\r" before the "\n" is kept.
    std::vector<std::string> lines;
    // One entry per close report. Tests compare the whole vector, so a second report for the same
    // connection shows up as a failure.
    std::vector<error_code> closed;
    // Counts onConnected calls, not the current state. A reconnect from the connected state brings
    // it to 2.
    int connected = 0;
    // Optional hook that runs inside the receive callback. Tests use it to act from within the
    // transport's own handler, for example to connect again.
    std::function<void(const std::string&)> onLine;
    std::function<void()> onClosed;

protected:
    // The line is recorded before the hook runs, so a hook that checks `lines` already sees the
    // line that triggered it.
    void processReceivedMessage(const std::string& line) override
    {
        lines.push_back(line);
        if (onLine)
            onLine(line);
    }
    // The error is stored before the hook runs. The hook may call connect from inside the report,
    // as the burst test's second instance does.
    void onConnectionClosed(const error_code& error) override
    {
        closed.push_back(error);
        if (onClosed)
            onClosed();
    }
    void onConnected() override { ++connected; }
};

// A port on 127.0.0.1 where nothing listens: bound once, then released.
std::uint16_t closedPort()
{
    // The address is zero-initialised, so its port is 0 and the system picks a free port at bind.
    // getsockname then reads that port back, and closing the socket leaves nothing listening on
    // it, so a connect to it is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is kept in network byte order inside sockaddr_in, so it is converted before being
    // returned.
    return ntohs(address.sin_port);
}

// A listener that never accepts, so nothing ever reads what is written to
// it. While its backlog has room the system completes a connection to it;
// once the backlog is filled, further connection requests get no answer at
// all.
class NeverAcceptingListener {
public:
    // Listens with a backlog of 0 and never calls accept. Connections complete only inside the
    // system's queue, and nothing reads their data.
    NeverAcceptingListener()
    {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(mFd, 0);
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
        // Stored after getsockname, so port() reports the port the system assigned, not the 0 that
        // was bound.
        mAddress = address;
    }
    ~NeverAcceptingListener()
    {
        // The filler sockets are closed here and not earlier, because while they are open they
        // keep the backlog occupied.
        for (int filler : mFillers)
            ::close(filler);
        ::close(mFd);
    }

    std::uint16_t port() const { return ntohs(mAddress.sin_port); }

    // Fills until one connection request stays unanswered; false when the
    // system answers them all the same.
    bool fillBacklog()
    {
        // At most 16 attempts. Each filler starts a non-blocking connect and is polled for
        // writability for 300 ms. A timeout (poll returns 0) means the request got no answer, so
        // the backlog is full. If all 16 are answered, the method gives up and returns false.
        for (int attempt = 0; attempt < 16; ++attempt) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<const sockaddr*>(&mAddress), sizeof mAddress);
            mFillers.push_back(filler);
            pollfd entry{filler, POLLOUT, 0};
            if (::poll(&entry, 1, 300) == 0)
                return true;
        }
        return false;
    }

private:
    int mFd;
    sockaddr_in mAddress{};
    std::vector<int> mFillers;
};

// The server and the transport share one io_context. Nothing runs by itself: each runUntil or
// runReady call drives the loop from the test thread.
class AsioTransportTest : public ::testing::Test {
protected:
    void connectToServer()
    {
        // The server's connection count is taken before connecting. On a reconnect the wait then
        // needs a newly accepted connection, and an earlier one does not count.
        const int before = mServer.connections();
        // Second argument is the connect timeout in milliseconds; the 300 and 1 used elsewhere
        // make the timer fire early.
        mTransport->connect(mServer.port(), 5000);
        ASSERT_TRUE(runUntil(mLoop, [&] { return mTransport->connected > 0 && mServer.connections() > before; }));
        // The cancelled connect timer's completion as well.
        runReady(mLoop);
    }

    // Waits for a total across all connections. The server's lines pile up across reconnects, as
    // the broken-state test shows by expecting both texts.
    bool serverReceived(std::size_t count)
    {
        return runUntil(mLoop, [&] { return mServer.lines().size() >= count; });
    }

    // Declared first, so it is constructed before and destroyed after the server and the
    // transport, which both hold a reference to it.
    boost::asio::io_context mLoop;
    ScriptedLineServer mServer{mLoop};
    std::shared_ptr<RecordingTransport> mTransport = std::make_shared<RecordingTransport>(mLoop);
};

using Lines = std::vector<std::string>;

} // namespace

TEST_F(AsioTransportTest, TwoSendsGoOutInOrderEachWithItsLineEnd)
{
    connectToServer();
    // The receiving server splits on "\n". Getting back exactly these two lines shows that each
    // send adds one line end and that the 200000-byte text is not interleaved with the first.
    mTransport->send("{\"first\":1}");
    mTransport->send(std::string(200000, 'x'));
    ASSERT_TRUE(serverReceived(2));
    EXPECT_EQ(mServer.lines(), (Lines{"{\"first\":1}", std::string(200000, 'x')}));
}

TEST_F(AsioTransportTest, ReceivedBytesAreHandedOverLineByLine)
{
    connectToServer();
    // Two lines in one segment, then an empty line and one ending in "\r\n".
    mServer.sendRaw("one\ntwo\n\nthree\r\n");
    ASSERT_TRUE(runUntil(mLoop, [&] { return mTransport->lines.size() == 4; }));
    EXPECT_EQ(mTransport->lines, (Lines{"one", "two", "", "three\r"}));

    // A partial line waits for its "\n".
    mServer.sendRaw("par");
    // With a 300 ms limit, a false result here means no line was handed over while the "\n" was
    // missing.
    EXPECT_FALSE(runUntil(mLoop, [&] { return mTransport->lines.size() > 4; }, std::chrono::milliseconds(300)));
    mServer.sendRaw("tial\n");
    ASSERT_TRUE(runUntil(mLoop, [&] { return mTransport->lines.size() == 5; }));
    EXPECT_EQ(mTransport->lines.back(), "partial");
    // Neither the partial line nor the empty line ended the connection.
    EXPECT_TRUE(mTransport->closed.empty());
}

TEST_F(AsioTransportTest, ConnectWhileConnectingIsIgnoredAndThePendingConnectGoesOn)
{
    StderrCapture capture;
    mTransport->connect(mServer.port(), 5000);
    // The second call comes while the first connect is still pending.
    mTransport->connect(mServer.port(), 5000);
    ASSERT_TRUE(runUntil(mLoop, [&] { return mTransport->connected == 1 && mServer.connections() == 1; }));
    // Runs the handlers still ready, such as the cancelled timer's completion, so the later checks
    // see the final state.
    runReady(mLoop);
    EXPECT_EQ(mServer.connections(), 1);
    EXPECT_TRUE(mTransport->closed.empty());
    // lines() shows the object address as "X". The raw address appears only in text(), as the
    // logging test checks.
    const Lines lines = capture.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[hubClient.zqAsioTran error] obj: X: Already connecting, request ignored"),
              1);
}

TEST_F(AsioTransportTest, ARefusedConnectIsReportedAndItsTimerCancelled)
{
    StderrCapture capture;
    auto transport = std::make_shared<RecordingTransport>(mLoop);
    // Every attempt on the closed port is refused right away, long before the 5000 ms timer.
    transport->connect(closedPort(), 5000);
    ASSERT_TRUE(runUntil(mLoop, [&] { return !transport->closed.empty(); }));
    // Lets the cancelled timer's completion log its line before the lines are counted.
    runReady(mLoop);
    EXPECT_EQ(transport->closed, (std::vector<error_code>{boost::asio::error::connection_refused}));
    EXPECT_EQ(transport->connected, 0);
    EXPECT_FALSE(transport->connectedFlag());
    const Lines lines = capture.lines();
    // Six lines in all. Per the logging test, the first two are the constructor line and "connect
    // starts". The cancelled timer writes the last line only after connectDone ends.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "[hubClient.zqAsioTran debug] obj: X: connectDone starts");
    EXPECT_EQ(lines[3], "[hubClient.zqAsioTran error] obj: X: ConnectDone returns with error: " +
                            error_code(boost::asio::error::connection_refused).message() + " value " +
                            std::to_string(ECONNREFUSED));
    EXPECT_EQ(lines[4], "[hubClient.zqAsioTran debug] obj: X: connectDone ends");
    EXPECT_EQ(lines[5], "[hubClient.zqAsioTran info ] obj: X: onConnectTimeout: timeout canceled!");
}

TEST_F(AsioTransportTest, AConnectNobodyAnswersEndsWhenItsTimerExpires)
{
    NeverAcceptingListener listener;
    // Some systems answer connection requests even when the backlog is full. On those, no connect
    // stays pending, and the test cannot run.
    if (!listener.fillBacklog())
        GTEST_SKIP() << "this system answers connection requests beyond a full backlog";
    StderrCapture capture;
    auto transport = std::make_shared<RecordingTransport>(mLoop);
    const auto start = std::chrono::steady_clock::now();
    // With the backlog full, the connect gets no answer, so only the 300 ms timer can end it.
    transport->connect(listener.port(), 300);
    ASSERT_TRUE(runUntil(mLoop, [&] { return !transport->closed.empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // The timer cancels the pending connect, so the close report carries operation_aborted rather
    // than a timeout error. No "timeout canceled" line appears, because the timer fired instead of
    // being cancelled.
    EXPECT_EQ(transport->closed, (std::vector<error_code>{boost::asio::error::operation_aborted}));
    EXPECT_EQ(transport->connected, 0);
    EXPECT_EQ(capture.lines(), (Lines{
        "[hubClient.zqAsioTran debug] obj: X: zqAsioTransport constructor",
        "[hubClient.zqAsioTran debug] obj: X: connect starts with port = " + std::to_string(listener.port()),
        "[hubClient.zqAsioTran info ] obj: X: Connect timeout!",
        "[hubClient.zqAsioTran debug] obj: X: connectDone starts",
        "[hubClient.zqAsioTran error] obj: X: ConnectDone returns with error: " +
            error_code(boost::asio::error::operation_aborted).message() + " value " + std::to_string(ECANCELED),
        "[hubClient.zqAsioTran debug] obj: X: connectDone ends",
    }));
}

TEST_F(AsioTransportTest, ATimerThatFiresAsItsConnectCompletesLeavesTheConnectionUp_MadeSounder)
{
    // Both the connect and its 1 ms timer are complete before the loop runs,
    // so their completions run back to back.
    const auto start = std::chrono::steady_clock::now();
    // A 1 ms timeout, so the timer has expired by the time the loop first runs.
    mTransport->connect(mServer.port(), 1);
    // The server sees the connection waiting before the loop has run even once, so the connect is
    // already complete at the system level.
    ASSERT_TRUE(mServer.connectionWaiting(std::chrono::milliseconds(20000)));
    // Busy-waits 5 ms, well past the 1 ms timer, so both completions are ready together.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(5))
        std::this_thread::yield();
    ASSERT_TRUE(runUntil(mLoop, [&] { return mTransport->connected == 1 && mServer.connections() == 1; }));
    runReady(mLoop);
    EXPECT_TRUE(mTransport->closed.empty());
    // Even with the timer firing, the connection stays up, the flag stays set, and a send still
    // gets through.
    EXPECT_TRUE(mTransport->connectedFlag());
    mTransport->send("still up");
    ASSERT_TRUE(serverReceived(1));
    EXPECT_EQ(mServer.lines(), (Lines{"still up"}));
}

TEST_F(AsioTransportTest, DisconnectEndsThePendingReadAsAcleanEnd)
{
    connectToServer();
    StderrCapture capture;
    mTransport->disconnect();
    ASSERT_TRUE(runUntil(mLoop, [&] { return !mTransport->closed.empty(); }));
    // A default error_code is the clean end: the read cancelled by disconnect is reported without
    // an error.
    EXPECT_EQ(mTransport->closed, (std::vector<error_code>{error_code()}));
    EXPECT_FALSE(mTransport->connectedFlag());
    EXPECT_EQ(capture.lines(), (Lines{
        "[hubClient.zqAsioTran info ] obj: X: Shutting down socket",
        "[hubClient.zqAsioTran info ] obj: X: Disconnecting socket",
    }));
    // The server sees the transport close the connection from its side.
    EXPECT_TRUE(runUntil(mLoop, [&] { return mServer.closedByPeer() == 1; }));
}

TEST_F(AsioTransportTest, DisconnectBeforeAnyConnectOnlyLogsTheFailedShutdown)
{
    StderrCapture capture;
    // The socket was never opened, so the shutdown fails with bad_descriptor. That exception is
    // caught and logged, and no close report follows.
    mTransport->disconnect();
    runReady(mLoop);
    EXPECT_TRUE(mTransport->closed.empty());
    EXPECT_EQ(capture.lines(), (Lines{
        "[hubClient.zqAsioTran info ] obj: X: Shutting down socket",
        "[hubClient.zqAsioTran error] obj: X: Caught exceptionshutdown: " +
            error_code(boost::asio::error::bad_descriptor).message(),
    }));
}

TEST_F(AsioTransportTest, ThePeerClosingIsReportedAsEndOfFileAndTheFlagStaysSet)
{
    connectToServer();
    StderrCapture capture;
    mServer.closeConnection();
    ASSERT_TRUE(runUntil(mLoop, [&] { return !mTransport->closed.empty(); }));
    // The peer closing shows up as eof on the pending read. The flag stays set: the connection is
    // broken, not disconnected.
    EXPECT_EQ(mTransport->closed, (std::vector<error_code>{boost::asio::error::eof}));
    EXPECT_TRUE(mTransport->connectedFlag());
    EXPECT_EQ(capture.lines(), (Lines{"[hubClient.zqAsioTran error] obj: X: readDone: error!"}));
}

TEST_F(AsioTransportTest, InTheBrokenStateTextsStillGoOutAndANewConnectWorks)
{
    connectToServer();
    // The server stops sending but still reads: the read side breaks, the
    // write side works.
    mServer.shutdownWrite();
    ASSERT_TRUE(runUntil(mLoop, [&] { return !mTransport->closed.empty(); }));
    // Sending in the broken state still works on the old socket.
    mTransport->send("while broken");
    ASSERT_TRUE(serverReceived(1));

    // connectToServer waits for a second accepted connection, because it compared against the
    // count taken before.
    connectToServer();
    mTransport->send("after reconnect");
    ASSERT_TRUE(serverReceived(2));
    EXPECT_EQ(mServer.lines(), (Lines{"while broken", "after reconnect"}));
    EXPECT_EQ(mServer.connections(), 2);
}

TEST_F(AsioTransportTest, ATextSentWithoutConnectionWaitsForTheNextConnect)
{
    // Without a socket the write fails with bad_descriptor and that is reported. The text is not
    // dropped, though: it stays queued.
    mTransport->send("queued early");
    ASSERT_TRUE(runUntil(mLoop, [&] { return !mTransport->closed.empty(); }));
    EXPECT_EQ(mTransport->closed, (std::vector<error_code>{boost::asio::error::bad_descriptor}));

    // Queued behind the first one. After the connect, both go out in the order they were sent.
    mTransport->send("queued behind");
    connectToServer();
    ASSERT_TRUE(serverReceived(2));
    EXPECT_EQ(mServer.lines(), (Lines{"queued early", "queued behind"}));
}

TEST_F(AsioTransportTest, ATextQueuedWhileReconnectingGoesOutOnce_MadeSounder)
{
    connectToServer();
    // A connect from the connected state: the flag stays set, so a client
    // may queue a text while the new socket is still connecting.
    mTransport->connect(mServer.port(), 5000);
    mTransport->send("exactly once");
    ASSERT_TRUE(runUntil(mLoop, [&] { return mTransport->connected == 2 && mServer.connections() == 2; }));
    ASSERT_TRUE(serverReceived(1));
    mTransport->send("after it");
    ASSERT_TRUE(runUntil(mLoop, [&] {
        const Lines lines = mServer.lines();
        return !lines.empty() && lines.back() == "after it";
    }));
    // The queued text reaches the server once, not once per socket, and the next text follows it.
    EXPECT_EQ(mServer.lines(), (Lines{"exactly once", "after it"}));
}

TEST_F(AsioTransportTest, APartialLineOfTheLastConnectionIsNotJoinedToTheNext_MadeSounder)
{
    connectToServer();
    mServer.sendRaw("{\"cut\":");
    // Let the partial line arrive in the read buffer.
    EXPECT_FALSE(runUntil(mLoop, [] { return false; }, std::chrono::milliseconds(200)));
    mTransport->disconnect();
    ASSERT_TRUE(runUntil(mLoop, [&] { return !mTransport->closed.empty(); }));

    connectToServer();
    mServer.sendRaw("{\"whole\":1}\n");
    ASSERT_TRUE(runUntil(mLoop, [&] { return !mTransport->lines.empty(); }));
    // The leftover "{\"cut\":" is gone. The buffer was emptied, so the first line on the new
    // connection is whole and on its own.
    EXPECT_EQ(mTransport->lines, (Lines{"{\"whole\":1}"}));
}

TEST_F(AsioTransportTest, AConnectWhileHandlingALineLeavesOneReadOnTheNewConnection_MadeSounder)
{
    connectToServer();
    // Connects again from inside the line callback, while the read handler of the old connection
    // is still running.
    mTransport->onLine = [this](const std::string& line) {
        if (line == "reconnect")
            mTransport->connect(mServer.port(), 5000);
    };
    mServer.sendLine("reconnect");
    ASSERT_TRUE(runUntil(mLoop, [&] { return mTransport->connected == 2 && mServer.connections() == 2; }));
    // Each line is awaited before the next is sent. A duplicate or reordered line would break the
    // exact comparison below.
    for (const std::string line : {"a", "b", "c", "d"}) {
        mServer.sendLine(line);
        ASSERT_TRUE(runUntil(mLoop, [&] { return mTransport->lines.back() == line; }));
    }
    runReady(mLoop);
    EXPECT_EQ(mTransport->lines, (Lines{"reconnect", "a", "b", "c", "d"}));
    // The connect made from inside the handler leaves no close report.
    EXPECT_TRUE(mTransport->closed.empty());
}

TEST_F(AsioTransportTest, TheLogLinesOfAConnectionAreWrittenInTheLibrarysForm)
{
    StderrCapture capture;
    auto transport = std::make_shared<RecordingTransport>(mLoop);
    transport->connect(mServer.port(), 5000);
    ASSERT_TRUE(runUntil(mLoop, [&] { return transport->connected == 1; }));
    transport->send("out");
    ASSERT_TRUE(serverReceived(1));
    mServer.sendLine("in");
    ASSERT_TRUE(runUntil(mLoop, [&] { return transport->lines.size() == 1; }));
    transport->disconnect();
    ASSERT_TRUE(runUntil(mLoop, [&] { return transport->closed.size() == 1; }));

    // Only sending writes a line ("dispatchSend"). Receiving "in" adds nothing, and a connect that
    // succeeds still logs the cancelled timer after connectDone ends.
    EXPECT_EQ(capture.lines(), (Lines{
        "[hubClient.zqAsioTran debug] obj: X: zqAsioTransport constructor",
        "[hubClient.zqAsioTran debug] obj: X: connect starts with port = " + std::to_string(mServer.port()),
        "[hubClient.zqAsioTran debug] obj: X: connectDone starts",
        "[hubClient.zqAsioTran debug] obj: X: connectDone ends",
        "[hubClient.zqAsioTran info ] obj: X: onConnectTimeout: timeout canceled!",
        "[hubClient.zqAsioTran debug] obj: X: dispatchSend",
        "[hubClient.zqAsioTran info ] obj: X: Shutting down socket",
        "[hubClient.zqAsioTran info ] obj: X: Disconnecting socket",
    }));
    // The address is the object's own, as the standard stream writes a pointer.
    std::ostringstream address;
    // Cast to the base class, so the pointer printed is the one the base class's own logging would
    // write.
    address << static_cast<const void*>(static_cast<zqAsioTransport*>(transport.get()));
    const std::string start = "[hubClient.zqAsioTran debug] obj: " + address.str() + ": ";
    // Checked on text(), since lines() has already replaced the address with "X".
    EXPECT_EQ(capture.text().substr(0, start.size()), start);
}

TEST_F(AsioTransportTest, ALineOfTheLongestLengthTheProtocolAllowsIsHandedOver)
{
    connectToServer();
    // Exactly kMaxLineLength bytes plus its "\n". The data is sent from a background thread, so
    // the test thread stays free to run the loop and drain it.
    mServer.sendRawInBackground(std::string(kMaxLineLength, 'x') + "\n");
    ASSERT_TRUE(runUntil(mLoop, [&] { return !mTransport->lines.empty() || !mTransport->closed.empty(); }));
    ASSERT_EQ(mTransport->lines.size(), 1u);
    EXPECT_EQ(mTransport->lines[0].size(), kMaxLineLength);
    EXPECT_TRUE(mTransport->closed.empty());
}

TEST_F(AsioTransportTest, APeerThatSendsBeyondTheLongestLineWithoutALineEndIsDisconnected_MadeSafer)
{
    connectToServer();
    StderrCapture capture;
    // More than the line limit and whatever the system buffers on both
    // sides: the peer cannot get it all out before the connection ends.
    const std::size_t flood = 4 * kMaxLineLength;
    mServer.sendRawInBackground(std::string(flood, 'x'));
    ASSERT_TRUE(runUntil(mLoop, [&] { return !mTransport->closed.empty(); }));
    // message_size marks a line that went over the limit. The bytes read so far are not handed
    // over as a line.
    EXPECT_EQ(mTransport->closed, (std::vector<error_code>{boost::asio::error::message_size}));
    EXPECT_TRUE(mTransport->lines.empty());
    EXPECT_TRUE(mTransport->connectedFlag()) << "broken, as after a failed read";
    EXPECT_EQ(capture.lines(), (Lines{"[hubClient.zqAsioTran error] obj: X: readDone: line longer than " +
                                      std::to_string(kMaxLineLength) + " bytes, disconnecting"}));

    ASSERT_TRUE(runUntil(mLoop, [&] { return mServer.backgroundSendEnded() && mServer.closedByPeer() == 1; }));
    // The peer got fewer than flood bytes out, so the transport stopped reading and closed before
    // the flood ended.
    EXPECT_LT(mServer.backgroundBytesSent(), flood);
    // The close it caused is not reported a second time.
    EXPECT_EQ(mTransport->closed.size(), 1u);

    // The next connection starts with an empty buffer.
    connectToServer();
    mServer.sendLine("after");
    ASSERT_TRUE(runUntil(mLoop, [&] { return !mTransport->lines.empty(); }));
    EXPECT_EQ(mTransport->lines, (Lines{"after"}));
}

TEST_F(AsioTransportTest, ATextBeyondTheSendQueueBoundIsDroppedAndEndsTheConnectionOnce_MadeSafer)
{
    NeverAcceptingListener peer;
    // The connect completes in the listener's backlog, but nothing ever reads, so written bytes
    // pile up first in the system buffers and then in the send queue.
    mTransport->connect(peer.port(), 5000);
    ASSERT_TRUE(runUntil(mLoop, [&] { return mTransport->connected == 1; }));
    runReady(mLoop);
    StderrCapture capture;
    // Each text takes 1 MiB once its "\n" is added.
    const std::string text(1024 * 1024 - 1, 'q');
    // How many whole texts fit in the queue. For example, an 8 MiB bound would give 8.
    const std::size_t bound = kMaxWriteQueueBytes / (text.size() + 1);
    std::size_t sent = 0;
    // Stops at the first close report, or after 4 × bound texts. Running the loop after each send
    // lets writes drain into the system buffers.
    for (; sent < 4 * bound && mTransport->closed.empty(); ++sent) {
        mTransport->send(text);
        runReady(mLoop);
    }
    // A full send queue ends the connection with no_buffer_space.
    ASSERT_EQ(mTransport->closed, (std::vector<error_code>{boost::asio::error::no_buffer_space}));
    // The system took some before the queue filled.
    EXPECT_GT(sent, bound);
    // The write and the read pending on the ended connection end without
    // telling the owner again.
    EXPECT_FALSE(runUntil(mLoop, [&] { return mTransport->closed.size() > 1; }, std::chrono::milliseconds(300)));
    // One drop line, and no readDone error from the read aborted when the connection ended.
    const Lines lines = capture.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[hubClient.zqAsioTran error] obj: X: dispatchSend: more than " +
                             std::to_string(kMaxWriteQueueBytes) +
                             " bytes waiting to be written, text dropped, disconnecting"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[hubClient.zqAsioTran error] obj: X: readDone: error!"), 0);
}

// How the owner answers the report of the full queue: it waits, or it
// connects again at once from within the report, as the second instance does.
class ASendBurstBeyondTheSendQueueBound : public AsioTransportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ASendBurstBeyondTheSendQueueBound, EndsTheConnectionWithOneReport_MadeSounder)
{
    // true means the owner reconnects from inside the close report; false means it waits and
    // reconnects afterwards.
    const bool reconnectWhenTold = GetParam();
    NeverAcceptingListener peer;
    mTransport->connect(peer.port(), 5000);
    ASSERT_TRUE(runUntil(mLoop, [&] { return mTransport->connected == 1; }));
    runReady(mLoop);
    // Each text plus its "\n" is exactly a quarter of the bound, so four texts fill the queue
    // exactly. With a 4000-byte bound, each text is 999 bytes plus the line end: 1000, and four
    // make 4000.
    const std::size_t textSize = kMaxWriteQueueBytes / 4 - 1;
    // Reconnects to the server from inside the one close report.
    if (reconnectWhenTold)
        mTransport->onClosed = [this] { mTransport->connect(mServer.port(), 5000); };
    // The first letter of each line of a text's whole length.
    std::string received;
    // Appends the first letter of each line of full length, and '?' for any other line. A cut or
    // joined text therefore shows up as '?'.
    mServer.setOnLine([&](const std::string& line) { received += line.size() == textSize ? line.front() : '?'; });
    StderrCapture capture;

    // All queued on the strand before any of them runs: the queue holds
    // exactly the bound after the fourth, and no write can complete in
    // between, so the fifth, sixth and seventh all find it full.
    for (char fill = 'a'; fill < 'h'; ++fill)
        mTransport->send(std::string(textSize, fill));
    // The loop runs only after all seven sends are queued. Texts a–d fit, and e, f and g find the
    // queue full.
    ASSERT_TRUE(runUntil(mLoop, [&] { return !mTransport->closed.empty(); }));
    // The aborted read and write of the ended connection, and the texts
    // dropped behind it, tell the owner nothing more.
    EXPECT_FALSE(runUntil(mLoop, [&] { return mTransport->closed.size() > 1; }, std::chrono::milliseconds(300)));
    EXPECT_EQ(mTransport->closed, (std::vector<error_code>{boost::asio::error::no_buffer_space}));
    const Lines lines = capture.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[hubClient.zqAsioTran error] obj: X: readDone: error!"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[hubClient.zqAsioTran error] obj: X: dispatchSend: more than " +
                             std::to_string(kMaxWriteQueueBytes) +
                             " bytes waiting to be written, text dropped, disconnecting"),
              1);

    // The texts that fitted go out on the next connection, whole and in order.
    if (!reconnectWhenTold)
        mTransport->connect(mServer.port(), 5000);
    // Up to 30 seconds, since the queued texts are a full queue's worth of bytes.
    ASSERT_TRUE(runUntil(mLoop, [&] { return received.size() >= 4; }, std::chrono::seconds(30)));
    // Only the four texts that fitted arrive, whole and in order. The dropped texts never go out.
    EXPECT_EQ(received, "abcd");
    // The transport connected twice: first to the listener, then to the server. The server itself
    // saw only the second connection.
    EXPECT_EQ(mTransport->connected, 2);
    EXPECT_EQ(mServer.connections(), 1);
    EXPECT_EQ(mTransport->closed.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Owner, ASendBurstBeyondTheSendQueueBound, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Gives the two instances readable names in place of the parameter
                             // values.
                             return info.param ? "ReconnectingWithinTheReport" : "Waiting";
                         });
