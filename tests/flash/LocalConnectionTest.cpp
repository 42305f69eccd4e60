/*
 * Tests the Flash local-connection engine alone, calling process directly on a zeroed heap buffer
 * the size of one segment while FlashPeer instances write the client side into that same buffer.
 * The fixture's hooks count semaphore takes and can make them fail, read a clock the test sets,
 * and hand out numbered 16-character tokens, so tests can count locks, move time to trigger pings
 * and predict tokens. The tests cover the handshake, size limits, pings and message order, upkeep
 * of the listener list across clients, domains and engines, and how damaged slot or list bytes are
 * handled.
 */
#include "FlashPeer.h"

#include "flash/zqFlashLocalConnection.h"
#include "flash/zqFlashSecureDomains.h"
#include "flash/zqFlashSegment.h"
#include "support/HubLogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace zqtest;

namespace {

const std::size_t kSize = zqFlashSegment::kSize;
// Bytes before kList form the message slot; bytes from kList to kSize hold the listener list.
const std::size_t kList = zqFlashSegment::kListenerListOffset;

// The engine on a heap buffer of exactly one segment, with a clock, tokens
// and a semaphore of the test's own. Each pass is one poll's engine pass.
class LocalConnectionTest : public ::testing::Test {
protected:
    LocalConnectionTest()
        : mBuffer(new std::uint8_t[kSize]()),
          mPeer(mBuffer.get(), "d.com", "42")
    {
        // Listed before the engine is built, so the construction test can see it removed.
        zqFlashSecureDomains::addUrl("http://stale.com");
        startEngine();
        // Cleared after startEngine, so log lines from building the engine are not counted.
        HubLogCapture::instance().clear();
    }
    ~LocalConnectionTest() override { zqFlashSecureDomains::clear(); }

    // A fresh engine, as a new hub makes one: it empties the secure-domain
    // list, and the client's domain is listed again.
    void startEngine()
    {
        mEngine.reset(new zqFlashLocalConnection(zqFlashLocalConnection::Hooks{
            [this] {
                // Every attempt counts, failed ones too, so tests can tell an idle pass from one
                // that wanted the semaphore.
                ++mLocks;
                return mLockSucceeds;
            },
            [this] { return mNow; },
            [this] {
                // The count is padded to 16 characters: the first token is "token-1xxxxxxxxx" and
                // the second "token-2xxxxxxxxx".
                std::string token = "token-" + std::to_string(++mTokens);
                token.resize(16, 'x');
                return token;
            }}));
        // Re-listed because building the engine empties the list.
        zqFlashSecureDomains::addUrl("http://d.com");
    }

    void pass() { mEngine->process(mBuffer.get(), ++mTimeStamp); }

    // Passes until the peer finds a message for it in the slot.
    bool takeWithin(int passes, std::string& method, std::string& argument, FlashPeer& peer)
    {
        // It takes before each pass, so a message already in the slot counts without a pass, and
        // it takes once more after the last pass.
        for (int i = 0; i < passes; ++i) {
            if (peer.take(method, argument))
                return true;
            pass();
        }
        return peer.take(method, argument);
    }
    bool takeWithin(int passes, std::string& method, std::string& argument)
    {
        return takeWithin(passes, method, argument, mPeer);
    }

    // Registers the peer and runs the handshake to its acceptance.
    void accept(FlashPeer& peer)
    {
        ASSERT_TRUE(peer.addListener());
        std::string method, token;
        ASSERT_TRUE(takeWithin(5, method, token, peer));
        ASSERT_EQ("onToken", method);
        ASSERT_TRUE(peer.send("onTokenResponse", token));
        std::string accepted, empty;
        ASSERT_TRUE(takeWithin(5, accepted, empty, peer));
        ASSERT_EQ("onTokenAccept", accepted);
    }

    // Raw snapshots, NULs included, for comparing the slot or the list byte for byte.
    std::string slot() const { return std::string(reinterpret_cast<const char*>(mBuffer.get()), kList); }
    std::string list() const { return std::string(reinterpret_cast<const char*>(mBuffer.get() + kList), kSize - kList); }

