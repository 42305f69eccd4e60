#include "hubclient/zqAsioTransport.h"

#include "hub/zqProtocol.h"
#include "hubclient/zqHubClientLogger.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>

using boost::asio::ip::tcp;

static const zqHubClientLogger sLog("hubClient.zqAsioTransport");

namespace {

// Bounded: a read that fills it without a line end fails with not_found
// instead of taking more.
std::shared_ptr<boost::asio::streambuf> newReadBuffer()
{
    return std::make_shared<boost::asio::streambuf>(kMaxLineLength + kLineDelimiter.size());
}

} // namespace

zqAsioTransport::zqAsioTransport(boost::asio::io_context& ioService)
    : mIoService(ioService),
      mSocket(std::make_shared<tcp::socket>(ioService)),
      mStrand(ioService.get_executor()),
      mReadBuffer(newReadBuffer()),
      mQueuedBytes(0),
      mConnected(false),
      mConnecting(false),
      mWriting(false),
      mConnectSerial(0)
{
    sLog.debug(this, "zqAsioTransport constructor");
}

zqAsioTransport::~zqAsioTransport() = default;

void zqAsioTransport::connect(int port, int timeoutMs)
{
    sLog.debug(this, "connect starts with port = " + std::to_string(port));
    if (mConnecting) {
        sLog.error(this, "Already connecting, request ignored");
        return;
    }
    // Closing ends what is pending on the old socket with operation_aborted;
    // each completion holds its own socket, so none outlives its object.
    boost::system::error_code ignored;
    mSocket->close(ignored);
    mSocket = std::make_shared<tcp::socket>(mIoService);
    // A partial line of the last connection must not become the start of
    // this connection's first line. A read still pending on the old socket
    // holds the old buffer.
    mReadBuffer = newReadBuffer();

    tcp::resolver resolver(mIoService);
    const tcp::resolver::results_type endpoints = resolver.resolve(kLocalhost, std::to_string(port));

    auto self = shared_from_this();
    std::shared_ptr<tcp::socket> socket = mSocket;
    mSocket->async_connect(*endpoints.begin(), [self, socket](const boost::system::error_code& error) {
        self->connectDone(error);
    });
    mConnecting = true;
    const unsigned serial = ++mConnectSerial;

    if (timeoutMs > 0) {
        mConnectTimer = std::make_shared<boost::asio::deadline_timer>(mIoService);
        mConnectTimer->expires_from_now(boost::posix_time::microseconds(static_cast<std::int64_t>(timeoutMs) * 1000));
        mConnectTimer->async_wait([self, serial](const boost::system::error_code& error) {
            self->onConnectTimeout(error, serial);
        });
    }
}

void zqAsioTransport::connectDone(const boost::system::error_code& error)
{
    if (mConnectTimer)
        mConnectTimer->cancel();
    // Cleared before the callbacks, which may connect again.
    mConnecting = false;
    sLog.debug(this, "connectDone starts");
    if (error) {
        sLog.error(this, "ConnectDone returns with error: " + error.message() + " value " +
                             std::to_string(error.value()));
        mConnected = false;
        onConnectionClosed(error);
    } else {
        mConnected = true;
        startRead();
        // Texts queued before the connect, or left by a failed write, go out
        // first.
        if (!mSendQueue.empty() && !mWriting)
            startWrite();
        onConnected();
    }
    sLog.debug(this, "connectDone ends");
}

// A timer that expired just as its connect completed, or that belongs to an
// earlier connect, must not close the socket: that would end a connection
// the owner has already been told is up.
void zqAsioTransport::onConnectTimeout(const boost::system::error_code& error, unsigned connectSerial)
{
    if (error == boost::asio::error::operation_aborted || connectSerial != mConnectSerial || !mConnecting) {
        sLog.info(this, "onConnectTimeout: timeout canceled!");
        return;
    }
    sLog.info(this, "Connect timeout!");
    // The pending connect then completes with operation_aborted.
    boost::system::error_code ignored;
    mSocket->close(ignored);
    mConnected = false;
}

void zqAsioTransport::disconnect()
{
    sLog.info(this, "Shutting down socket");
    mConnected = false;
    try {
        mSocket->shutdown(tcp::socket::shutdown_both);
        sLog.info(this, "Disconnecting socket");
        mSocket->close();
    } catch (const boost::system::system_error& e) {
        sLog.error(this, std::string("Caught exception") + e.what());
    }
}

void zqAsioTransport::startRead()
{
    auto self = shared_from_this();
    std::shared_ptr<tcp::socket> socket = mSocket;
    std::shared_ptr<boost::asio::streambuf> buffer = mReadBuffer;
    boost::asio::async_read_until(
        *socket, *buffer, kLineDelimiter,
        boost::asio::bind_executor(mStrand, [self, socket, buffer](const boost::system::error_code& error,
                                                                   std::size_t length) {
            self->readDone(socket, buffer, error, length);
        }));
}

