/*
 * Passes a notification sent to "broadcast" on to the execute of every registered client target,
 * and never answers it. A request, recognised by an "id" member, is refused with an exception
 * before any client sees it. A client that throws a hub exception is logged and skipped, so the
 * remaining clients still receive the message.
 */
#include "hub/zqTargetBroadcast.h"

#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

static logging::Logger sLogger("zqHub.zqTargetBoardcast");

std::shared_ptr<zqTargetBroadcast> zqTargetBroadcast::create()
{
    return std::shared_ptr<zqTargetBroadcast>(new zqTargetBroadcast());
}

zqTargetBroadcast::~zqTargetBroadcast() {}

std::shared_ptr<zqMethodMessage> zqTargetBroadcast::execute(std::shared_ptr<zqHub> hub,
                                                            std::shared_ptr<zqMethodMessage> message)
{
    // The walk covers the clients registered when it began, whatever their
    // instances do with the notification.
    const std::vector<std::shared_ptr<zqTarget>> clients = hub->getClientTargets();
    // An mIn that is not an object has no "id" and passes this check.
    if (isObject(message->mIn) && message->mIn.getObj().count(kId))
        throw zqMulticastWithIDException("multicast message with ID");

    for (const auto& client : clients) {
        try {
            client->execute(hub, message);
        } catch (const zqHubException& e) {
            ZQ_ERROR(sLogger, "multicast exception, ignoring !");
            ZQ_ERROR(sLogger, "e.code: " << e.code << ", e.reason: " << e.reason);
        }
    }
    // An empty pointer, so the router sends no answer.
    return std::shared_ptr<zqMethodMessage>();
}

std::string zqTargetBroadcast::getTargetName()
{
    // The routing key and the name are the same text.
    return getName();
}

std::string zqTargetBroadcast::getName()
{
    return kBroadcastTarget;
}