    std::unique_ptr<std::uint8_t[]> mBuffer;
    FlashPeer mPeer;
    std::unique_ptr<zqFlashLocalConnection> mEngine;
    int mLocks = 0;
    bool mLockSucceeds = true;
    std::time_t mNow = 1000;
    int mTokens = 0;
    std::int32_t mTimeStamp = 0;
};

TEST_F(LocalConnectionTest, ConstructionEmptiesTheSecureDomainList)
{
    EXPECT_FALSE(zqFlashSecureDomains::isKnownDomain("stale.com"));
}

// Each change test refreshes only its own cache, and the first that finds a
// change ends the tests: the list's first, the slot header's next.
TEST_F(LocalConnectionTest, FirstPassesHaveWorkAndAnIdlePassTakesNoSemaphore)
{
    pass();
    // The first two passes each find a change against the engine's empty caches and take the
    // semaphore. The third and fourth find nothing and take none, so the count stays at 2.
    EXPECT_EQ(1, mLocks);
    pass();
    EXPECT_EQ(2, mLocks);
    pass();
    pass();
    EXPECT_EQ(2, mLocks);
}

TEST_F(LocalConnectionTest, NewClientGetsItsServerListenerAtOnceAndItsTokenInALaterPass)
{
    // A first pass settles the caches, so the next pass's work comes only from the new listener.
    pass();
    ASSERT_TRUE(mPeer.addListener());

    // One pass both registers the server listener and records connection "42", but the token waits
    // for the following pass.
    pass();
    EXPECT_TRUE(mPeer.hasServerListener());
    EXPECT_EQ(std::set<std::string>{"42"}, mEngine->getConnections());
    std::string method, argument;
    EXPECT_FALSE(mPeer.take(method, argument)) << "the token goes in a later pass";

    pass();
    ASSERT_TRUE(mPeer.take(method, argument));
    EXPECT_EQ("onToken", method);
    // The token hook pads to 16 characters, and this is its first call.
    EXPECT_EQ(16u, argument.size());
    EXPECT_EQ(1, mTokens);
}

TEST_F(LocalConnectionTest, RightTokenAcceptsAndTheSameResponseAgainChangesNothing)
{
    accept(mPeer);
    ASSERT_TRUE(mPeer.send("zqMsg", "hello"));
    pass();
    std::string id, text;
    ASSERT_TRUE(mEngine->read(id, text));
    EXPECT_EQ("42", id);
    EXPECT_EQ("hello", text);
    // Each read takes one queued text, so the queue is now empty.
    EXPECT_FALSE(mEngine->read(id, text));
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_INFO, "zqFlashLocalConnection::read: Message length: 5"));

    // The right token sent again is only logged; no second onTokenAccept is written and the
    // connection stays accepted.
    ASSERT_TRUE(mPeer.send("onTokenResponse", "token-1xxxxxxxxx"));
    pass();
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_WARN,
                                                   "zqFlashLocalConnection::readMessage(): onTokenResponse, guid=42"));
    std::string method, argument;
    pass();
    EXPECT_FALSE(mPeer.take(method, argument)) << "no second accept";
    ASSERT_TRUE(mPeer.send("zqMsg", "still accepted"));
    pass();
    EXPECT_TRUE(mEngine->read(id, text));
}

TEST_F(LocalConnectionTest, WrongTokenIsRefusedWithoutLoggingEitherToken)
{
    ASSERT_TRUE(mPeer.addListener());
    std::string method, token;
    ASSERT_TRUE(takeWithin(5, method, token));
    ASSERT_TRUE(mPeer.send("onTokenResponse", "wrong-token-0000"));
    pass();

    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_WARN,
                                                   "zqFlashLocalConnection::readMessage(): onTokenResponse, guid=42"));
    // Neither the wrong token nor the real one appears anywhere in the log.
    EXPECT_EQ(0u, HubLogCapture::instance().count("wrong-token-0000"));
    EXPECT_EQ(0u, HubLogCapture::instance().count(token));
    ASSERT_TRUE(mPeer.send("zqMsg", "let me in"));
    pass();
    std::string id, text;
    // Texts from an unaccepted connection never reach read and are logged instead.
    EXPECT_FALSE(mEngine->read(id, text));
    EXPECT_TRUE(HubLogCapture::instance().contains(
        logging::LEVEL_WARN, "zqFlashLocalConnection::readMessage(): message=let me in, from unaccepted connection=42"));
}

