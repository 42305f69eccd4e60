#include "hub/zqHubTcpSession.h"

#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

static logging::Logger sLogger("zqHub.tcpSession");

namespace {

const std::size_t kLinesPerTurn = 64;
// Bytes taken from the socket at a time, and texts gathered into one write.
const std::size_t kReadChunk = 65536;
const int kGatheredTexts = 64;
// A closing connection drops what its peer still sends; one that sends
// without pause gets this many reads a turn, then the others get theirs.
const int kDiscardReadsPerTurn = 16;

// What one thread's handling of a connection's lines has queued for which
// connections.
struct Turn {
    int depth = 0;
    std::vector<std::shared_ptr<zqHubTcpSession>> pending;
};
thread_local Turn tTurn;

char* readChunk()
{
    thread_local std::unique_ptr<char[]> chunk(new char[kReadChunk]);
    return chunk.get();
}

boost::system::error_code lastError()
{
    return boost::system::error_code(errno, boost::system::system_category());
}

} // namespace

const zqHubTcpSession::Limits zqHubTcpSession::kDefaultLimits = {kMaxLineLength, kMaxWriteQueueBytes};

std::shared_ptr<zqHubTcpSession> zqHubTcpSession::create(const std::shared_ptr<zqHub>& hub,
                                                         boost::asio::io_context& ioService, const Limits& limits)
{
    return std::shared_ptr<zqHubTcpSession>(new zqHubTcpSession(hub, ioService, limits));
}

zqHubTcpSession::zqHubTcpSession(const std::shared_ptr<zqHub>& hub, boost::asio::io_context& ioService,
                                 const Limits& limits)
    : mSocket(ioService),
      mRegistrationTimer(ioService),
      mScanned(0),
      mWriteOffset(0),
      mHub(hub),
      mLimits(limits),
      mQueuedBytes(0),
      mWriteWaiting(false),
      mFlushDeferred(false),
      mDisconnecting(false),
      mClosing(false),
      mInputEnded(false),
      mRegistered(false),
      mClosingTimer(ioService)
{
}

zqHubTcpSession::~zqHubTcpSession() = default;

// Texts queued while lines are handled go out together when the outermost
// scope ends: a burst of lines answered to one connection costs one write
// and wakes its reader once. Nothing waits for more input.
class zqHubTcpSession::TurnScope {
public:
    TurnScope() { ++tTurn.depth; }
    ~TurnScope()
    {
        if (--tTurn.depth > 0)
            return;
        // Flushing sends nothing new, so the list does not change under the loop.
        for (const auto& session : tTurn.pending) {
            session->mFlushDeferred = false;
            if (session->mWriteWaiting)
                continue;
            try {
                session->flush();
            } catch (const std::exception& e) {
                ZQ_ERROR(sLogger, "zqHubTcpSession::flush " << session->address() << ", error: " << e.what());
            }
        }
        tTurn.pending.clear();
    }
    TurnScope(const TurnScope&) = delete;
    TurnScope& operator=(const TurnScope&) = delete;
};

void zqHubTcpSession::start()
{
    ZQ_INFO(sLogger, "zqHubTcpSession::start    " << address());
    try {
        const std::shared_ptr<zqHub> hub = mHub.lock();
        if (!hub)
            return;
        hub->join(shared_from_this());
        armRegistrationTimer();
        // The client may have written already: the first look at the socket
        // is a read, in a completion of its own like every later one.
        readLater();
    } catch (const zqHubException& e) {
        ZQ_ERROR(sLogger, "zqHubTcpSession::start:   " << address() << " can't start tcp connection: " << e.code
                                                        << ", " << e.reason);
    } catch (const std::exception& e) {
        // Whatever a method object throws when told of the connection must
        // cost this connection only: out of the accept handler it would stop
        // the hub from accepting anyone.
        ZQ_ERROR(sLogger, "zqHubTcpSession::start:   " << address() << " can't start tcp connection: " << e.what());
    } catch (...) {
        ZQ_ERROR(sLogger, "zqHubTcpSession::start:   " << address() << " can't start tcp connection: unknown exception");
    }
}

