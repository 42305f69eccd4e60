#include "methods/zqMethodUpdate.h"

#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

static logging::Logger sLogger("zqHub.zqMethodUpdate");

std::shared_ptr<zqMethodUpdate> zqMethodUpdate::create()
{
    return std::shared_ptr<zqMethodUpdate>(new zqMethodUpdate());
}

zqMethodTable zqMethodUpdate::getMethods()
{
    zqMethodTable table;
    table[kMethodUpdateOnExit] = bindMethodHandler(shared_from_this(), &zqMethodUpdate::updateOnExit);
    return table;
}

// There is no way back: once asked for, the update is applied at exit even
// when the asking client has gone by then.
std::shared_ptr<zqMethodMessage> zqMethodUpdate::updateOnExit(std::shared_ptr<zqHub> /*hub*/,
                                                              std::shared_ptr<zqMethodMessage> message)
{
    mUpdateOnExit = true;
    message->setOutResultTrue();
    return message;
}
