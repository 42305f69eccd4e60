#pragma once

#include "hub/zqHubParticipant.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

class zqHub;

// One accepted client connection: "\n"-framed JSON texts in both directions.
// The session reads and writes the socket itself when it is ready, so a text
// costs no more system calls than it must: one wait per burst of input, one
// write per burst of output.
class zqHubTcpSession : public zqHubParticipant, public std::enable_shared_from_this<zqHubTcpSession> {
public:
    // A client that sends a longer line, or lets more bytes pile up unread,
    // is disconnected; the hub goes on with everyone else.
    struct Limits {
        std::size_t maxLineLength;
        std::size_t maxWriteQueueBytes;
        // Until it registers, a connection may be anyone on the machine and
        // has only a small registration text to send: a short line, a little
        // time, and one of a few places (the server keeps the count).
        std::size_t maxUnregisteredLineLength = 64 * 1024;
        std::chrono::milliseconds registrationTimeout = std::chrono::seconds(30);
        std::size_t maxUnregisteredSessions = 64;
        // A peer that ended its side, or sent a line over the limit, still
        // gets what was answered before, and the rest of its input is read
        // and dropped; one that does not take the answers, or does not end
        // its input, within this wait is cut off.
        std::chrono::milliseconds closingTimeout = std::chrono::seconds(10);
    };
    static const Limits kDefaultLimits;

    static std::shared_ptr<zqHubTcpSession> create(const std::shared_ptr<zqHub>& hub,
                                                   boost::asio::io_context& ioService,
                                                   const Limits& limits = kDefaultLimits);
    ~zqHubTcpSession() override;

    boost::asio::ip::tcp::socket& socket() { return mSocket; }
    void start();
    void send(const std::string& text) override;
    bool isTokenRequired() const override { return true; }
    // Leaves the hub and closes the socket; the connection is not served
    // any further.
    void end();
    bool hasHub() const { return !mHub.expired(); }
    // Registered once: a connection that had the token keeps the limits of
    // a registered one.
    bool isRegistered() const { return mRegistered; }
    bool isClosed() const { return mDisconnecting; }

private:
    zqHubTcpSession(const std::shared_ptr<zqHub>& hub, boost::asio::io_context& ioService, const Limits& limits);

    void armRegistrationTimer();
    std::size_t currentMaxLine() const;
    void startRead();
    void readLater();
    void readAvailable();
    // What handling the read buffer's lines left: the connection closed, no
    // whole line, or whole lines for a later turn.
    enum class Lines { closed, none, more };
    Lines handleLines();
    void lineTooLong();
    void endAfterWrites();
    void armClosingTimer();
    void writesDone();
    void discardInput();
    void leaveHub();
    void flush();
    void writeFailed(const boost::system::error_code& error);
    void stopWriting();
    void disconnect();
    const void* address() const { return static_cast<const zqHubParticipant*>(this); }

    // While a connection's lines are handled, texts for any connection are
    // only queued; they go out when the lines are done (TurnScope).
    class TurnScope;

    boost::asio::ip::tcp::socket mSocket;
    boost::asio::steady_timer mRegistrationTimer;
    std::string mReadBuffer;
    // No line end lies before this offset of the read buffer.
    std::size_t mScanned;
    // Each text with its line end, in order. The front one may be written
    // in part: mWriteOffset of its bytes are out.
    std::deque<std::string> mWriteQueue;
    std::size_t mWriteOffset;
    // Weak: the hub holds its registered sessions (through the registry), so
    // a strong pointer back would keep both alive for good once the loop ends.
    std::weak_ptr<zqHub> mHub;
    Limits mLimits;
    std::size_t mQueuedBytes;
    bool mWriteWaiting;
    bool mFlushDeferred;
    bool mDisconnecting;
    // Left the hub and hands it no more lines; the write queue still goes
    // out, and what the peer still sends is dropped.
    bool mClosing;
    // The peer has ended its side: nothing is left to read.
    bool mInputEnded;
    bool mRegistered;
    // Apart from the fields that every text touches: it runs once, at the end.
    boost::asio::steady_timer mClosingTimer;
};
