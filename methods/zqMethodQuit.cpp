/*
 * Handles the hub's "quit" request: it reads two optional parameters, whether the caller is told
 * to quit too and a kill timeout, and refuses either one when it has the wrong type, all before
 * any instance is told to quit. It then passes them to quitAll. quitAll sends one shared quit
 * notification to each registered instance, logs and skips any send that fails, and only then
 * starts the hub's shut-down, so the true answer is set after the shut-down has begun.
 */
#include "methods/zqMethodQuit.h"

#include "hub/zqClientInstance.h"
#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqHubDummyParticipant.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodClients.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

#include <cstdint>

static logging::Logger sLogger("zqHub.zqMethodQuit");

std::shared_ptr<zqMethodQuit> zqMethodQuit::create()
{
    return std::shared_ptr<zqMethodQuit>(new zqMethodQuit());
}

zqMethodTable zqMethodQuit::getMethods()
{
    zqMethodTable table;
    table[kMethodQuit] = bindMethodHandler(shared_from_this(), &zqMethodQuit::quit);
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodQuit::quit(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message)
{
    const zqJson::Object params = message->tryGetParams();
    // With no parameters the caller is told to quit as well, and no kill timer is set.
    bool sendQuitToCaller = true;
    int killTimeout = -1;
    const auto quitToCaller = params.find(kSendQuitToCaller);
    if (quitToCaller != params.end()) {
        requireBool(quitToCaller->second, "\"sendQuitToCaller\" property not a bool");
        sendQuitToCaller = quitToCaller->second.getBool();
    }
    const auto timeout = params.find(kKillTimeout);
    if (timeout != params.end()) {
        requireInt(timeout->second, "\"killTimeout\" property not an int");
        // A number beyond int is refused, never cut to a different timeout.
        requireCondition(isInt32(timeout->second), "\"killTimeout\" property not an int");
        killTimeout = timeout->second.getInt();
    }

    // Passing the caller's answer participant as the exception makes quitAll skip it; a null
    // pointer skips nobody.
    quitAll(hub, sendQuitToCaller ? std::shared_ptr<zqHubParticipant>() : message->getAnswer(), killTimeout);
    message->setOutResultTrue();
    return message;
}

void zqMethodQuit::quitAll(const std::shared_ptr<zqHub>& hub, const std::shared_ptr<zqHubParticipant>& except,
                           int killTimeout)
{
    const std::shared_ptr<zqMethodMessage> notification =
        zqMethodMessage::createNotification(kZQHubFrom, kMethodQuit, kBroadcastTarget,
                                            zqJson::Object(), std::make_shared<zqHubDummyParticipant>());
    const auto instances = hub->getClients()->getInstances();
    for (const auto& entry : instances) {
        if (except && entry.first == except)
            continue;
        // A failed send is logged and the loop goes on, so the shut-down still starts.
        try {
            entry.second->execute(hub, notification);
        } catch (zqHubException& e) {
            ZQ_ERROR(sLogger, "multicast quit exception, ignoring !");
            ZQ_ERROR(sLogger, "e.code: " << e.code << ", e.reason: " << e.reason);
        }
    }

    // The seconds are multiplied by 1000000 in 64 bits, so 5 gives 5000000 and even the largest
    // int, 2147483647, cannot overflow.
    if (killTimeout < 0)
        hub->shutdown(false, 0);
    else
        hub->shutdown(true, static_cast<std::int64_t>(killTimeout) * 1000000);
}
