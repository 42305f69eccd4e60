/*
 * Answers the "version" method with an object whose kVersion member is the suite's version.
 * getHubVersion reads that version from application.ini through zqXulProperties and keeps it in a
 * file-scope string.
 */
#include "methods/zqMethodVersion.h"

#include "env/zqXulProperties.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

static logging::Logger sLogger("zqHub.zqMethodVersion");

namespace {

std::string sHubVersion;

} // namespace

std::string getHubVersion()
{
    if (!sHubVersion.empty())
        return sHubVersion;
    sHubVersion = zqXulProperties::getApplicationIni().get<std::string>("App.Version", "12.0.0.0");
    return sHubVersion;
}

std::shared_ptr<zqMethodVersion> zqMethodVersion::create()
{
    return std::shared_ptr<zqMethodVersion>(new zqMethodVersion());
}

zqMethodTable zqMethodVersion::getMethods()
{
    zqMethodTable table;
    table[kMethodVersion] = bindMethodHandler(shared_from_this(), &zqMethodVersion::version);
    return table;
}

// The hub and the request's parameters are not used, so every call gives the same text once the
// cache holds a non-empty value.
std::shared_ptr<zqMethodMessage> zqMethodVersion::version(std::shared_ptr<zqHub> /*hub*/,
                                                          std::shared_ptr<zqMethodMessage> message)
{
    zqJson::Object result;
    result[kVersion] = getHubVersion();
    message->setOutResult(result);
    return message;
}
