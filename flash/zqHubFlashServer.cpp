#include "flash/zqHubFlashServer.h"

#include "flash/zqFlashLocalConnection.h"
#include "flash/zqFlashShm.h"
#include "flash/zqHubFlashSession.h"
#include "hub/zqHub.h"
#include "hub/zqJson.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <exception>
#include <set>

static logging::Logger sLogger("zqHub.flashServer");

namespace {

const std::chrono::milliseconds kPollPeriod(10);

} // namespace

std::shared_ptr<zqHubFlashServer> zqHubFlashServer::create(std::shared_ptr<zqHub> /*hub*/)
{
    return std::shared_ptr<zqHubFlashServer>();
}

zqHubFlashServer::zqHubFlashServer(std::shared_ptr<zqHub> hub)
    : zqHubFlashServer(std::move(hub), [] { zqFlashShm::instance().poll(); },
                       []() -> zqFlashLocalConnection& { return zqFlashLocalConnection::getInstance(); },
                       [] { zqFlashShm::instance().stop(); })
{
}

zqHubFlashServer::zqHubFlashServer(std::shared_ptr<zqHub> hub, Poll poll, EngineAccess engine, Poll finish)
    : mHub(std::move(hub)),
      mStopped(false),
      mPoll(std::move(poll)),
      mEngine(std::move(engine)),
      mFinish(std::move(finish))
{
}

zqHubFlashServer::~zqHubFlashServer()
{
    mStopped = true;
    if (mThread && mThread->joinable()) {
        // The polling thread holds the server while it runs, so the last
        // owner may be that thread itself, which cannot wait for its own end.
        if (mThread->get_id() == std::this_thread::get_id())
            mThread->detach();
        else
            mThread->join();
    }
}

void zqHubFlashServer::start()
{
    auto self = shared_from_this();
    mThread = std::make_shared<std::thread>([self] { self->threadBody(); });
}

void zqHubFlashServer::stop()
{
    if (mStopped.exchange(true))
        return;
    if (mThread) {
        mThread->join();
        mThread.reset();
    }
    // Sessions hold the server: dropping them here lets both go once the hub
    // holds no request of theirs. Their late answers find no connection.
    std::map<std::string, std::shared_ptr<zqHubFlashSession>> sessions;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        sessions.swap(mSessions);
        mConnectionIds.clear();
    }
}

void zqHubFlashServer::threadBody()
{
    ZQ_INFO(sLogger, "zqHubFlashServer::threadBody(): flash server thread started");
    for (;;) {
        pollOnce();
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + kPollPeriod);
        if (mStopped)
            break;
    }
    // Flash clients would otherwise go on writing to server listeners that
    // nobody reads, and a later hub would find them registered.
    mFinish();
}

void zqHubFlashServer::pollOnce()
{
    mPoll();
    syncSessions();
    pollMessages();
}

void zqHubFlashServer::syncSessions()
{
    const std::set<std::string> ids = mEngine().getConnections();
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::string& id : ids) {
        if (mSessions.count(id))
            continue;
        const std::shared_ptr<zqHubFlashSession> session = zqHubFlashSession::create(mHub, shared_from_this());
        mSessions[id] = session;
        mConnectionIds[session] = id;
    }
    for (auto entry = mSessions.begin(); entry != mSessions.end();) {
        if (ids.count(entry->first)) {
            ++entry;
            continue;
        }
        mConnectionIds.erase(entry->second);
        entry = mSessions.erase(entry);
    }
}

void zqHubFlashServer::pollMessages()
{
    std::string id;
    std::string text;
    while (mEngine().read(id, text)) {
        if (!getSession(id))
            continue;
        auto self = shared_from_this();
        boost::asio::post(mHub->getIoService(), [self, text = std::move(text), id = std::move(id)] {
            self->processMessage(text, id);
        });
    }
}

void zqHubFlashServer::processMessage(const std::string& text, const std::string& connectionId)
{
    std::shared_ptr<zqHubFlashSession> session = getSession(connectionId);
    if (!session) {
        ZQ_ERROR(sLogger, "zqHubFlashServer::processMessage(): response to unknown session");
        return;
    }
    try {
        const auto request = zqMethodMessage::createRequest(kZQHubFrom, kMethodFlashParse, kZQCurrentTarget,
                                                            zqJson::Object{{kFlashMsg, text}}, session);
        // An answer set at once (no "zq" instance, say) goes nowhere: Flash
        // gets nothing, and the hub need not keep the request.
        if (mHub->requestFromClient(request))
            mHub->removeFromIncoming(session, request->getId(), false);
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqHubFlashServer::processMessage(): " << e.what());
    }
}

void zqHubFlashServer::sendToFlash(const std::string& text, const std::shared_ptr<zqHubFlashSession>& session)
{
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto entry = mConnectionIds.find(session);
        if (entry == mConnectionIds.end())
            return;
        id = entry->second;
    }
    zqJson::Value answer;
    try {
        answer = zqJson::read(text);
    } catch (const zqJson::ParseError&) {
        // Not JSON counts as null, which fails as a type below.
    }
    const zqJson::Value& result = zqJson::findValue(answer.getObj(), kResult);
    const std::string& msg = zqJson::findValue(result.getObj(), kFlashMsg).getStr();
    mEngine().write(id, msg);
}

std::shared_ptr<zqHubFlashSession> zqHubFlashServer::getSession(const std::string& connectionId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto entry = mSessions.find(connectionId);
    return entry == mSessions.end() ? std::shared_ptr<zqHubFlashSession>() : entry->second;
}
