/*
 * Registers "ping", whose handler answers every request with true and touches no state.
 */
#include "methods/zqMethodPing.h"

#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"

std::shared_ptr<zqMethodPing> zqMethodPing::create()
{
    return std::shared_ptr<zqMethodPing>(new zqMethodPing());
}

zqMethodTable zqMethodPing::getMethods()
{
    zqMethodTable table;
    table[kMethodPing] = bindMethodHandler(shared_from_this(), &zqMethodPing::ping);
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodPing::ping(std::shared_ptr<zqHub> /*hub*/,
                                                    std::shared_ptr<zqMethodMessage> message)
{
    // The params are never read, so any request body gets the same answer.
    message->setOutResultTrue();
    return message;
}
