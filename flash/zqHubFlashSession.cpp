#include "flash/zqHubFlashSession.h"

#include "flash/zqHubFlashServer.h"
#include "logging/Logger.h"

#include <exception>

static logging::Logger sLogger("zqHub.flashSession");

std::shared_ptr<zqHubFlashSession> zqHubFlashSession::create(std::shared_ptr<zqHub> hub,
                                                             std::shared_ptr<zqHubFlashServer> server)
{
    return std::shared_ptr<zqHubFlashSession>(new zqHubFlashSession(std::move(hub), std::move(server)));
}

zqHubFlashSession::zqHubFlashSession(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubFlashServer> server)
    : mHub(std::move(hub)), mServer(std::move(server))
{
}

void zqHubFlashSession::send(const std::string& text)
{
    // The hub also sends here from paths that do not expect a participant to
    // fail (a lost client's forwarded requests): nothing may escape.
    try {
        mServer->sendToFlash(text, shared_from_this());
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqHubFlashSession::send: " << e.what());
    }
}
