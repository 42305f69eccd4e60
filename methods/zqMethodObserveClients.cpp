/*
 * Keeps client observations in a multimap from observed client name, with "" meaning any client,
 * to the observing instance. observeRegister and observeUnregister add and remove entries for the
 * sending connection's instance. The hub's join and leave callbacks call notifyAll. It sends
 * "observeClients.event" with the instance's registration, minus its token, first to observers of
 * its client name and then to observers of every client. Only targets that are zqClientInstance
 * objects cause events.
 */
#include "methods/zqMethodObserveClients.h"

#include "hub/zqClientInstance.h"
#include "hub/zqHub.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodClients.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "hub/zqToken.h"
#include "logging/Logger.h"

#include <utility>
#include <vector>

static logging::Logger sLogger("zqHub.zqMethodObserveClients");

namespace {

// An optional text member, "" when absent; for "clientName" that is every client.
std::string optionalText(const zqJson::Object& params, const std::string& key)
{
    std::string text;
    if (params.count(key))
        getProperty(text, params, key);
    return text;
}

} // namespace

std::shared_ptr<zqMethodObserveClients> zqMethodObserveClients::create()
{
    return std::shared_ptr<zqMethodObserveClients>(new zqMethodObserveClients());
}

zqMethodTable zqMethodObserveClients::getMethods()
{
    zqMethodTable table;
    table[kMethodObserveClientsRegister] =
        bindMethodHandler(shared_from_this(), &zqMethodObserveClients::observeRegister);
    table[kMethodObserveClientsUnregister] =
        bindMethodHandler(shared_from_this(), &zqMethodObserveClients::observeUnregister);
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodObserveClients::observeRegister(std::shared_ptr<zqHub> hub,
                                                                         std::shared_ptr<zqMethodMessage> message)
{
    const zqJson::Object params = message->tryGetParams();
    // An absent or empty clientName observes every client.
    const std::string clientName = optionalText(params, kClientName);
    // Checked, never used: older clients still send it.
    optionalText(params, kViewType);

    // The observer is the instance behind the sending connection. Registering the same name twice
    // adds a second entry, and both entries then get each event.
    mObservers.insert(std::make_pair(clientName, hub->getClients()->getInstance(message->getAnswer())));
    message->setOutResultTrue();
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodObserveClients::observeUnregister(std::shared_ptr<zqHub> hub,
                                                                           std::shared_ptr<zqMethodMessage> message)
{
    const std::string clientName = optionalText(message->tryGetParams(), kClientName);
    const std::shared_ptr<zqClientInstance> observer = hub->getClients()->getInstance(message->getAnswer());

    const auto range = mObservers.equal_range(clientName);
    // Removes only the first matching entry, so one of two repeated registrations stays; when
    // nothing matches, the answer is still true.
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == observer) {
            mObservers.erase(it);
            break;
        }
    }
    message->setOutResultTrue();
    return message;
}

void zqMethodObserveClients::join(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target)
{
    // Other kinds of target are ignored, so only client instances start events.
    if (const auto instance = std::dynamic_pointer_cast<zqClientInstance>(target))
        notifyAll(hub, instance, kMethodClientsRegister);
}

// The leaving instance's own observations go first, so it is never told
// about itself.
void zqMethodObserveClients::leave(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target, int /*unclean*/)
{
    const auto instance = std::dynamic_pointer_cast<zqClientInstance>(target);
    if (!instance)
        return;
    // Every observation the leaving instance made goes, under any name, before the events are
    // sent.
    for (auto it = mObservers.begin(); it != mObservers.end();) {
        if (it->second == instance)
            it = mObservers.erase(it);
        else
            ++it;
    }
    notifyAll(hub, instance, kMethodClientsUnregister);
}

void zqMethodObserveClients::notifyAll(const std::shared_ptr<zqHub>& hub,
                                       const std::shared_ptr<zqClientInstance>& instance, const std::string& event)
{
    // Two passes: an observer registered under both this client's name and "" gets the event
    // twice. For an instance of client "mail", entries under "mail" are told first, then those
    // under "".
    notify(hub, instance->getClientName(), instance, event);
    notify(hub, std::string(), instance, event);
}

void zqMethodObserveClients::notify(const std::shared_ptr<zqHub>& hub, const std::string& clientName,
                                    const std::shared_ptr<zqClientInstance>& instance, const std::string& event)
{
    // Sent from a copy: nothing a send sets off may upset the walk.
    std::vector<std::shared_ptr<zqClientInstance>> observers;
    const auto range = mObservers.equal_range(clientName);
    for (auto it = range.first; it != range.second; ++it)
        observers.push_back(it->second);
    // Nothing is built when nobody observes this name.
    if (observers.empty())
        return;

    // The token is the hub's secret with that client; no other client may see it.
    zqJson::Object registration = instance->getParams();
    registration.erase(kTokenKey);
    // One params object serves all notifications of this event.
    const zqJson::Object params{{kObserveClientsInstance, zqJson::Value(std::move(registration))}, {kEvent, event}};
    for (const auto& observer : observers)
        hub->requestToClient(zqMethodMessage::createNotification(kZQHubFrom, kMethodObserveClientsEvent,
                                                                 observer->getTargetName(), params,
                                                                 observer->getParticipant()));
}
