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
        admitUnregistered(session);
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

// Anyone on the machine can connect without the token. Closing the oldest
// rather than refusing the newest keeps a peer that holds connections open
// from locking out the suite's own processes, which register within
// milliseconds of connecting.
void zqHubTcpServer::admitUnregistered(const std::shared_ptr<zqHubTcpSession>& session)
{
    for (auto entry = mUnregistered.begin(); entry != mUnregistered.end();) {
        const std::shared_ptr<zqHubTcpSession> held = entry->lock();
        if (!held || held->isRegistered() || held->isClosed())
            entry = mUnregistered.erase(entry);
        else
            ++entry;
    }
    while (!mUnregistered.empty() && mUnregistered.size() >= mSessionLimits.maxUnregisteredSessions) {
        const std::shared_ptr<zqHubTcpSession> oldest = mUnregistered.front().lock();
        mUnregistered.pop_front();
        if (!oldest)
            continue;
        ZQ_ERROR(sLogger, "handleAccept, more than " << mSessionLimits.maxUnregisteredSessions
                                                     << " connections not registered, closing the oldest: "
                                                     << static_cast<const zqHubParticipant*>(oldest.get()));
        oldest->end();
    }
    mUnregistered.push_back(session);
}
