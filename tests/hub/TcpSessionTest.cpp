// The TCP session's framing, its bounds and its end, seen from raw clients of
// a real hub. An unregistered connection is answered 10032 under the id of
// every request, which makes it a handy echo of what the hub took as a text.

#include "hub/zqClientInstance.h"
#include "hub/zqHub.h"
#include "hub/zqHubTcpSession.h"
#include "hub/zqMethodClients.h"
#include "methods/zqMethodPing.h"
#include "support/HubHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/socket.h>

using namespace zqtest;

namespace {

std::string probe(int id)
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"probe","target":"#zqhub"})";
}

// The ids of the next answers, -1 for an answer without an integer id.
std::vector<int> answerIds(LineClient& client, std::size_t count)
{
    std::vector<int> ids;
    for (std::size_t i = 0; i < count; ++i) {
        const zqJson::Value id = memberOf(client.readJson(), "id");
        ids.push_back(id.type() == zqJson::int_type ? id.getInt() : -1);
    }
    return ids;
}

HubHarness::Options smallLimits(std::size_t maxLine, std::size_t maxQueue)
{
    HubHarness::Options options;
    options.limits = zqHubTcpSession::Limits{maxLine, maxQueue};
    return options;
}

// A request padded with blanks to exactly the given length.
std::string padded(const std::string& request, std::size_t length)
{
    std::string text = request;
    text.insert(text.size() - 1, length - text.size(), ' ');
    return text;
}

std::string ping(int id)
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","target":"#zqhub"})";
}

// Routes count notes of 64 KiB from sender to the instance of receiver,
// whose receive buffer is kept small: far more than the socket buffers
// take, so the hub holds texts for it afterwards. The answer to a call
// shows every note routed.
void overfill(LineClient& sender, LineClient& receiver, const std::string& instance, int count)
{
    const int small = 64 * 1024;
    ::setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string note =
        zqJson::write(makeNotification("fill", "#" + instance, zqJson::read("[\"" + std::string(64 * 1024, 'f') + "\"]"))) + "\n";
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(sender.sendRaw(note));
    ASSERT_EQ(memberOf(sender.call(makeRequest(1, "clients.instancesList", "#zqhub")), "result").getArray().size(), 2u);
}

// Pings 1 to count, then a line 1 MiB over the default limit.
std::string pingsThenAnOverlongLine(int count)
{
    std::string burst;
    for (int id = 1; id <= count; ++id)
        burst += ping(id) + "\n";
    burst += std::string(zqHubTcpSession::kDefaultLimits.maxLineLength + 1024 * 1024, 'y') + "\n";
    return burst;
}

// How many of the lines, from the first on, answer pings 1, 2, 3, ...
// successfully; the first line that does not fails the test.
int pingsAnsweredInOrder(const std::string& seen)
{
    int answered = 0;
    std::istringstream lines(seen);
    for (std::string line; std::getline(lines, line); ++answered) {
        const zqJson::Value answer = zqJson::read(line);
        if (memberOf(answer, "id") != zqJson::Value(answered + 1) || memberOf(answer, "result") != zqJson::Value(true)) {
            ADD_FAILURE() << "answer " << answered + 1 << " is " << line;
            break;
        }
    }
    return answered;
}

// What a peer of pings whose last line was over the limit reads once it
// reads: every answer, in order, then an orderly end that came behind the
// last answer, not from the closing wait.
void expectEveryPingAnsweredThenAnOrderlyEnd(LineClient& client, int count, const std::string& instance)
{
    std::string seen;
    ASSERT_TRUE(client.waitClosed(LineClient::kDefaultWait, &seen));
    EXPECT_EQ(client.endError(), 0) << std::strerror(client.endError());
    EXPECT_EQ(pingsAnsweredInOrder(seen), count);
    HubLogCapture& log = HubLogCapture::instance();
    EXPECT_EQ(log.count("zqHubTcpSession::closingTimeout"), 0u);
    EXPECT_TRUE(log.waitFor("client disconnected without unregister, instance:" + instance));
}

