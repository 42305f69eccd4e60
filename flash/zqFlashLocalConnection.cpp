/*
 * Speaks Flash LocalConnection for the hub over the shared segment that each process call is
 * given. A pass queues due pings and compares the listener list and slot header with the last ones
 * seen, stopping there when nothing changed and no message waits. Otherwise, under the semaphore,
 * it rebuilds the listener maps, takes at most one message meant for its server listeners, writes
 * at most one message into a free slot, registers one pending server listener and removes one
 * stale one. Registering sends the client a token with onToken; a matching onTokenResponse accepts
 * it, and only then do its zqMsg texts reach read.
 */
#include "flash/zqFlashLocalConnection.h"

#include "env/zqTokenGenerator.h"
#include "flash/zqFlashSecureDomains.h"
#include "flash/zqFlashSegment.h"
#include "flash/zqFlashShm.h"
#include "flash/zqFlashSlotReader.h"
#include "logging/Logger.h"

#include <algorithm>
#include <cstdio>
#include <vector>

static logging::Logger sLogger("zqFlash.localConnection");

namespace {

const std::uint8_t kTokenLength = 16;
// Seconds between pings: a client accepted at second 100 is pinged on the first pass at or after
// 104, and again 4 s after that pass.
const std::time_t kPingSeconds = 4;
// Bytes shown per dump, cut in dumpIfChanged where fewer remain before the segment's end.
const std::size_t kDumpLength = 256;

// Dump number to the bytes last printed under it; only the polling thread dumps.
std::map<int, std::string> sDumps;

// True, with the cache replaced, when the bytes differ from it.
bool replaceIfChanged(std::string& cache, std::string bytes)
{
    // Taking the new bytes as the cache means each change is reported once, on the pass that first
    // sees it.
    if (bytes == cache)
        return false;
    cache = std::move(bytes);
    return true;
}

} // namespace

zqFlashLocalConnection& zqFlashLocalConnection::getInstance()
{
    // A function-local static, so the engine and its hooks are built once, on the first call, even
    // when two threads reach it together. The lock hook calls the shared memory object's lock and
    // then reports its mLocked flag.
    static zqFlashLocalConnection engine(Hooks{
        [] {
            zqFlashShm& shm = zqFlashShm::instance();
            shm.lock();
            return shm.mLocked;
        },
        [] { return std::time(nullptr); },
        [] { return zqTokenGenerator::generateToken(kTokenLength); }});
    return engine;
}

zqFlashLocalConnection::zqFlashLocalConnection(Hooks hooks)
    : mListenerListOffset(zqFlashSegment::kListenerListOffset),
      mMaxMessageLength(zqFlashSegment::kMaxArgumentLength),
      mMsgMethod("zqMsg"),
      mTokenMethod("onToken"),
      mTokenResponseMethod("onTokenResponse"),
      mTokenAcceptMethod("onTokenAccept"),
      mPingMethod("onPing"),
      mHttp(zqFlashSegment::kHttp),
      mHttps(zqFlashSegment::kHttps),
      mClientKind("zqClient"),
      mServerKind("zqServer"),
      mMsgRequestKind("zqMsgRequest"),
      mHooks(std::move(hooks)),
      mData(nullptr),
      mDumpEnabled(false)
{
    ZQ_INFO(sLogger, "zqFlashLocalConnection::zqFlashLocalConnection");
    zqFlashSecureDomains::clear();
}