void zqHubTcpSession::armRegistrationTimer()
{
    auto self = shared_from_this();
    mRegistrationTimer.expires_after(mLimits.registrationTimeout);
    mRegistrationTimer.async_wait([self](const boost::system::error_code& error) {
        if (error || self->mRegistered || self->mDisconnecting || self->mClosing)
            return;
        ZQ_INFO(sLogger, "zqHubTcpSession::registrationTimeout " << self->address() << ", not registered within "
                                                                  << self->mLimits.registrationTimeout.count()
                                                                  << " ms, disconnecting");
        self->end();
    });
}

// Waits until the socket has something to read; everything that was there
// was taken before. A closing connection drops what comes.
void zqHubTcpSession::startRead()
{
    auto self = shared_from_this();
    mSocket.async_wait(boost::asio::socket_base::wait_read, [self](const boost::system::error_code& error) {
        if (self->mDisconnecting)
            return;
        if (error) {
            self->end();
            return;
        }
        if (self->mClosing)
            self->discardInput();
        else
            self->readAvailable();
    });
}

// Reads in a completion of its own, without waiting for the socket.
void zqHubTcpSession::readLater()
{
    auto self = shared_from_this();
    boost::asio::post(mSocket.get_executor(), [self] {
        if (!self->mDisconnecting)
            self->readAvailable();
    });
}

std::size_t zqHubTcpSession::currentMaxLine() const
{
    if (mRegistered)
        return mLimits.maxLineLength;
    return std::min(mLimits.maxLineLength, mLimits.maxUnregisteredLineLength);
}

// Takes what the socket has, handles the whole lines, and goes back to
// waiting once a read came back short (the socket had no more). The read
// buffer holds one whole line and its "\n" at most.
void zqHubTcpSession::readAvailable()
{
    TurnScope turn;
    bool drained = false;
    for (;;) {
        const Lines lines = handleLines();
        if (lines == Lines::closed)
            return;
        if (lines == Lines::more) {
            // More lines than one turn handles: the rest in a later turn,
            // so other connections get theirs.
            readLater();
            return;
        }
        if (drained) {
            startRead();
            return;
        }
        const std::size_t limit = currentMaxLine() + kLineDelimiter.size();
        if (mReadBuffer.size() >= limit) {
            lineTooLong();
            return;
        }
        const std::size_t room = std::min(kReadChunk, limit - mReadBuffer.size());
        char* chunk = readChunk();
        const ssize_t received = ::recv(mSocket.native_handle(), chunk, room, MSG_DONTWAIT);
        if (received > 0) {
            mReadBuffer.append(chunk, static_cast<std::size_t>(received));
            drained = static_cast<std::size_t>(received) < room;
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            startRead();
            return;
        }
        // A peer that half-closes after its requests still reads the answers.
        if (received == 0) {
            mInputEnded = true;
            endAfterWrites();
        } else {
            end();
        }
        return;
    }
}

void zqHubTcpSession::lineTooLong()
{
    ZQ_ERROR(sLogger, "zqHubTcpSession::handleRead " << address() << ", line longer than " << currentMaxLine()
                                                      << " bytes, disconnecting");
    endAfterWrites();
}

// Hands the whole lines in the read buffer to the hub, a bounded number per
// turn. Each fitted the read buffer, so each is within the line limit. Says what
// it left.
zqHubTcpSession::Lines zqHubTcpSession::handleLines()
{
    const std::shared_ptr<zqHub> hub = mHub.lock();
    if (!hub) {
        const std::size_t found = mReadBuffer.find(kLineDelimiter, mScanned);
        if (found == std::string::npos)
            return Lines::none;
        mReadBuffer.erase(0, found + kLineDelimiter.size());
        ZQ_WARN(sLogger, "hub not found");
        return Lines::closed;
    }
    const auto self = shared_from_this();
    std::size_t begin = 0;
    Lines left = Lines::none;
    for (std::size_t handled = 0;; ++handled) {
        const std::size_t found = mReadBuffer.find(kLineDelimiter, std::max(begin, mScanned));
        if (found == std::string::npos)
            break;
        if (handled == kLinesPerTurn) {
            left = Lines::more;
            break;
        }
        const std::string text(mReadBuffer, begin, found - begin);
        begin = found + kLineDelimiter.size();
        hub->deliver(text, self);
        if (!mRegistered && hub->isRegistered(self)) {
            mRegistered = true;
            mRegistrationTimer.cancel();
        }
        if (mDisconnecting)
            return Lines::closed;
    }
    mReadBuffer.erase(0, begin);
    // A connection that once sent a long line does not keep its room.
    if (mReadBuffer.empty() && mReadBuffer.capacity() > kReadChunk)
        std::string().swap(mReadBuffer);
    mScanned = left == Lines::more ? 0 : mReadBuffer.size();
    return left;
}