// The largest buffer the system grows a TCP socket's receive or send buffer
// to on its own (the last of the three figures in tcp_rmem or tcp_wmem).
std::size_t largestTcpBuffer(const char* file)
{
    std::ifstream figures(file);
    std::size_t least = 0;
    std::size_t initial = 0;
    std::size_t largest = 0;
    figures >> least >> initial >> largest;
    return largest;
}

bool hubServes(HubHarness& harness)
{
    auto client = harness.connect();
    return errorCodeOf(client->call(makeRequest(1, "probe", "#zqhub"))) == 10032;
}

} // namespace

TEST(TcpSessionTest, FramingSplitsTextsAtEachNewline)
{
    HubHarness harness;
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // each written on its own
        std::vector<int> answers;         // ids of the answers, in order
    };
    const Case cases[] = {
        {"two texts in one segment", {probe(1) + "\n" + probe(2) + "\n"}, {1, 2}},
        {"one text in three segments", {probe(3).substr(0, 10), probe(3).substr(10, 20), probe(3).substr(30) + "\n"}, {3}},
        {"carriage return before the newline", {probe(4) + "\r\n"}, {4}},
        {"an empty line is a text that is no JSON", {"\n" + probe(5) + "\n"}, {-1, 5}},
        {"newline split from its text", {probe(6), "\n" + probe(7) + "\n"}, {6, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = harness.connect();
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            ASSERT_TRUE(client->sendRaw(c.pieces[i]));
            // Nothing is answered before the text's newline has arrived.
            if (c.pieces[i].find('\n') == std::string::npos) {
                EXPECT_TRUE(client->staysSilent(std::chrono::milliseconds(50)));
            }
        }
        EXPECT_EQ(answerIds(*client, c.answers.size()), c.answers);
        EXPECT_TRUE(client->staysSilent(std::chrono::milliseconds(50)));
    }
}

TEST(TcpSessionTest, EmptyLineIsAnsweredWithAParseError)
{
    HubHarness harness;
    auto client = harness.connect();
    ASSERT_TRUE(client->sendRaw("\n"));
    const zqJson::Value answer = client->readJson();
    EXPECT_EQ(errorCodeOf(answer), -32700);
    EXPECT_EQ(errorMessageOf(answer).rfind("parse error in line:", 0), 0u) << errorMessageOf(answer);
    EXPECT_TRUE(memberOf(answer, "id").isNull());
    EXPECT_EQ(memberOf(answer, "from"), zqJson::Value("#zqhub"));
}