void zqFlashLocalConnection::process(std::uint8_t* segment, std::int32_t timeStamp)
{
    // Every helper below reads and writes through mData, so it must point at this pass's segment
    // before any of them runs.
    mData = segment;
    // Pings are queued before the change test, so a due ping alone makes mProtocolQueue non-empty
    // and keeps the pass from returning early.
    pingConnections();
    // When the listener bytes changed, headerChanged is not evaluated, so the header cache is
    // refreshed on a later pass.
    if (!listenersChanged() && !headerChanged() && mProtocolQueue.empty() && mOutgoing.isEmpty())
        return;
    if (!mHooks.lock()) {
        // Nothing is touched without the semaphore. Forgetting what was
        // compared gives the next pass work again.
        mListenerCache.clear();
        mSlotHeaderCache.clear();
        return;
    }
    // Number 0 dumps the listener list area and number 1 the segment's start, each printed only
    // when it differs from its last dump, once before this pass changes anything and once after.
    if (mDumpEnabled) {
        dumpIfChanged(mListenerListOffset, kDumpLength, 0);
        dumpIfChanged(0, kDumpLength, 1);
    }
    // Order matters: readMessage checks targets against the server listeners parseListeners just
    // read, and it frees the slot before writeMessage, so an answer can go out in the same pass; a
    // token queued by registerServerListeners waits for the next pass's writeMessage.
    parseListeners();
    readMessage();
    queueServerConnections();
    writeMessage(timeStamp);
    registerServerListeners();
    if (mDumpEnabled) {
        dumpIfChanged(mListenerListOffset, kDumpLength, 0);
        dumpIfChanged(0, kDumpLength, 1);
    }
}

void zqFlashLocalConnection::stop(std::uint8_t* segment)
{
    mData = segment;
    // The semaphore is needed only when listeners must come out of the list; with none owned, the
    // state is cleared without taking it.
    if (!mOwnServers.empty()) {
        if (!mHooks.lock())
            return;
        zqFlashSegment list(mData);
        for (const zqFlashAddress& server : mOwnServers)
            list.removeListener(server.fullName());
    }
    reset();
    mOwnServers.clear();
    mPendingServers.clear();
    mStaleServers.clear();
    mProtocolQueue.clear();
    mPingSchedule.clear();
    mListenerCache.clear();
    mSlotHeaderCache.clear();
}

void zqFlashLocalConnection::reset()
{
    mClientById.clear();
    mExpectedTokens.clear();
    mAccepted.clear();
}

// The ids of all client listeners found by the last parse, accepted or not; mClientById is
// ordered, so each insert at the end hint goes straight into place.
std::set<std::string> zqFlashLocalConnection::getConnections() const
{
    std::set<std::string> ids;
    for (const auto& entry : mClientById)
        ids.insert(ids.end(), entry.first);
    return ids;
}

bool zqFlashLocalConnection::read(std::string& connectionId, std::string& text)
{
    // Texts come out in the order receive queued them; false leaves both outputs untouched.
    if (mReceived.empty())
        return false;
    connectionId = std::move(mReceived.front().first);
    text = std::move(mReceived.front().second);
    mReceived.pop_front();
    ZQ_INFO(sLogger, "zqFlashLocalConnection::read: Message length: " << text.size());
    return true;
}

void zqFlashLocalConnection::write(const std::string& connectionId, const std::string& text)
{
    // An over-long text is dropped with a warning only, before it reaches the queue; one of
    // exactly mMaxMessageLength characters is kept. The caller learns nothing of the drop.
    if (text.size() > mMaxMessageLength) {
        ZQ_WARN(sLogger, "zqFlashLocalConnection::write: Message length: " << text.size() << ". Message to long!");
        return;
    }
    ZQ_INFO(sLogger, "zqFlashLocalConnection::write: Message length: " << text.size());
    // The only step that crosses threads: mOutgoing has its own lock, and the polling thread
    // drains it in chooseMessage.
    mOutgoing.push(zqFlashMessageQueue::Entry(connectionId, text));
}

void zqFlashLocalConnection::appendNameSuffix(const std::string& suffix)
{
    // Kinds are matched on the next parseListeners, so a suffix of "2" makes only "zqClient2"
    // listeners count as clients from then on.
    mClientKind += suffix;
    mServerKind += suffix;
    mMsgRequestKind += suffix;
}

void zqFlashLocalConnection::clearSecureDomains()
{
    zqFlashSecureDomains::clear();
}

bool zqFlashLocalConnection::readAmf3Length(const std::uint8_t*& position, const std::uint8_t* end,
                                            std::size_t& length)
{
    return zqFlashSegment::readAmf3Length(position, end, length);
}

