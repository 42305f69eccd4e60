#include "hub/zqHubTcpSession.h"

#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

static logging::Logger sLogger("zqHub.tcpSession");

namespace {

// Two buffers per text: a few dozen texts' worth is kept between bursts.
const std::size_t kKeptWriteBuffers = 64;
const std::size_t kLinesPerTurn = 64;

} // namespace

// Generous for any JSON text a client of the suite sends, small enough that
// one client cannot take the hub's memory.
const zqHubTcpSession::Limits zqHubTcpSession::kDefaultLimits = {16 * 1024 * 1024, 64 * 1024 * 1024};

std::shared_ptr<zqHubTcpSession> zqHubTcpSession::create(const std::shared_ptr<zqHub>& hub,
                                                         boost::asio::io_context& ioService, const Limits& limits)
{
    return std::shared_ptr<zqHubTcpSession>(new zqHubTcpSession(hub, ioService, limits));
}

zqHubTcpSession::zqHubTcpSession(const std::shared_ptr<zqHub>& hub, boost::asio::io_context& ioService,
                                 const Limits& limits)
    : mSocket(ioService),
      mRegistrationTimer(ioService),
      mHub(hub),
      mLimits(limits),
      mQueuedBytes(0),
      mWritingCount(0),
      mDisconnecting(false),
      mRegistered(false)
{
}

zqHubTcpSession::~zqHubTcpSession() = default;

void zqHubTcpSession::start()
{
    ZQ_INFO(sLogger, "zqHubTcpSession::start    " << address());
    try {
        const std::shared_ptr<zqHub> hub = mHub.lock();
        if (!hub)
            return;
        hub->join(shared_from_this());
        armRegistrationTimer();
        startRead();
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
        if (error || self->mRegistered || self->mDisconnecting)
            return;
        ZQ_INFO(sLogger, "zqHubTcpSession::registrationTimeout " << self->address() << ", not registered within "
                                                                  << self->mLimits.registrationTimeout.count()
                                                                  << " ms, disconnecting");
        self->end();
    });
}

// The read buffer holds one whole line and its "\n" at most; a line that
// does not fit makes the read fail with not_found.
void zqHubTcpSession::startRead()
{
    const std::size_t maxLine = currentMaxLine();
    auto self = shared_from_this();
    boost::asio::async_read_until(mSocket, boost::asio::dynamic_buffer(mReadBuffer, maxLine + kLineDelimiter.size()),
                                  kLineDelimiter, [self](const boost::system::error_code& error, std::size_t length) {
                                      self->handleRead(error, length);
                                  });
}

std::size_t zqHubTcpSession::currentMaxLine() const
{
    if (mRegistered)
        return mLimits.maxLineLength;
    return std::min(mLimits.maxLineLength, mLimits.maxUnregisteredLineLength);
}

void zqHubTcpSession::handleRead(const boost::system::error_code& error, std::size_t length)
{
    if (error == boost::asio::error::not_found) {
        ZQ_ERROR(sLogger, "zqHubTcpSession::handleRead " << address() << ", line longer than "
                                                          << currentMaxLine() << " bytes, disconnecting");
        end();
        return;
    }
    if (error) {
        end();
        return;
    }
    const std::shared_ptr<zqHub> hub = mHub.lock();
    if (!hub) {
        mReadBuffer.erase(0, length);
        ZQ_WARN(sLogger, "hub not found");
        return;
    }
    // The lines that arrived with the first are handled in this turn as well
    // (a bounded number, so other connections get their turn): that saves a
    // turn of the loop per line, and the texts they cause for one connection
    // queue up for one gathered write. Each fitted the read buffer, so each
    // is within the line limit.
    const auto self = shared_from_this();
    std::size_t begin = 0;
    std::size_t lineEnd = length;
    for (std::size_t handled = 1;; ++handled) {
        const std::string text(mReadBuffer, begin, lineEnd - kLineDelimiter.size() - begin);
        begin = lineEnd;
        hub->deliver(text, self);
        if (!mRegistered && hub->isRegistered(self)) {
            mRegistered = true;
            mRegistrationTimer.cancel();
        }
        if (mDisconnecting)
            return;
        const std::size_t found = mReadBuffer.find(kLineDelimiter, begin);
        if (handled == kLinesPerTurn || found == std::string::npos)
            break;
        lineEnd = found + kLineDelimiter.size();
    }
    mReadBuffer.erase(0, begin);
    startRead();
}

void zqHubTcpSession::send(const std::string& text)
{
    if (mDisconnecting)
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
    const bool idle = mWriteQueue.empty();
    mWriteQueue.push_back(text);
    mQueuedBytes += text.size() + kLineDelimiter.size();
    if (idle)
        startWrite();
}

// Everything queued goes out in one gathered write: a burst of texts to one
// connection costs one system call and wakes its reader once. Each text and
// its line end stay together, in order, so a reader never sees a text
// without its "\n". The queued strings stay where they are until the write
// completes; texts queued meanwhile wait for the next write.
void zqHubTcpSession::startWrite()
{
    mWriteBuffers.clear();
    for (const std::string& text : mWriteQueue) {
        mWriteBuffers.push_back(boost::asio::buffer(text));
        mWriteBuffers.push_back(boost::asio::buffer(kLineDelimiter));
    }
    mWritingCount = mWriteQueue.size();
    auto self = shared_from_this();
    boost::asio::async_write(mSocket, mWriteBuffers, [self](const boost::system::error_code& error, std::size_t) {
        self->handleWrite(error);
    });
}

void zqHubTcpSession::handleWrite(const boost::system::error_code& error)
{
    // After a disconnect the queue is gone and the write was cancelled.
    if (mDisconnecting)
        return;
    if (error) {
        ZQ_ERROR(sLogger, "zqHubTcpSession::handleWrite " << address() << ", error:" << error.category().name()
                                                          << ":" << error.value());
        end();
        return;
    }
    for (; mWritingCount > 0; --mWritingCount) {
        mQueuedBytes -= mWriteQueue.front().size() + kLineDelimiter.size();
        mWriteQueue.pop_front();
    }
    if (!mWriteQueue.empty()) {
        startWrite();
        return;
    }
    // An idle connection keeps no list sized for its largest burst.
    if (mWriteBuffers.capacity() > kKeptWriteBuffers)
        std::vector<boost::asio::const_buffer>().swap(mWriteBuffers);
}

// The socket closes with the session's leaving: a session that something
// still holds (a late continuation, a method object) must not keep the
// connection, and its descriptor, open.
void zqHubTcpSession::end()
{
    ZQ_INFO(sLogger, "zqHubTcpSession::end      " << address());
    const std::shared_ptr<zqHub> hub = mHub.lock();
    mHub.reset();
    if (hub)
        hub->leave(shared_from_this());
    disconnect();
}

// Ends the connection at once: the hub's structures may keep the session
// alive for a while, but the client must not be served any further.
void zqHubTcpSession::disconnect()
{
    mDisconnecting = true;
    mWriteQueue.clear();
    mWriteBuffers.clear();
    mWritingCount = 0;
    mQueuedBytes = 0;
    boost::system::error_code ignored;
    mSocket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    mSocket.close(ignored);
    mRegistrationTimer.cancel();
}
