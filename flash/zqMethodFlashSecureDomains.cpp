#include "flash/zqMethodFlashSecureDomains.h"

#include "flash/zqFlashSecureDomains.h"
#include "hub/zqHubException.h"
#include "hub/zqHubParticipant.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

static logging::Logger sLogger("zqHub.zqMethodFlashSecureDomains");

namespace {

// Only a client's own TCP connection may change the list: the hub's own
// messages (a watchdog's stored request among them) and Flash clients may not.
bool refuseUnlessTcpClient(const std::shared_ptr<zqMethodMessage>& message)
{
    const std::shared_ptr<zqHubParticipant>& participant = message->getAnswer();
    if (participant && participant->isTokenRequired())
        return false;
    message->setOutError(kAccessDeniedCode, kAccessDeniedText);
    return true;
}

} // namespace

std::shared_ptr<zqMethodFlashSecureDomains> zqMethodFlashSecureDomains::create()
{
    return std::shared_ptr<zqMethodFlashSecureDomains>(new zqMethodFlashSecureDomains());
}

zqMethodTable zqMethodFlashSecureDomains::getMethods()
{
    zqMethodTable table;
    table[kMethodFlashAddSecureDomains] = bindMethodHandler(shared_from_this(), &zqMethodFlashSecureDomains::execute);
    table[kMethodFlashClearSecureDomains] = bindMethodHandler(shared_from_this(), &zqMethodFlashSecureDomains::clear);
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodFlashSecureDomains::execute(std::shared_ptr<zqHub>,
                                                                     std::shared_ptr<zqMethodMessage> message)
{
    if (refuseUnlessTcpClient(message))
        return message;
    const zqJson::Object params = message->getParams();
    // The JSON layer's type errors ("value type is 6 not 1" for a missing
    // list, "... 4 not 2" for a number in it) are the answer; entries added
    // before a bad one stay added.
    const zqJson::Array& domainList = zqJson::findValue(params, kDomainList).getArray();
    zqJson::Array added;
    for (const zqJson::Value& entry : domainList) {
        const std::string& url = entry.getStr();
        if (zqFlashSecureDomains::addUrl(url))
            added.push_back(url);
        else
            ZQ_WARN(sLogger, "zqMethodFlashSecureDomains::execute: cannot add domain: " << url);
    }
    message->setOutResult(zqJson::Object{{kAddedDomainList, std::move(added)}});
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodFlashSecureDomains::clear(std::shared_ptr<zqHub>,
                                                                   std::shared_ptr<zqMethodMessage> message)
{
    if (refuseUnlessTcpClient(message))
        return message;
    zqFlashSecureDomains::clear();
    message->setOutResultTrue();
    return message;
}
