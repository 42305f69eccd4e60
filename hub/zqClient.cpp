/*
 * Keeps the instances registered under one client name in a map ordered by instance name, plus one
 * current instance that starts as the first one. removeInstance reassigns the current instance
 * when it removes it, and refuses to remove the last instance. setCurrentInstance announces the
 * change to every instance by executing a notification on this client's own name. execute is a
 * multicast: each held instance gets the same message, one instance's hub error is only logged,
 * and nothing is returned for the hub to answer.
 */
#include "hub/zqClient.h"

#include "hub/zqClientInstance.h"
#include "hub/zqCurrentTarget.h"
#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

static logging::Logger sLogger("zqHub.zqClient");

std::shared_ptr<zqClient> zqClient::create(const std::string& clientName,
                                           const std::shared_ptr<zqClientInstance>& firstInstance)
{
    return std::shared_ptr<zqClient>(new zqClient(clientName, firstInstance));
}

zqClient::zqClient(const std::string& clientName, const std::shared_ptr<zqClientInstance>& firstInstance)
    : mName(clientName), mCurrent(firstInstance)
{
    mInstances[firstInstance->getName()] = firstInstance;
}

void zqClient::addInstance(const std::shared_ptr<zqClientInstance>& instance)
{
    // insert never replaces, so an instance under a name already held is ignored and the first one
    // stays.
    mInstances.insert(std::make_pair(instance->getName(), instance));
}

bool zqClient::removeInstance(const std::shared_ptr<zqClientInstance>& instance)
{
    const auto found = mInstances.find(instance->getName());
    // An instance the client does not hold changes nothing; the client still
    // has its own instances, so it must not be dropped for it.
    if (found == mInstances.end() || found->second != instance)
        return true;
    // Refusing the last instance means mCurrent always points to an instance the map holds.
    if (mInstances.size() == 1)
        return false;
    mInstances.erase(found);
    if (mCurrent == instance)
        mCurrent = mInstances.begin()->second;
    return true;
}

bool zqClient::setCurrentInstance(std::shared_ptr<zqHub> hub, const std::string& instanceName)
{
    const auto found = mInstances.find(instanceName);
    if (found == mInstances.end())
        return false;
    mCurrent = found->second;
    // Executed on this client itself, so the event reaches every instance, not only the new
    // current one.
    execute(hub, createCurrentInstanceEvent());
    return true;
}

std::shared_ptr<zqMethodMessage> zqClient::createCurrentInstanceEvent()
{
    zqJson::Object params;
    params[kEvent] = kEventChangeCurrentInstance;
    params[kClientName] = mCurrent->getClientName();
    params[kClientInstance] = mCurrent->getName();
    return zqMethodMessage::createNotification(kZQHubFrom, kMethodObserver, mName, params, mCurrent->getParticipant());
}

void zqClient::getInstancesList(zqJson::Array& list) const
{
    for (const auto& entry : mInstances)
        list.push_back(entry.second->getParams());
}

std::shared_ptr<zqCurrentTarget> zqClient::getCurrentTarget()
{
    return zqCurrentTarget::create(shared_from_this());
}

std::shared_ptr<zqMethodMessage> zqClient::execute(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message)
{
    message->validateIn();
    // A request would have one caller waiting for one answer, but every instance would answer it,
    // so only notifications may be multicast.
    if (message->mIn.getObj().count(kId))
        throw zqMulticastWithIDException("multicast message with ID");
    // Sending never changes the registry, but the walk does not rely on it.
    const InstanceMap instances = mInstances;
    for (const auto& entry : instances) {
        try {
            entry.second->execute(hub, message);
        } catch (const zqHubException& e) {
            ZQ_LOG_IN(sLogger, logging::LEVEL_ERROR, mName, "multicast exception, ignoring !");
            ZQ_LOG_IN(sLogger, logging::LEVEL_ERROR, mName, "e.code: " << e.code << ", e.reason: " << e.reason);
        }
    }
    return std::shared_ptr<zqMethodMessage>();
}
