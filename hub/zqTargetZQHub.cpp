#include "hub/zqTargetZQHub.h"

#include "hub/zqHubException.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

static logging::Logger sLogger("zqHub.zqTargetZQHub");

std::shared_ptr<zqTargetZQHub> zqTargetZQHub::create()
{
    return std::shared_ptr<zqTargetZQHub>(new zqTargetZQHub());
}

void zqTargetZQHub::registerMethod(std::shared_ptr<zqMethod> method)
{
    const zqMethodTable table = method->getMethods();
    // All names are checked before any is added, so a refused object leaves
    // the target as it was and never hears a notice.
    for (const auto& entry : table) {
        if (mHandlers.count(entry.first)) {
            const std::string text = "zqHub::registerMethod: can't register method: " + entry.first;
            ZQ_ERROR(sLogger, text);
            throw zqHubInternalErrorException(text);
        }
    }
    for (const auto& entry : table)
        mHandlers.insert(entry);
    mMethods.push_back(method);
}

std::shared_ptr<zqMethodMessage> zqTargetZQHub::execute(std::shared_ptr<zqHub> hub,
                                                        std::shared_ptr<zqMethodMessage> message)
{
    const std::string name = message->getMethodName();
    const auto found = mHandlers.find(name);
    if (found == mHandlers.end()) {
        const std::string text = "zqHub::execute: unknown method: " + name;
        ZQ_ERROR(sLogger, text);
        throw zqMethodNotFoundException(text);
    }
    const zqMethodHandler handler = found->second;
    if (!handler) {
        const std::string text = "zqHub::execute2: unknown method: " + name;
        ZQ_ERROR(sLogger, text);
        throw zqMethodNotFoundException(text);
    }
    if (isObject(message->mIn) && message->mIn.getObj().count(kId))
        return handler(hub, message);

    // A notification is never answered: the handler does its work, and what it
    // would have answered (at least the missing "id" of its result) is only logged.
    try {
        handler(hub, message);
    } catch (const std::exception& e) {
        ZQ_WARN(sLogger, "zqHub::execute: notification " << name << " not answered, e: " << e.what());
    }
    return std::shared_ptr<zqMethodMessage>();
}

// Method objects are only added before the loop runs, but a notice may reach
// code that adds one; the walk covers the objects registered when it began.
template <class Notice>
void zqTargetZQHub::notifyMethods(Notice notice)
{
    const std::vector<std::shared_ptr<zqMethod>> methods = mMethods;
    for (const auto& method : methods)
        notice(method);
}

void zqTargetZQHub::participantJoined(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant> participant)
{
    notifyMethods([&](const std::shared_ptr<zqMethod>& method) { method->participantJoined(hub, participant); });
}

void zqTargetZQHub::join(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target)
{
    notifyMethods([&](const std::shared_ptr<zqMethod>& method) { method->join(hub, target); });
}

void zqTargetZQHub::leave(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target, int unclean)
{
    notifyMethods([&](const std::shared_ptr<zqMethod>& method) { method->leave(hub, target, unclean); });
}

void zqTargetZQHub::participantLeft(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant> participant)
{
    notifyMethods([&](const std::shared_ptr<zqMethod>& method) { method->participantLeft(hub, participant); });
}

void zqTargetZQHub::blockersChanged(std::shared_ptr<zqHub> hub, int count)
{
    notifyMethods([&](const std::shared_ptr<zqMethod>& method) { method->blockersChanged(hub, count); });
}

void zqTargetZQHub::shutdown(std::shared_ptr<zqHub> hub, bool force)
{
    notifyMethods([&](const std::shared_ptr<zqMethod>& method) { method->shutdown(hub, force); });
}

std::string zqTargetZQHub::getTargetName()
{
    return kZQHubTarget;
}

std::string zqTargetZQHub::getName()
{
    return kZQHubName;
}