TEST_F(LocalConnectionTest, HubTextsGoOutAsZqMsgAndTheLongestIs4095Bytes)
{
    accept(mPeer);
    mEngine->write("42", std::string(4095, 'a'));
    // 4096 bytes is refused and logged, so only the 4095-byte text reaches the peer, and later
    // passes write nothing more.
    mEngine->write("42", std::string(4096, 'b'));
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_WARN,
                                                   "zqFlashLocalConnection::write: Message length: 4096. Message to long!"));

    std::string method, argument;
    ASSERT_TRUE(takeWithin(3, method, argument));
    EXPECT_EQ("zqMsg", method);
    EXPECT_EQ(std::string(4095, 'a'), argument);
    pass();
    pass();
    EXPECT_FALSE(mPeer.take(method, argument));
}

TEST_F(LocalConnectionTest, ProtocolMessagesGoFirstOnePerPass)
{
    accept(mPeer);
    // Four seconds after acceptance a ping is due, so the pass writes the ping ahead of the text
    // queued before it.
    mNow += 4;
    mEngine->write("42", "hub text");
    // The ping is queued at the start of the pass; the text waits behind it.
    std::string method, argument;
    pass();
    ASSERT_TRUE(mPeer.take(method, argument));
    EXPECT_EQ("onPing", method);
    pass();
    ASSERT_TRUE(mPeer.take(method, argument));
    EXPECT_EQ("zqMsg", method);
    EXPECT_EQ("hub text", argument);
}

TEST_F(LocalConnectionTest, PingsComeEveryFourSecondsWhileTheListenerExists)
{
    accept(mPeer);
    std::string method, argument;
    // Three seconds is not enough for a ping. One more second reaches four in round 1, and round 2
    // needs another four.
    mNow += 3;
    pass();
    pass();
    EXPECT_FALSE(mPeer.take(method, argument));

    for (int round = 1; round <= 2; ++round) {
        mNow += round == 1 ? 1 : 4;
        ASSERT_TRUE(takeWithin(3, method, argument)) << "round " << round;
        EXPECT_EQ("onPing", method);
        EXPECT_EQ("", argument);
    }

    // Once the client listener is gone, no ping follows even after four more seconds.
    ASSERT_TRUE(mPeer.removeListener());
    pass();
    mNow += 4;
    pass();
    pass();
    EXPECT_FALSE(mPeer.take(method, argument));
}

TEST_F(LocalConnectionTest, GoneClientListenerRemovesItsServerListenerAndAcceptance)
{
    // Both peers share the buffer, so removing one client's entries must leave the other's
    // untouched.
    FlashPeer other(mBuffer.get(), "d.com", "7");
    accept(other);
    accept(mPeer);
    ASSERT_TRUE(mPeer.removeListener());

    pass();
    pass();

    EXPECT_FALSE(mPeer.hasServerListener());
    EXPECT_TRUE(other.hasServerListener());
    EXPECT_EQ(std::set<std::string>{"7"}, mEngine->getConnections());
    // The other client's entries stay whole and in order.
    std::vector<std::string> strings;
    ASSERT_TRUE(zqFlashSegment(mBuffer.get()).readListenerStrings(strings));
    // Each entry reads as three strings: its name, "::4" and "::1".
    EXPECT_EQ((std::vector<std::string>{other.listenerName(), "::4", "::1", other.serverName(), "::4", "::1"}), strings);

    // Coming back, the client is handshaken afresh.
    accept(mPeer);
    // The new handshake registers the server listener once, not beside a leftover copy.
    EXPECT_EQ(1, mPeer.entriesNamed(mPeer.serverName()));
}

