#include "methods/zqMethodPing.h"

#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"

std::shared_ptr<zqMethodPing> zqMethodPing::create()
{
    return std::shared_ptr<zqMethodPing>(new zqMethodPing());
}

zqMethodTable zqMethodPing::getMethods()
{
    auto self = shared_from_this();
    zqMethodTable table;
    table[kMethodPing] = [self](std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message) {
        return self->ping(hub, message);
    };
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodPing::ping(std::shared_ptr<zqHub> /*hub*/,
                                                    std::shared_ptr<zqMethodMessage> message)
{
    message->setOutResultTrue();
    return message;
}