void zqFlashLocalConnection::pingConnections()
{
    const std::time_t now = mHooks.now();
    // Entries are appended with the time they were added, so the loop stops at the first entry not
    // yet due.
    while (!mPingSchedule.empty() && mPingSchedule.front().first + kPingSeconds <= now) {
        std::string id = std::move(mPingSchedule.front().second);
        mPingSchedule.pop_front();
        // An id whose client listener has gone leaves the schedule for good.
        if (!mClientById.count(id))
            continue;
        mProtocolQueue.push_back(zqFlashOutMessage{id, std::string(), mPingMethod});
        // Rescheduled from this pass's time, not the due time, so a late pass shifts later pings
        // too.
        mPingSchedule.emplace_back(now, std::move(id));
    }
}

bool zqFlashLocalConnection::listenersChanged()
{
    return replaceIfChanged(mListenerCache, zqFlashSegment(mData).listenerListBytes());
}

bool zqFlashLocalConnection::headerChanged()
{
    return replaceIfChanged(mSlotHeaderCache, zqFlashSegment(mData).slotHeaderBytes());
}

void zqFlashLocalConnection::parseListeners()
{
    // All four maps are rebuilt from the list each pass; names that do not parse and listeners of
    // other kinds are skipped, and of two listeners with one id the later one stays in the by-id
    // map.
    mClientListeners.clear();
    mClientById.clear();
    mServerListeners.clear();
    mServerById.clear();
    // A list that runs to the segment's end without its ending string is
    // taken as far as its complete strings go.
    std::vector<std::string> names;
    zqFlashSegment(mData).readListenerNames(names);
    for (const std::string& name : names) {
        const zqFlashAddress address = zqFlashAddress::parse(name);
        if (!address.isValid())
            continue;
        if (address.kind() == mClientKind) {
            mClientListeners.insert(address);
            mClientById[address.id()] = address;
        } else if (address.kind() == mServerKind) {
            mServerListeners.insert(address);
            mServerById[address.id()] = address;
        }
    }
}

void zqFlashLocalConnection::readMessage()
{
    zqFlashSlotReader reader(mData);
    if (!reader.hasMessage())
        return;
    // A message for another listener, or one whose addressee cannot be
    // made out, stays in the slot for whoever it is meant for.
    std::string name;
    if (!reader.readTarget(name))
        return;
    const zqFlashAddress target = zqFlashAddress::parse(name);
    if (!target.isValid() || !mServerListeners.count(target))
        return;

    // The slot is freed as soon as the message is known to be ours, so a body that cannot be read
    // or is refused is dropped rather than left blocking the slot.
    zqFlashSegment(mData).freeSlot();
    const std::string& id = target.id();
    const auto unreadable = [&id] {
        ZQ_WARN(sLogger, "zqFlashLocalConnection::readMessage(): unreadable message, connection=" << id);
    };
    std::string host;
    std::string protocol;
    std::string method;
    std::string argument;
    if (!reader.readHost(host, protocol))
        return unreadable();
    // A host not trusted under the protocol it came with loses the message; the slot is already
    // free.
    if (!zqFlashSecureDomains::isSecure(host, protocol)) {
        ZQ_WARN(sLogger, "Caution! Flash local connection insecure domain: " << host);
        return;
    }
    if (!reader.readMethod(method))
        return unreadable();
    // Only texts and token responses are taken from a client; any other method is logged and
    // dropped.
    if (method != mMsgMethod && method != mTokenResponseMethod) {
        ZQ_WARN(sLogger, "Unknown flash local connection method name: " << method);
        return;
    }
    if (!reader.readArgument(argument))
        return unreadable();
    receive(id, method, argument);
}