TEST_F(LocalConnectionTest, ClientsAppearingTogetherGetOneServerListenerAndOneTokenEach)
{
    FlashPeer a(mBuffer.get(), "d.com", "1");
    FlashPeer b(mBuffer.get(), "d.com", "2");
    FlashPeer c(mBuffer.get(), "d.com", "3");
    // All three listeners appear before any pass, and six passes must still give each client
    // exactly one server listener and one token.
    ASSERT_TRUE(a.addListener() && b.addListener() && c.addListener());
    for (int i = 0; i < 6; ++i)
        pass();
    for (FlashPeer* peer : {&a, &b, &c})
        EXPECT_EQ(1, peer->entriesNamed(peer->serverName())) << peer->serverName();
    EXPECT_EQ(3, mTokens);
}

TEST_F(LocalConnectionTest, UnlistedDomainGetsNoServerListenerNoTokenNoConnection)
{
    FlashPeer stranger(mBuffer.get(), "e.com", "9");
    ASSERT_TRUE(stranger.addListener());
    for (int i = 0; i < 3; ++i)
        pass();
    EXPECT_FALSE(stranger.hasServerListener());
    // No token is made for a domain that is not listed.
    EXPECT_EQ(0, mTokens);
    EXPECT_TRUE(mEngine->getConnections().empty());
}

TEST_F(LocalConnectionTest, ClearedDomainsLeaveNoConnectionAndTheirServerListenersStay)
{
    accept(mPeer);
    // Clearing the domains makes the next pass drop connection 42 along with the text queued for
    // it, while its server listener stays in the list.
    zqFlashSecureDomains::clear();
    mEngine->write("42", "wake up");
    pass();
    pass();
    EXPECT_TRUE(mEngine->getConnections().empty());
    EXPECT_TRUE(mPeer.hasServerListener());
    std::string method, argument;
    EXPECT_FALSE(mPeer.take(method, argument)) << "the text for the vanished connection is dropped";
}

TEST_F(LocalConnectionTest, TextForAConnectionWithoutListenerIsDroppedAndTheNextWritten)
{
    accept(mPeer);
    // A text for an id with no connection is dropped without holding up the queue behind it.
    mEngine->write("gone", "dropped");
    mEngine->write("42", "delivered");
    std::string method, argument;
    ASSERT_TRUE(takeWithin(3, method, argument));
    EXPECT_EQ("delivered", argument);
}

TEST_F(LocalConnectionTest, MessageForAClientListenerStaysInTheSlot)
{
    accept(mPeer);
    mEngine->write("42", "for the client");
    pass();
    const std::string before = slot();
    pass();
    pass();
    // A message addressed to the client's listener is left for the client to take; passes neither
    // consume it nor rewrite the slot.
    EXPECT_EQ(before, slot());
}

TEST_F(LocalConnectionTest, InsecureHostAndUnknownMethodAreFreedAndDropped)
{
    accept(mPeer);
    std::string id, text;
    // The secure flag claims https for a domain listed under http.
    ASSERT_TRUE(mPeer.send("zqMsg", "claims https"));
    // The sum counts 16 bytes, then the server name and the host name "login.d.com" with three
    // more bytes after each, up to the byte marking the sender secure.
    const std::size_t flag = 16 + 3 + mPeer.serverName().size() + 3 + std::string("login.d.com").size() + 3;
    mBuffer[flag] = 1;
    pass();
    // A message claiming https for a domain listed only under http is freed from the slot and
    // never queued.
    EXPECT_TRUE(zqFlashSegment(mBuffer.get()).isSlotFree());
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_WARN,
                                                   "Caution! Flash local connection insecure domain: login.d.com"));

    ASSERT_TRUE(mPeer.send("whatever", "x"));
    pass();
    // A method other than the protocol ones and zqMsg is freed and logged as well, and neither
    // message reaches read.
    EXPECT_TRUE(zqFlashSegment(mBuffer.get()).isSlotFree());
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_WARN,
                                                   "Unknown flash local connection method name: whatever"));
    EXPECT_FALSE(mEngine->read(id, text));
}

TEST_F(LocalConnectionTest, SounderFailedWaitTouchesNothingAndTheNextPassHasWork)
{
    pass();
    ASSERT_TRUE(mPeer.addListener());
    mLockSucceeds = false;
    // Snapshot taken before the failed pass to show that the pass did not write the list.
    const std::string before = list();
    pass();
    EXPECT_EQ(before, list());
    EXPECT_TRUE(mEngine->getConnections().empty());

    mLockSucceeds = true;
    const int locks = mLocks;
    // The change the failed pass skipped is still pending, so this pass takes the semaphore once
    // and registers the server listener.
    pass();
    EXPECT_EQ(locks + 1, mLocks);
    EXPECT_TRUE(mPeer.hasServerListener());
}