// The reader counts the carriage return in the column of its error, which
// shows that the session passed it on as the text's last byte.
TEST(TcpSessionTest, CarriageReturnStaysInTheText)
{
    HubHarness harness;
    auto client = harness.connect();
    const struct {
        const char* bytes;
        const char* column;
    } cases[] = {
        {"{\"a\":\n", " column:6 "},
        {"{\"a\":\r\n", " column:7 "},
        {"{\"a\":\r\r\n", " column:8 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        ASSERT_TRUE(client->sendRaw(c.bytes));
        const zqJson::Value answer = client->readJson();
        EXPECT_EQ(errorCodeOf(answer), -32700);
        EXPECT_NE(errorMessageOf(answer).find(c.column), std::string::npos) << errorMessageOf(answer);
    }
}

TEST(TcpSessionTest, UnfinishedLastLineIsNeverDelivered)
{
    HubHarness harness;
    auto client = harness.connectAndRegister("app", "a1");
    ASSERT_TRUE(client->sendRaw(probe(9)));
    client->shutdownWrite();

    std::string seen;
    EXPECT_TRUE(client->waitClosed(LineClient::kDefaultWait, &seen));
    EXPECT_EQ(seen, "");
    EXPECT_TRUE(HubLogCapture::instance().waitFor("client disconnected without unregister, instance:a1"));
    EXPECT_TRUE(hubServes(harness));
}

TEST(TcpSessionTest, TextsToOneConnectionGoOutWholeAndInOrder)
{
    HubHarness harness;
    auto sender = harness.connectAndRegister("app", "a1");
    auto receiver = harness.connectAndRegister("app", "a2");

    std::string burst;
    for (int i = 0; i < 50; ++i)
        burst += zqJson::write(makeNotification("n" + std::to_string(i), "#a2", zqJson::read("[\"" + std::string(3000, 'x') + "\"]"))) + "\n";
    ASSERT_TRUE(sender->sendRaw(burst));

    for (int i = 0; i < 50; ++i) {
        const zqJson::Value note = receiver->readJson();
        ASSERT_EQ(memberOf(note, "method"), zqJson::Value("n" + std::to_string(i)));
    }
}

// More than the socket buffers take: the hub writes what the socket takes,
// waits for the reader, and goes on where it stopped, inside a text as well.
TEST(TcpSessionTest, AReaderThatFallsBehindGetsEveryTextWholeAndInOrder)
{
    HubHarness harness;
    auto sender = harness.connectAndRegister("app", "a1");
    auto receiver = harness.connectAndRegister("app", "a2");

    const int count = 400;
    const std::string padding(40000, 'p');
    std::string burst;
    for (int i = 0; i < count; ++i)
        burst += zqJson::write(makeNotification("n" + std::to_string(i), "#a2",
                                                zqJson::Array{zqJson::Value(std::to_string(i) + padding)})) + "\n";
    ASSERT_TRUE(sender->sendRaw(burst));
    // Nothing is read for a while, so the hub finds the socket full.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    for (int i = 0; i < count; ++i) {
        const zqJson::Value note = receiver->readJson();
        ASSERT_EQ(memberOf(note, "method"), zqJson::Value("n" + std::to_string(i)));
        ASSERT_EQ(memberOf(note, "params"), zqJson::Value(zqJson::Array{zqJson::Value(std::to_string(i) + padding)}));
    }
    EXPECT_TRUE(hubServes(harness));
}

// More lines arrive in one read than one turn of the loop handles: the rest
// wait for the next turn, and every answer still goes out whole and in order.
TEST(TcpSessionTest, ManyTextsInOneWriteAreAllAnsweredInOrder)
{
    HubHarness harness;
    auto client = harness.connect();
    std::string burst;
    std::vector<int> expected;
    for (int id = 1; id <= 300; ++id) {
        burst += probe(id) + "\n";
        expected.push_back(id);
    }
    ASSERT_TRUE(client->sendRaw(burst));
    EXPECT_EQ(answerIds(*client, expected.size()), expected);
    EXPECT_TRUE(hubServes(harness));
}

