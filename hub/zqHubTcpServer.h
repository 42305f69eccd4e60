#pragma once

#include "hub/zqHubTcpSession.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <memory>

class zqHub;

// Listens on the given endpoint and makes one session per accepted
// connection; exactly one accept is pending while the loop runs.
class zqHubTcpServer : public std::enable_shared_from_this<zqHubTcpServer> {
public:
    static std::shared_ptr<zqHubTcpServer> create(const std::shared_ptr<zqHub>& hub,
                                                  boost::asio::io_context& ioService,
                                                  const boost::asio::ip::tcp::endpoint& endpoint);
    ~zqHubTcpServer();

    std::uint16_t port() const;
    void startAccept();

    // The bounds every later session gets; the defaults suit the hub.
    void setSessionLimits(const zqHubTcpSession::Limits& limits) { mSessionLimits = limits; }

private:
    zqHubTcpServer(const std::shared_ptr<zqHub>& hub, boost::asio::io_context& ioService,
                   const boost::asio::ip::tcp::endpoint& endpoint);

    void handleAccept(const std::shared_ptr<zqHubTcpSession>& session, const boost::system::error_code& error);
    // Counts the new session among those that have not registered; past the
    // limit the oldest of them is closed.
    void admitUnregistered(const std::shared_ptr<zqHubTcpSession>& session);

    boost::asio::io_context& mIoService;
    boost::asio::ip::tcp::acceptor mAcceptor;
    std::shared_ptr<zqHub> mHub;
    boost::asio::steady_timer mRetryTimer;
    zqHubTcpSession::Limits mSessionLimits;
    // In the order they were accepted.
    std::deque<std::weak_ptr<zqHubTcpSession>> mUnregistered;
};
