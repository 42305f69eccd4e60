#include "hub/zqHubTcpServer.h"

#include "hub/zqHub.h"
#include "logging/Logger.h"

#include <chrono>
#include <csignal>

static logging::Logger sLogger("zqHub.tcpServer");

namespace {

// Long enough not to spin while the process is out of descriptors, short
// enough that clients hardly notice.
const std::chrono::milliseconds kAcceptRetryDelay(500);

} // namespace

std::shared_ptr<zqHubTcpServer> zqHubTcpServer::create(const std::shared_ptr<zqHub>& hub,
                                                       boost::asio::io_context& ioService,
                                                       const boost::asio::ip::tcp::endpoint& endpoint)
{
    // A client that goes away while the hub writes to it must cost one
    // connection, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    return std::shared_ptr<zqHubTcpServer>(new zqHubTcpServer(hub, ioService, endpoint));
}

zqHubTcpServer::zqHubTcpServer(const std::shared_ptr<zqHub>& hub, boost::asio::io_context& ioService,
                               const boost::asio::ip::tcp::endpoint& endpoint)
    : mIoService(ioService),
      mAcceptor(ioService),
      mHub(hub),
      mRetryTimer(ioService),
      mSessionLimits(zqHubTcpSession::kDefaultLimits)
{
    mAcceptor.open(endpoint.protocol());
    mAcceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    mAcceptor.bind(endpoint);
    mAcceptor.listen(128);
    ZQ_INFO(sLogger, "creating zqHubTcpServer, port: " << port());
}

zqHubTcpServer::~zqHubTcpServer()
{
    mHub.reset();
    boost::system::error_code ignored;
    mAcceptor.close(ignored);
}

std::uint16_t zqHubTcpServer::port() const
{
    return mAcceptor.local_endpoint().port();
}

void zqHubTcpServer::startAccept()
{
    auto session = zqHubTcpSession::create(mHub, mIoService, mSessionLimits);
    auto self = shared_from_this();
    mAcceptor.async_accept(session->socket(), [self, session](const boost::system::error_code& error) {
        self->handleAccept(session, error);
    });
}

void zqHubTcpServer::handleAccept(const std::shared_ptr<zqHubTcpSession>& session,
                                  const boost::system::error_code& error)
{
    if (!error) {
        session->start();
        startAccept();
        return;
    }
    if (error == boost::asio::error::operation_aborted || !mAcceptor.is_open())
        return;
    ZQ_ERROR(sLogger, "handleAccept, error:" << error);
    // Running out of descriptors is passing; the listening socket keeps
    // queueing connections, and accepting starts again after a pause.
    auto self = shared_from_this();
    mRetryTimer.expires_after(kAcceptRetryDelay);
    mRetryTimer.async_wait([self](const boost::system::error_code& waitError) {
        if (!waitError)
            self->startAccept();
    });
}