TEST(TcpSessionTest, OverlongLinesDisconnectOnlyTheirSender_LimitMadeSafe)
{
    HubHarness harness(smallLimits(1024, 1 << 20));
    auto bystander = harness.connectAndRegister("app", "b");
    struct Case {
        const char* name;
        std::string bytes;
        bool served;
    };
    const Case cases[] = {
        {"one byte below the limit", padded(probe(1), 1023) + "\n", true},
        {"exactly the limit", padded(probe(2), 1024) + "\n", true},
        {"one byte over the limit", padded(probe(3), 1025) + "\n", false},
        {"no newline at all", std::string(5000, 'x'), false},
        {"a short text, then an overlong one", probe(4) + "\n" + std::string(3000, 'y') + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubLogCapture::instance().clear();
        auto client = harness.connect();
        client->sendRaw(c.bytes);
        if (c.served) {
            EXPECT_EQ(errorCodeOf(client->readJson()), 10032);
            EXPECT_TRUE(client->staysSilent(std::chrono::milliseconds(20)));
            continue;
        }
        EXPECT_TRUE(client->waitClosed());
        EXPECT_EQ(HubLogCapture::instance().count("line longer than 1024 bytes, disconnecting"), 1u);
        EXPECT_TRUE(hubServes(harness));
    }

    // A registered client that overflows leaves the registry as a vanished one.
    HubLogCapture::instance().clear();
    auto registered = harness.connectAndRegister("app", "big");
    registered->sendRaw(std::string(2000, '{'));
    EXPECT_TRUE(registered->waitClosed());
    EXPECT_TRUE(HubLogCapture::instance().waitFor("client disconnected without unregister, instance:big"));
    EXPECT_EQ(memberOf(bystander->call(makeRequest(5, "clients.instancesList", "#zqhub")), "result"),
              zqJson::read(R"([{"clientInstance":"b","clientName":"app"}])"));
}

// Answers are gathered while a read's lines are handled and written when
// they are done; when the same read ends the connection (the peer's end of
// input, a line over the limit) they still go out, in order, before the
// close. 64 texts of 1024 bytes fill one read of a line limit above 64 KiB
// exactly, so the end of input is met in the same turn.
TEST(TcpSessionTest, AnswersToTheLastLinesGoOutBeforeTheConnectionCloses)
{
    HubHarness harness({zqMethodPing::create()}, smallLimits(128 * 1024, 1 << 20));
    const std::string overlong = std::string(200 * 1024, 'y') + "\n";
    struct Case {
        const char* name;
        int requests;  // pings of 1024 bytes with their newline, in one write
        std::string after;
        bool halfClose;
        bool overlong;
    };
    const Case cases[] = {
        {"63 requests, then the end of input", 63, "", true, false},
        {"64 requests filling one read, then the end of input", 64, "", true, false},
        {"200 requests, then the end of input", 200, "", true, false},
        {"a request, then an overlong line", 1, overlong, false, true},
        {"64 requests, then an overlong line", 64, overlong, false, true},
    };
    int instance = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubLogCapture::instance().clear();
        const std::string name = "c" + std::to_string(++instance);
        auto client = harness.connectAndRegister("app", name);
        std::string burst;
        std::vector<int> expected;
        for (int id = 1; id <= c.requests; ++id) {
            burst += padded(ping(id), 1023) + "\n";
            expected.push_back(id);
        }
        // The hub may close before it has taken all of an overlong line.
        const bool sent = client->sendRaw(burst + c.after);
        ASSERT_TRUE(sent || c.overlong);
        if (c.halfClose)
            client->shutdownWrite();

        std::string seen;
        ASSERT_TRUE(client->waitClosed(LineClient::kDefaultWait, &seen));
        EXPECT_EQ(client->endError(), 0) << std::strerror(client->endError());
        std::vector<int> answered;
        std::istringstream lines(seen);
        for (std::string line; std::getline(lines, line);) {
            const zqJson::Value answer = zqJson::read(line);
            EXPECT_EQ(memberOf(answer, "result"), zqJson::Value(true)) << line;
            answered.push_back(memberOf(answer, "id").getInt());
        }
        EXPECT_EQ(answered, expected);
        EXPECT_EQ(HubLogCapture::instance().count("line longer than 131072 bytes, disconnecting"), c.overlong ? 1u : 0u);
        EXPECT_TRUE(HubLogCapture::instance().waitFor("client disconnected without unregister, instance:" + name));
    }
    EXPECT_TRUE(hubServes(harness));
}

// The answers a peer left behind wait for it only so long: one that ended
// its side and no longer reads is cut off, and its texts are dropped. It
// reads only once the wait is over: what the system had taken before the
// cut-off, then the end, and not every text routed to it.
TEST(TcpSessionTest, PeerThatEndsItsSideAndStopsReadingIsCutOff_ClosingWaitMadeSafe)
{
    HubHarness::Options options = smallLimits(1 << 20, 32 * 1024 * 1024);
    options.limits.closingTimeout = std::chrono::milliseconds(300);
    HubHarness harness(options);
    auto sender = harness.connectAndRegister("app", "sender");
    auto sleeper = harness.connectAndRegister("app", "sleeper");
    // The hub holds the rest of the notes when the sleeper ends its side.
    const int routed = 200;
    ASSERT_NO_FATAL_FAILURE(overfill(*sender, *sleeper, "sleeper", routed));
    sleeper->shutdownWrite();

    HubLogCapture& log = HubLogCapture::instance();
    EXPECT_TRUE(log.waitFor("client disconnected without unregister, instance:sleeper"));
    ASSERT_TRUE(log.waitFor("bytes not taken within 300 ms, disconnecting")) << log.dump();
    std::string seen;
    EXPECT_TRUE(sleeper->waitClosed(LineClient::kDefaultWait, &seen));
    EXPECT_LT(std::count(seen.begin(), seen.end(), '\n'), routed);
    EXPECT_TRUE(hubServes(harness));
}