TEST_F(LocalConnectionTest, ResetForgetsConnectionsButTheListStays)
{
    accept(mPeer);
    // The engine forgets its connections and acceptance but does not touch the list, so the server
    // listener stays and texts from 42 are refused.
    mEngine->reset();
    EXPECT_TRUE(mEngine->getConnections().empty());
    EXPECT_TRUE(mPeer.hasServerListener());
    ASSERT_TRUE(mPeer.send("zqMsg", "after reset"));
    pass();
    std::string id, text;
    EXPECT_FALSE(mEngine->read(id, text)) << "acceptance is forgotten";
}

TEST_F(LocalConnectionTest, SounderUnreadableMessagesUnderTheSanitizer)
{
    accept(mPeer);
    zqFlashSegment segment(mBuffer.get());

    // A target name running past the body area: left alone.
    std::memset(mBuffer.get() + 8, 1, 8);
    mBuffer[16] = 2;
    mBuffer[17] = 0xFF;
    mBuffer[18] = 0xFF;
    pass();
    // A target name that cannot be read is left in the slot rather than freed.
    EXPECT_TRUE(segment.hasMessage());

    // A readable target and then endless length bytes: freed with a warning.
    ASSERT_TRUE((segment.freeSlot(), mPeer.send("zqMsg", "x")));
    // From the argument's length byte to the end of the body area.
    const std::size_t lengthByte = 16 + 3 + mPeer.serverName().size() + 3 + 11 + 31 + 3 + 5 + 1;
    // The filling stops at kList, so the listener list stays intact.
    std::memset(mBuffer.get() + lengthByte, 0xFF, kList - lengthByte);
    pass();
    EXPECT_TRUE(segment.isSlotFree());
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_WARN,
                                                   "zqFlashLocalConnection::readMessage(): unreadable message, connection=42"));
    std::string id, text;
    EXPECT_FALSE(mEngine->read(id, text));

    // A list without its ending NUL: the complete entries still count.
    const std::size_t listEnd = kList + mPeer.listenerName().size() + 9 + mPeer.serverName().size() + 9;
    ASSERT_EQ('\0', static_cast<char>(mBuffer[listEnd]));
    // Everything after the last complete entry becomes 'z', so the list has no ending NUL, yet the
    // two entries still give connection 42.
    std::memset(mBuffer.get() + listEnd, 'z', kSize - listEnd);
    pass();
    pass();
    EXPECT_EQ(std::set<std::string>{"42"}, mEngine->getConnections());
}

TEST_F(LocalConnectionTest, SounderListenerThatDoesNotFitIsWarnedOnceAndRetried)
{
    // A filler entry leaves too little room for the server listener.
    std::memset(mBuffer.get() + kList, 'f', kSize - kList - 64);
    std::memcpy(mBuffer.get() + kSize - 64, "\0a\0b\0", 6);
    ASSERT_TRUE(mPeer.addListener());
    for (int i = 0; i < 3; ++i) {
        mBuffer[kList] ^= 1;  // a changed list gives each pass work
        pass();
    }
    EXPECT_FALSE(mPeer.hasServerListener());
    // Three passes each retry the server listener, but the warning is logged only once. Without
    // the listener no token is made.
    EXPECT_EQ(1u, HubLogCapture::instance().count("listener does not fit: d.com:zqServer@login@42"));
    EXPECT_EQ(0, mTokens);
}