void zqHubTcpSession::send(const std::string& text)
{
    if (mDisconnecting || mClosing)
        return;
    if (mQueuedBytes + text.size() + kLineDelimiter.size() > mLimits.maxWriteQueueBytes) {
        ZQ_ERROR(sLogger, "zqHubTcpSession::send " << address() << ", more than " << mLimits.maxWriteQueueBytes
                                                   << " bytes waiting to be written, disconnecting");
        // send must not call back into the router, which is in the middle of
        // routing; the session leaves the hub in a completion of its own.
        mDisconnecting = true;
        auto self = shared_from_this();
        boost::asio::post(mSocket.get_executor(), [self] { self->end(); });
        return;
    }
    std::string line;
    line.reserve(text.size() + kLineDelimiter.size());
    line.append(text).append(kLineDelimiter);
    mQueuedBytes += line.size();
    mWriteQueue.push_back(std::move(line));
    // A pending wait for the socket writes it when the socket takes more.
    if (mWriteWaiting)
        return;
    if (tTurn.depth > 0) {
        if (!mFlushDeferred) {
            mFlushDeferred = true;
            tTurn.pending.push_back(shared_from_this());
        }
        return;
    }
    flush();
}

// Writes as much of the queue as the socket takes, the texts gathered into
// one system call, each with its line end, in order. What is left waits for
// the socket to take more.
void zqHubTcpSession::flush()
{
    while (!mDisconnecting && !mWriteQueue.empty()) {
        iovec parts[kGatheredTexts];
        int count = 0;
        std::size_t offered = 0;
        for (auto text = mWriteQueue.begin(); text != mWriteQueue.end() && count < kGatheredTexts; ++text) {
            const std::size_t skip = count == 0 ? mWriteOffset : 0;
            parts[count].iov_base = const_cast<char*>(text->data()) + skip;
            parts[count].iov_len = text->size() - skip;
            offered += parts[count].iov_len;
            ++count;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t written = ::sendmsg(mSocket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                writeFailed(lastError());
                return;
            }
        }
        std::size_t left = written > 0 ? static_cast<std::size_t>(written) : 0;
        const bool all = left == offered;
        while (left > 0) {
            const std::size_t rest = mWriteQueue.front().size() - mWriteOffset;
            if (left < rest) {
                mWriteOffset += left;
                break;
            }
            left -= rest;
            mQueuedBytes -= mWriteQueue.front().size();
            mWriteQueue.pop_front();
            mWriteOffset = 0;
        }
        if (!all)
            break;
    }
    if (mDisconnecting)
        return;
    if (mWriteQueue.empty()) {
        if (mClosing)
            writesDone();
        return;
    }
    mWriteWaiting = true;
    auto self = shared_from_this();
    mSocket.async_wait(boost::asio::socket_base::wait_write, [self](const boost::system::error_code& error) {
        self->mWriteWaiting = false;
        // After a disconnect the queue is gone and the wait was cancelled.
        if (self->mDisconnecting)
            return;
        if (error) {
            self->writeFailed(error);
            return;
        }
        self->flush();
    });
}

// send may be in the middle of routing, which must not be called back: the
// session leaves the hub in a completion of its own.
void zqHubTcpSession::writeFailed(const boost::system::error_code& error)
{
    ZQ_ERROR(sLogger, "zqHubTcpSession::handleWrite " << address() << ", error:" << error.category().name() << ":"
                                                      << error.value());
    stopWriting();
    auto self = shared_from_this();
    boost::asio::post(mSocket.get_executor(), [self] { self->end(); });
}

