/*
 * Answers two developer queries with JSON built on the spot. listObservers walks the instance
 * observations held by the zqMethodObserve given to create. hubInfo reports how many entries the
 * router's incoming, outgoing and target tables hold, together with the port from the command-line
 * options. Neither call changes any state.
 */
#include "methods/zqMethodDebug.h"

#include "env/zqCommandLineOptions.h"
#include "hub/zqHub.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"
#include "methods/zqMethodObserve.h"

#include <utility>

static logging::Logger sLogger("zqHub.zqMethodDebug");

namespace {

// Observers are not named: the list shows only that someone watches.
const std::string kSomeone = "someone";

} // namespace

std::shared_ptr<zqMethodDebug> zqMethodDebug::create(std::shared_ptr<zqMethod> observe)
{
    // If observe is not a zqMethodObserve, the cast gives null, and listObservers then answers
    // with an empty list.
    return std::shared_ptr<zqMethodDebug>(new zqMethodDebug(std::dynamic_pointer_cast<zqMethodObserve>(observe)));
}

zqMethodDebug::zqMethodDebug(std::shared_ptr<zqMethodObserve> observe) : mObserve(std::move(observe)) {}

zqMethodTable zqMethodDebug::getMethods()
{
    zqMethodTable table;
    table[kMethodDebugListObservers] = bindMethodHandler(shared_from_this(), &zqMethodDebug::listObservers);
    table[kMethodDebugHubInfo] = bindMethodHandler(shared_from_this(), &zqMethodDebug::hubInfo);
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodDebug::listObservers(std::shared_ptr<zqHub> /*hub*/,
                                                              std::shared_ptr<zqMethodMessage> message)
{
    zqJson::Array list;
    if (mObserve) {
        // One item per observation, in the map's order: sorted by observed name, and by creation
        // order within a name.
        for (const auto& entry : mObserve->getObservers()) {
            zqJson::Object item{{kDebugClient, entry.first}};
            // Set only when the observation holds a connection; a null one gives an item with just
            // the client name.
            if (entry.second)
                item[kDebugObserver] = kSomeone;
            list.push_back(zqJson::Value(std::move(item)));
        }
    }
    message->setOutResult(zqJson::Value(std::move(list)));
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodDebug::hubInfo(std::shared_ptr<zqHub> hub,
                                                        std::shared_ptr<zqMethodMessage> message)
{
    zqJson::Object info;
    info[kDebugIncoming] = hub->getIncoming().size();
    info[kDebugOutgoing] = hub->getOutgoing().size();
    info[kDebugTargets] = hub->getTargets().size();
    info[kDebugPort] = zqCommandLineOptions::instance().mPort;
    message->setOutResult(zqJson::Value(std::move(info)));
    return message;
}