void zqAsioTransport::readDone(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket,
                               const std::shared_ptr<boost::asio::streambuf>& buffer,
                               const boost::system::error_code& error, std::size_t length)
{
    if (wasEnded(socket))
        return;
    if (error == boost::asio::error::not_found && socket == mSocket) {
        endConnection("readDone: line longer than " + std::to_string(kMaxLineLength) + " bytes, disconnecting",
                      boost::asio::error::message_size);
        return;
    }
    if (error) {
        if (error == boost::asio::error::operation_aborted && !mConnected) {
            onConnectionClosed(boost::system::error_code());
            return;
        }
        sLog.error(this, "readDone: error!");
        onConnectionClosed(error);
        return;
    }
    // A line of a connection that a new connect replaced: the buffer now
    // belongs to the new one.
    if (socket != mSocket)
        return;
    const auto bytes = buffer->data();
    const std::string line(boost::asio::buffers_begin(bytes),
                           boost::asio::buffers_begin(bytes) + (length - kLineDelimiter.size()));
    buffer->consume(length);
    processReceivedMessage(line);
    if (!mConnected) {
        onConnectionClosed(boost::system::error_code());
        return;
    }
    // After a connect made while handling the line, the new connection's
    // completion starts reading; a read started here as well would be a
    // second one on the same socket and buffer.
    if (socket == mSocket)
        startRead();
}

// Closes the connection and puts an unopened socket in its place, as a
// connect would, so that a later write fails and is reported rather than
// going to a closed descriptor. The flag stays set: the connection is broken,
// as after a failed read.
void zqAsioTransport::endConnection(const std::string& why, const boost::system::error_code& error)
{
    sLog.error(this, why);
    boost::system::error_code ignored;
    mSocket->close(ignored);
    // Sockets whose completions have all run are gone: the list holds only
    // those that still have one pending.
    mEndedSockets.erase(std::remove_if(mEndedSockets.begin(), mEndedSockets.end(),
                                       [](const std::weak_ptr<tcp::socket>& ended) { return ended.expired(); }),
                        mEndedSockets.end());
    mEndedSockets.push_back(mSocket);
    mSocket = std::make_shared<tcp::socket>(mIoService);
    // The room a long line took is given back now, not at the next connect.
    mReadBuffer = newReadBuffer();
    onConnectionClosed(error);
}

// The current socket is never an ended one: an end puts a new one in its
// place at once. Every line read comes from it, and takes no look at the list.
bool zqAsioTransport::wasEnded(const std::shared_ptr<tcp::socket>& socket) const
{
    if (socket == mSocket)
        return false;
    return std::any_of(mEndedSockets.begin(), mEndedSockets.end(),
                       [&socket](const std::weak_ptr<tcp::socket>& ended) { return ended.lock() == socket; });
}

// Connected, and not replaced by a connect still under way or by the unopened
// socket that an end leaves.
bool zqAsioTransport::isConnectionUp() const
{
    return mConnected && !mConnecting && mSocket->is_open();
}

void zqAsioTransport::send(std::string text)
{
    text += kLineDelimiter;
    auto self = shared_from_this();
    boost::asio::post(mStrand, [self, text = std::move(text)]() mutable { self->dispatchSend(text); });
}

// Not gated on the connection: without one the write fails and is reported,
// and the text waits at the front of the queue for the next connect.
void zqAsioTransport::dispatchSend(std::string& text)
{
    sLog.debug(this, "dispatchSend");
    // A peer that takes nothing, or a connection that never comes, would let
    // the queue grow for as long as the owner sends.
    if (mQueuedBytes + text.size() > kMaxWriteQueueBytes) {
        const std::string why = "dispatchSend: more than " + std::to_string(kMaxWriteQueueBytes) +
                                " bytes waiting to be written, text dropped";
        // Only a connection whose peer takes too little is ended for it. The
        // texts of a burst behind the one that ended it, and texts sent with
        // no connection or a connect under way, find nothing to end: the
        // owner was told of the end, or hears of the connect, already.
        if (isConnectionUp())
            endConnection(why + ", disconnecting", boost::asio::error::no_buffer_space);
        else
            sLog.error(this, why);
        return;
    }
    const bool idle = mSendQueue.empty();
    mQueuedBytes += text.size();
    mSendQueue.push_back(std::move(text));
    if (idle)
        startWrite();
}

void zqAsioTransport::startWrite()
{
    mWriting = true;
    auto self = shared_from_this();
    std::shared_ptr<tcp::socket> socket = mSocket;
    boost::asio::async_write(
        *socket, boost::asio::buffer(mSendQueue.front()),
        boost::asio::bind_executor(mStrand, [self, socket](const boost::system::error_code& error, std::size_t) {
            self->writeDone(socket, error);
        }));
}

void zqAsioTransport::writeDone(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket,
                                const boost::system::error_code& error)
{
    mWriting = false;
    if (!error) {
        mQueuedBytes -= mSendQueue.front().size();
        mSendQueue.pop_front();
    } else if (!wasEnded(socket)) {
        onConnectionClosed(error);
    }
    if (mSendQueue.empty() || mWriting)
        return;
    // After a failed write the queue waits for the next connect. A write of
    // an earlier connection that was still outstanding when the current one
    // came up kept that connection from starting its own.
    if (socket == mSocket ? !error : isConnectionUp())
        startWrite();
}