// The socket closes with the session's leaving: a session that something
// still holds (a late continuation, a method object) must not keep the
// connection, and its descriptor, open.
void zqHubTcpSession::end()
{
    leaveHub();
    disconnect();
}

// The peer has said all it will say, or more than it may: the connection
// leaves the hub now, but the texts queued for it before, answers to its
// last lines among them, go out first and the socket closes behind them.
// Texts routed to it from here on are dropped, as after any end.
void zqHubTcpSession::endAfterWrites()
{
    mClosing = true;
    mRegistrationTimer.cancel();
    leaveHub();
    if (mDisconnecting)
        return;
    // No line is taken from it any more, and it may hold a line's worth.
    std::string().swap(mReadBuffer);
    mScanned = 0;
    if (mInputEnded && mWriteQueue.empty()) {
        disconnect();
        return;
    }
    armClosingTimer();
    // Dropped from the start, not only once the answers are out: a peer
    // that writes all before it reads takes no answer while its writing
    // is held up.
    if (!mInputEnded)
        startRead();
    if (mWriteQueue.empty()) {
        writesDone();
        return;
    }
    // Inside a turn the turn's end writes the queue; a pending wait for the
    // socket writes it when the socket takes more.
    if (!mWriteWaiting && !mFlushDeferred)
        flush();
}

void zqHubTcpSession::armClosingTimer()
{
    auto self = shared_from_this();
    mClosingTimer.expires_after(mLimits.closingTimeout);
    mClosingTimer.async_wait([self](const boost::system::error_code& error) {
        if (error || self->mDisconnecting)
            return;
        const std::string what = self->mWriteQueue.empty()
                                     ? std::string("input not ended")
                                     : std::to_string(self->mQueuedBytes) + " bytes not taken";
        ZQ_INFO(sLogger, "zqHubTcpSession::closingTimeout " << self->address() << ", " << what << " within "
                                                             << self->mLimits.closingTimeout.count()
                                                             << " ms, disconnecting");
        self->disconnect();
    });
}

// Every answer is out. The socket closes once the peer has ended its side
// too: closing with its input unread would make the system reset the
// connection and throw away what it has not yet delivered. Until then the
// peer reads an orderly end behind the last answer.
void zqHubTcpSession::writesDone()
{
    if (mInputEnded) {
        disconnect();
        return;
    }
    boost::system::error_code ignored;
    mSocket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

// Reads and drops what the peer sends until it ends its side; the closing
// timer bounds how long that may take.
void zqHubTcpSession::discardInput()
{
    for (int reads = 0; reads < kDiscardReadsPerTurn; ++reads) {
        const ssize_t received = ::recv(mSocket.native_handle(), readChunk(), kReadChunk, MSG_DONTWAIT);
        if (received > 0 || (received < 0 && errno == EINTR))
            continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (received < 0) {
            end();
            return;
        }
        // With answers still queued, the last write closes the socket.
        mInputEnded = true;
        if (mWriteQueue.empty())
            disconnect();
        return;
    }
    startRead();
}

void zqHubTcpSession::leaveHub()
{
    ZQ_INFO(sLogger, "zqHubTcpSession::end      " << address());
    const std::shared_ptr<zqHub> hub = mHub.lock();
    mHub.reset();
    if (hub)
        hub->leave(shared_from_this());
}

// Ends the connection at once: the hub's structures may keep the session
// alive for a while, but the client must not be served any further.
void zqHubTcpSession::disconnect()
{
    stopWriting();
    boost::system::error_code ignored;
    mSocket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    mSocket.close(ignored);
    mRegistrationTimer.cancel();
    mClosingTimer.cancel();
}

// Nothing more goes out: the queue and what it counted are dropped.
void zqHubTcpSession::stopWriting()
{
    mDisconnecting = true;
    mWriteQueue.clear();
    mWriteOffset = 0;
    mQueuedBytes = 0;
}