// The close after an overlong line lingers: the hub ends its sending side
// behind the last answer and reads the rest of the peer's input before it
// closes, so the system has no unread input to answer with a reset that
// would throw away the answers it has not yet delivered.
TEST(TcpSessionTest, AnswersBeforeAnOverlongLineAllArriveThenAnOrderlyEnd_LingeringCloseMadeSafe)
{
    // Counted from here: an earlier test of this process may have left a
    // closing-wait line of its own.
    HubLogCapture& log = HubLogCapture::instance();
    log.clear();
    HubHarness harness({zqMethodPing::create()});
    auto client = harness.connectAndRegister("app", "pinger");
    const int count = 20000;
    const std::string overlong =
        "line longer than " + std::to_string(zqHubTcpSession::kDefaultLimits.maxLineLength) + " bytes, disconnecting";
    const bool sent = client->sendRaw(pingsThenAnOverlongLine(count));
    // A reader that comes late: only once the hub has met the overlong line.
    ASSERT_TRUE(log.waitFor(overlong));

    ASSERT_NO_FATAL_FAILURE(expectEveryPingAnsweredThenAnOrderlyEnd(*client, count, "pinger"));
    EXPECT_TRUE(sent);
    EXPECT_EQ(log.count(overlong), 1u);
    EXPECT_TRUE(hubServes(harness));
}

// A peer that writes everything before it reads anything: its requests, a
// line over the limit, and far more behind it than the socket buffers of
// both sides hold. The hub drops that input as it comes, so the peer's write
// completes long before the closing wait is over; then the peer reads every
// answer, in order, and an orderly end.
TEST(TcpSessionTest, WriterThatReadsOnlyAfterAHugeWriteGetsEveryAnswerThenAnOrderlyEnd_LingeringCloseMadeSafe)
{
    HubLogCapture& log = HubLogCapture::instance();
    log.clear();
    HubHarness harness({zqMethodPing::create()});
    auto client = harness.connectAndRegister("app", "writer");
    const int count = 20000;
    const std::size_t buffers =
        largestTcpBuffer("/proc/sys/net/ipv4/tcp_rmem") + largestTcpBuffer("/proc/sys/net/ipv4/tcp_wmem");
    const std::size_t after = std::max<std::size_t>(48 * 1024 * 1024, 2 * buffers);
    std::string burst = pingsThenAnOverlongLine(count);
    burst.append(after, 'z');

    const auto begun = std::chrono::steady_clock::now();
    const bool sent = client->sendRaw(burst);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    EXPECT_TRUE(sent) << "the write of " << burst.size() << " bytes failed after " << took.count() << " ms";
    EXPECT_LT(took.count(), zqHubTcpSession::kDefaultLimits.closingTimeout.count())
        << "ms for the write, with " << after << " bytes after the overlong line";

    ASSERT_NO_FATAL_FAILURE(expectEveryPingAnsweredThenAnOrderlyEnd(*client, count, "writer"));
    EXPECT_TRUE(hubServes(harness));
}

