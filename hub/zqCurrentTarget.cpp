/*
 * Looks up the client's current instance on every call, not at creation, so setCurrentInstance
 * redirects later messages without registering this target again.
 */
#include "hub/zqCurrentTarget.h"

#include "hub/zqClient.h"
#include "hub/zqClientInstance.h"
#include "hub/zqProtocol.h"

std::shared_ptr<zqCurrentTarget> zqCurrentTarget::create(const std::shared_ptr<zqClient>& client)
{
    return std::shared_ptr<zqCurrentTarget>(new zqCurrentTarget(client));
}

std::string zqCurrentTarget::getTargetName()
{
    return mClient->getClientName() + kCurrentTargetSuffix;
}

std::shared_ptr<zqMethodMessage> zqCurrentTarget::execute(std::shared_ptr<zqHub> hub,
                                                          std::shared_ptr<zqMethodMessage> message)
{
    // Whatever the instance's execute returns is passed back unchanged.
    return mClient->getCurrentInstance()->execute(hub, message);
}
