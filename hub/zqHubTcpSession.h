#pragma once

#include "hub/zqHubParticipant.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

class zqHub;

// One accepted client connection: "\n"-framed JSON texts in both directions,
// one read pending, at most one write pending.
class zqHubTcpSession : public zqHubParticipant, public std::enable_shared_from_this<zqHubTcpSession> {
public:
    // A client that sends a longer line, or lets more bytes pile up unread,
    // is disconnected; the hub goes on with everyone else.
    struct Limits {
        std::size_t maxLineLength;
        std::size_t maxWriteQueueBytes;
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
    void end();
    bool hasHub() const { return static_cast<bool>(mHub); }

private:
    zqHubTcpSession(const std::shared_ptr<zqHub>& hub, boost::asio::io_context& ioService, const Limits& limits);

    void startRead();
    void handleRead(const boost::system::error_code& error, std::size_t length);
    void startWrite();
    void handleWrite(const boost::system::error_code& error);
    void disconnect();
    const void* address() const { return static_cast<const zqHubParticipant*>(this); }

    boost::asio::ip::tcp::socket mSocket;
    boost::asio::streambuf mReadBuffer;
    std::deque<std::string> mWriteQueue;
    std::string mWriteBuffer;
    std::shared_ptr<zqHub> mHub;
    Limits mLimits;
    std::size_t mQueuedBytes;
    bool mDisconnecting;
};