// The rest of an overlong line is read only for the closing wait: a peer
// that goes on sending without end, after it has read the answer and the
// hub's end, has what it sends taken until the wait is over, then it is cut
// off and its writing fails.
TEST(TcpSessionTest, PeerThatNeverStopsSendingIsCutOffByTheClosingWait_LingeringCloseMadeSafe)
{
    HubHarness::Options options = smallLimits(1024, 1 << 20);
    options.limits.closingTimeout = std::chrono::seconds(2);
    HubHarness harness(options);
    auto client = harness.connect();
    // A send buffer of a fixed, small size, so what the peer gets written
    // shows what the hub has read.
    const int small = 256 * 1024;
    ::setsockopt(client->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int sendBuffer = 0;
    socklen_t length = sizeof sendBuffer;
    ::getsockopt(client->fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length);
    ASSERT_TRUE(client->sendRaw(probe(1) + "\n" + std::string(2000, 'g')));
    EXPECT_EQ(errorCodeOf(client->readJson()), 10032);
    ASSERT_TRUE(client->waitClosed());
    EXPECT_EQ(client->endError(), 0) << std::strerror(client->endError());

    // Within the wait the hub still reads what comes after its end: far
    // more gets written than the hub's receive buffer and the peer's send
    // buffer could hold between them if it had stopped reading.
    const std::string garbage(64 * 1024, 'g');
    EXPECT_TRUE(client->sendRaw(garbage));
    const std::size_t held = largestTcpBuffer("/proc/sys/net/ipv4/tcp_rmem") + static_cast<std::size_t>(sendBuffer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t written = 0;
    bool cutOff = false;
    while (!cutOff && std::chrono::steady_clock::now() < deadline) {
        cutOff = !client->sendRaw(garbage);
        if (!cutOff)
            written += garbage.size();
    }
    EXPECT_TRUE(cutOff);
    EXPECT_GT(written, std::max<std::size_t>(held, 4 * 1024 * 1024)) << "bytes written before the cut-off";
    EXPECT_TRUE(HubLogCapture::instance().waitFor("input not ended within 2000 ms, disconnecting"));
    EXPECT_TRUE(hubServes(harness));
}

TEST(TcpSessionTest, DefaultLineLimitIsMegabytes_LimitMadeSafe)
{
    HubHarness harness;
    const std::size_t limit = zqHubTcpSession::kDefaultLimits.maxLineLength;
    EXPECT_GE(limit, 1024u * 1024u);

    // For a registered client a text of a megabyte is an ordinary text.
    auto big = harness.connectAndRegister("app", "big");
    const zqJson::Value answer = big->call(makeRequest(
        1, "clients.instancesList", "#zqhub", zqJson::Object{{"pad", std::string(1024 * 1024, 'i')}}));
    EXPECT_EQ(memberOf(answer, "result").getArray().size(), 1u);

    auto flood = harness.connectAndRegister("app", "flood");
    flood->sendRaw(std::string(limit + 1, 'z'));
    EXPECT_TRUE(flood->waitClosed(std::chrono::milliseconds(30000)));
    EXPECT_TRUE(hubServes(harness));
}

TEST(TcpSessionTest, ClientThatStopsReadingIsDisconnected_WriteQueueMadeSafe)
{
    HubHarness harness(smallLimits(1 << 20, 256 * 1024));
    auto sender = harness.connectAndRegister("app", "sender");
    auto sleeper = harness.connectAndRegister("app", "sleeper");
    const std::string marker = "bytes waiting to be written, disconnecting";

    const std::string note =
        zqJson::write(makeNotification("fill", "#sleeper", zqJson::read("[\"" + std::string(64 * 1024, 's') + "\"]"))) + "\n";
    int sent = 0;
    // The socket buffers on both sides take some megabytes first.
    while (HubLogCapture::instance().count(marker) == 0 && sent < 2000) {
        ASSERT_TRUE(sender->sendRaw(note));
        ++sent;
    }
    ASSERT_TRUE(HubLogCapture::instance().waitFor(marker)) << sent << " notes sent";
    EXPECT_TRUE(sleeper->waitClosed(std::chrono::milliseconds(30000)));
    EXPECT_TRUE(HubLogCapture::instance().waitFor("client disconnected without unregister, instance:sleeper"));
    EXPECT_EQ(HubLogCapture::instance().count(marker), 1u);

    const zqJson::Value list = sender->call(makeRequest(2, "clients.instancesList", "#zqhub"));
    EXPECT_EQ(memberOf(list, "result"), zqJson::read(R"([{"clientInstance":"sender","clientName":"app"}])"));
}

TEST(TcpSessionTest, PeerThatResetsWhileTheHubWritesCostsOnlyItsConnection)
{
    HubHarness harness;
    auto sender = harness.connectAndRegister("app", "sender");
    auto leaver = harness.connectAndRegister("app", "leaver");

    const std::string note =
        zqJson::write(makeNotification("fill", "#leaver", zqJson::read("[\"" + std::string(64 * 1024, 'r') + "\"]"))) + "\n";
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(sender->sendRaw(note));
    // Close with unread data and no lingering: the hub's next write meets a reset.
    const linger abort{1, 0};
    ::setsockopt(leaver->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    leaver->close();
    for (int i = 0; i < 100; ++i)
        sender->sendRaw(note);

    EXPECT_TRUE(HubLogCapture::instance().waitFor("client disconnected without unregister, instance:leaver"));
    const zqJson::Value list = sender->call(makeRequest(2, "clients.instancesList", "#zqhub"));
    EXPECT_EQ(memberOf(list, "result"), zqJson::read(R"([{"clientInstance":"sender","clientName":"app"}])"));
    EXPECT_FALSE(harness.loopEnded());
    // However the connection failed, reading or writing, it left the hub once.
    EXPECT_EQ(HubLogCapture::instance().count("client disconnected without unregister, instance:leaver"), 1u);
}

// A reset that meets a write in progress fails the write or the pending
// read, whichever completes first; the end closes the socket, which cancels
// the other, and the connection leaves the hub once.
TEST(TcpSessionTest, ResetDuringAWriteLeavesOnce)
{
    HubLogCapture::instance().clear();
    HubHarness harness;
    auto sender = harness.connectAndRegister("app", "sender");
    auto leaver = harness.connectAndRegister("app", "leaver");
    const std::string address = harness.onLoop([&harness] {
        std::ostringstream text;
        text << static_cast<const void*>(harness.clients()->getInstanceByName("leaver")->getParticipant().get());
        return text.str();
    });

    // The hub is still writing when the reset comes.
    ASSERT_NO_FATAL_FAILURE(overfill(*sender, *leaver, "leaver", 100));
    const linger abort{1, 0};
    ::setsockopt(leaver->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    leaver->close();

    HubLogCapture& log = HubLogCapture::instance();
    ASSERT_TRUE(log.waitFor("client disconnected without unregister, instance:leaver"));
    EXPECT_TRUE(log.waitFor("zqHubTcpSession::end      " + address)) << log.dump();
    EXPECT_TRUE(hubServes(harness));
    EXPECT_LE(log.count("zqHubTcpSession::handleWrite " + address), 1u);
    EXPECT_EQ(log.count("client disconnected without unregister, instance:leaver"), 1u);
}

TEST(TcpSessionTest, ConnectionWhileShuttingDownIsClosedWithoutAText)
{
    HubHarness harness;
    auto early = harness.connectAndRegister("app", "early");
    harness.onLoop([&harness] {
        harness.hub()->shutdown(false, 0);
        return 0;
    });

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto late = harness.connect();
        std::string seen;
        EXPECT_TRUE(late->waitClosed(LineClient::kDefaultWait, &seen));
        EXPECT_EQ(seen, "");
    }
    EXPECT_EQ(HubLogCapture::instance().count("can't start tcp connection: 10912, zqHub::join: Hub is shutting down"), 2u);
    // A connection that joined before goes on working.
    const zqJson::Value list = early->call(makeRequest(3, "clients.instancesList", "#zqhub"));
    EXPECT_EQ(memberOf(list, "result"), zqJson::read(R"([{"clientInstance":"early","clientName":"app"}])"));
}

TEST(TcpSessionTest, SessionsRequireTheToken)
{
    HubHarness harness;
    const auto session = zqHubTcpSession::create(harness.hub(), harness.ioContext());
    EXPECT_TRUE(session->isTokenRequired());
    EXPECT_TRUE(session->hasHub());
}