void zqFlashLocalConnection::receive(const std::string& id, const std::string& method, const std::string& argument)
{
    if (method == mMsgMethod) {
        // A text from an id that has not finished the handshake is logged and dropped, not queued
        // for read.
        if (mAccepted.count(id))
            mReceived.emplace_back(id, argument);
        else
            ZQ_WARN(sLogger, "zqFlashLocalConnection::readMessage(): message=" << argument
                                                                              << ", from unaccepted connection=" << id);
        return;
    }
    // Tokens are compared byte for byte and never written to the log.
    const auto expected = mExpectedTokens.find(id);
    // A missing or wrong token leaves the expected one in place, so a later correct response from
    // the same id is still accepted.
    if (expected == mExpectedTokens.end() || expected->second != argument) {
        ZQ_WARN(sLogger, "zqFlashLocalConnection::readMessage(): onTokenResponse, guid=" << id);
        return;
    }
    // Acceptance queues onTokenAccept, forgets the token so it cannot be used twice, and starts
    // this id's pings from now.
    mProtocolQueue.push_back(zqFlashOutMessage{id, std::string(), mTokenAcceptMethod});
    mExpectedTokens.erase(expected);
    mAccepted.insert(id);
    mPingSchedule.emplace_back(mHooks.now(), id);
}

void zqFlashLocalConnection::queueServerConnections()
{
    for (const zqFlashAddress& client : mClientListeners) {
        // Each client gets the server listener of its own domain and id under the "login" part, so
        // client and server pair up by id.
        const zqFlashAddress server = zqFlashAddress::make(client.domain(), mServerKind, "login", client.id());
        // A server listener that an earlier engine (or hub) left stays in the
        // list with nobody expecting the client's token: unless this engine
        // answers for it, the client would never be accepted.
        if (mServerListeners.count(server) && mOwnServers.count(server))
            continue;
        // Clients that appear together wait for one registration per pass;
        // queuing one twice would register it twice.
        const auto sameServer = [&server](const zqFlashAddress& pending) {
            return !(pending < server) && !(server < pending);
        };
        // Addresses equal under operator< count as the same, and the check spans the whole deque,
        // including entries queued on earlier passes.
        if (std::none_of(mPendingServers.begin(), mPendingServers.end(), sameServer))
            mPendingServers.push_back(server);
    }
}

void zqFlashLocalConnection::writeMessage(std::int32_t timeStamp)
{
    // With nothing to send the slot is left alone; a slot the peer has not emptied keeps both
    // queues intact until a later pass.
    if (mProtocolQueue.empty() && mOutgoing.isEmpty())
        return;
    zqFlashSegment segment(mData);
    if (!segment.isSlotFree())
        return;
    zqFlashAddress target;
    zqFlashOutMessage message;
    if (!chooseMessage(target, message))
        return;
    // A message that does not fit is already out of its queue, so it is lost after the warning.
    if (!segment.writeMessage(target, message.mMethod, message.mArgument, timeStamp))
        ZQ_WARN(sLogger, "zqFlashLocalConnection::writeMessage(): message does not fit, method=" << message.mMethod
                                                                                               << ", connection="
                                                                                               << message.mConnectionId);
}

// Protocol messages before hub texts; a message for a connection without a
// valid client listener is dropped and the next one tried.
bool zqFlashLocalConnection::chooseMessage(zqFlashAddress& target, zqFlashOutMessage& message)
{
    for (;;) {
        // The protocol queue is drained before any hub text is popped, so token, accept and ping
        // messages overtake texts written earlier.
        if (!mProtocolQueue.empty()) {
            message = std::move(mProtocolQueue.front());
            mProtocolQueue.pop_front();
        } else {
            zqFlashMessageQueue::Entry entry;
            if (!mOutgoing.tryPop(entry))
                return false;
            message = zqFlashOutMessage{std::move(entry.first), std::move(entry.second), mMsgMethod};
        }
        const auto client = mClientById.find(message.mConnectionId);
        // Messages for ids with no client listener in the last parse are discarded, not requeued.
        if (client == mClientById.end() || !client->second.isValid())
            continue;
        target = client->second.normalized();
        return true;
    }
}

void zqFlashLocalConnection::registerServerListeners()
{
    // One registration and one removal per pass; the rest wait in mPendingServers and
    // mStaleServers for later passes.
    registerPendingServer();
    for (const zqFlashAddress& server : mServerListeners) {
        // A server listener is stale once no client listener has its id.
        if (!mClientById.count(server.id()))
            mStaleServers.insert(server);
    }
    removeStaleServer();
}