TEST_F(LocalConnectionTest, SounderStopTakesOutOnlyTheServerListenersTheEngineRegistered)
{
    // An entry of an unlisted domain, which the engine must never remove.
    ASSERT_TRUE(zqFlashSegment(mBuffer.get()).addListener("elsewhere.com:zqServer@login@5"));
    FlashPeer other(mBuffer.get(), "d.com", "7");
    accept(mPeer);
    accept(other);
    // A server listener of a listed domain that only another hub could
    // have registered: the engine never saw it, so it is not the engine's.
    const FlashPeer foreign(mBuffer.get(), "d.com", "99");
    ASSERT_TRUE(zqFlashSegment(mBuffer.get()).addListener(foreign.serverName()));
    const int locks = mLocks;

    // Stop takes the semaphore once and removes only the server listeners for 42 and 7, which this
    // engine registered; the foreign entry and all client listeners stay.
    mEngine->stop(mBuffer.get());

    EXPECT_EQ(locks + 1, mLocks);
    std::vector<std::string> strings;
    ASSERT_TRUE(zqFlashSegment(mBuffer.get()).readListenerStrings(strings));
    EXPECT_EQ((std::vector<std::string>{"elsewhere.com:zqServer@login@5", "::4", "::1", mPeer.listenerName(), "::4",
                                        "::1", other.listenerName(), "::4", "::1", foreign.serverName(), "::4", "::1"}),
              strings);
    EXPECT_TRUE(mEngine->getConnections().empty());

    // Polled again, the engine starts afresh: a new listener and token.
    std::string method, token;
    // After stop, the next passes register the server listener again and send a new token.
    ASSERT_TRUE(takeWithin(5, method, token));
    EXPECT_EQ("onToken", method);
    EXPECT_EQ(1, mPeer.entriesNamed(mPeer.serverName()));
}

TEST_F(LocalConnectionTest, SounderStopWithoutTheSemaphoreLeavesTheList)
{
    accept(mPeer);
    mLockSucceeds = false;
    const std::string before = list();
    // Without the semaphore, stop leaves the list as it was.
    mEngine->stop(mBuffer.get());
    EXPECT_EQ(before, list());
}

// An earlier hub that ended without stopping its engine left the server
// listener in the list; the client's messages to it would be refused as
// unaccepted for as long as it stays.
TEST_F(LocalConnectionTest, SounderNewEngineHandshakesAClientWhoseServerListenerAnEarlierEngineLeft)
{
    accept(mPeer);
    // A second engine replaces the first without stopping it, so the old server listener for 42 is
    // still in the list.
    startEngine();

    std::string method, token;
    ASSERT_TRUE(takeWithin(5, method, token));
    ASSERT_EQ("onToken", method);
    // The new engine takes over the leftover entry and makes the second token, "token-2xxxxxxxxx".
    EXPECT_EQ("token-2xxxxxxxxx", token);
    EXPECT_EQ(1, mPeer.entriesNamed(mPeer.serverName())) << "taken over, not registered twice";
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_INFO, "taking over listener: " + mPeer.serverName()));
    ASSERT_TRUE(mPeer.send("onTokenResponse", token));
    std::string accepted, empty;
    ASSERT_TRUE(takeWithin(5, accepted, empty));
    EXPECT_EQ("onTokenAccept", accepted);

    ASSERT_TRUE(mPeer.send("zqMsg", "after the new hub"));
    pass();
    std::string id, text;
    ASSERT_TRUE(mEngine->read(id, text));
    EXPECT_EQ("after the new hub", text);
    for (int i = 0; i < 3; ++i)
        pass();
    // Further passes make no third token once the new engine has accepted the client.
    EXPECT_EQ(2, mTokens) << "one handshake per engine";
}

TEST(LocalConnectionDump, HexLinesThenCharactersThenTwoNewlines)
{
    const std::uint8_t bytes[] = {'x', 'A', 0x00, 0x7F, 0x80, 0x1F, 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm'};
    testing::internal::CaptureStdout();
    // Offset 1 with length 17 prints bytes 1 to 16 on one line and the 17th on a second line,
    // padded so that its characters line up with the first line's. A zero length prints only the
    // ending.
    dumpHex(bytes, 1, 17);
    dumpHex(bytes, 0, 0);
    // Every call ends with two newlines, so the empty dump adds just those.
    const std::string expected = "41 00 7F 80 1F 62 63 64 65 66 67 68 69 6A 6B 6C A.\x7F..bcdefghijkl\n"
                                 "6D                                              m\n"
                                 "\n\n"
                                 "\n\n";
    EXPECT_EQ(expected, testing::internal::GetCapturedStdout());
}

} // namespace