void zqFlashLocalConnection::registerPendingServer()
{
    if (mPendingServers.empty())
        return;
    const zqFlashAddress server = std::move(mPendingServers.front());
    mPendingServers.pop_front();
    const std::string name = server.fullName();
    zqFlashSegment segment(mData);
    std::vector<std::string> names;
    // The live list is read again rather than relying on parseListeners, so a name already present
    // is not added a second time.
    segment.readListenerNames(names);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        if (!segment.addListener(name)) {
            // insert(...).second is true only the first time a name fails, so the warning appears
            // once until the name fits and is erased below.
            if (mUnfittingNames.insert(name).second)
                ZQ_WARN(sLogger, "zqFlashLocalConnection::registerServerListeners(): listener does not fit: " << name);
            return;
        }
        mUnfittingNames.erase(name);
    } else if (mOwnServers.count(server)) {
        return;  // registered already: no second entry, no second token
    } else {
        // Left by an earlier engine: taken over as it stands, without a
        // second entry of the same name.
        ZQ_INFO(sLogger, "zqFlashLocalConnection::registerServerListeners(): taking over listener: " << name);
    }
    // Owning a server, registered or taken over, issues a fresh token for its id, replacing any it
    // expected before, and queues onToken to send it.
    mOwnServers.insert(server);
    std::string token = mHooks.token();
    mExpectedTokens[server.id()] = token;
    mProtocolQueue.push_back(zqFlashOutMessage{server.id(), std::move(token), mTokenMethod});
}

void zqFlashLocalConnection::removeStaleServer()
{
    if (mStaleServers.empty())
        return;
    // The smallest address in set order goes first; it leaves the set before the attempt, so a
    // name no longer in the list is not retried unless a later pass marks it stale again.
    const zqFlashAddress server = *mStaleServers.begin();
    mStaleServers.erase(mStaleServers.begin());
    // Only an entry's first string is a name: a match on one of the two
    // strings after it would cut the peer's list mid-entry.
    if (!zqFlashSegment(mData).removeListener(server.fullName()))
        return;
    // Ownership, token and acceptance are forgotten only once the entry is really gone.
    mOwnServers.erase(server);
    mExpectedTokens.erase(server.id());
    mAccepted.erase(server.id());
}

void zqFlashLocalConnection::dumpIfChanged(std::size_t offset, std::size_t length, int number)
{
    // Cut so the copy ends at the segment's end: from offset kSize - 100, only 100 bytes are
    // taken.
    length = std::min(length, zqFlashSegment::kSize - offset);
    std::string bytes(reinterpret_cast<const char*>(mData + offset), length);
    // Each dump number keeps its own last copy in sDumps; an unchanged area prints nothing.
    const auto dumped = sDumps.find(number);
    if (dumped != sDumps.end() && dumped->second == bytes)
        return;
    sDumps[number] = std::move(bytes);
    std::printf("Dump id: %d\n", number);
    dumpHex(mData, offset, length);
}

void dumpHex(const std::uint8_t* buffer, std::size_t offset, std::size_t count)
{
    const std::uint8_t* bytes = buffer + offset;
    // A count of 20 gives one full line and one of 4 bytes, padded with 12 blanks of three spaces
    // so the character column lines up.
    for (std::size_t line = 0; line < count; line += 16) {
        const std::size_t inLine = std::min<std::size_t>(16, count - line);
        for (std::size_t i = 0; i < inLine; ++i)
            std::printf("%X%X ", bytes[line + i] >> 4, bytes[line + i] & 0x0F);
        for (std::size_t i = inLine; i < 16; ++i)
            std::printf("   ");
        for (std::size_t i = 0; i < inLine; ++i) {
            const std::uint8_t c = bytes[line + i];
            // Bytes from 0x20 to 0x7F print as themselves, any other as '.'.
            std::putchar(c >= 0x20 && c <= 0x7F ? c : '.');
        }
        std::putchar('\n');
    }
    std::printf("\n\n");
}
