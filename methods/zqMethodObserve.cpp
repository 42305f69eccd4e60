/*
 * Keeps instance observations in a multimap from observed name to observing connection.
 * observeRegister adds one after checking through zqMethodClients that the named instance is
 * registered, and observeUnregister removes one. The hub's leave callback sends each observer of
 * the departing target's name an "observe.event" with the terminated event, and participantLeft
 * drops every observation of a closed connection. leave keeps the observations it reports on.
 */
#include "methods/zqMethodObserve.h"

#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqHubParticipant.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodClients.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "hub/zqTarget.h"
#include "logging/Logger.h"

#include <utility>
#include <vector>

static logging::Logger sLogger("zqHub.zqMethodObserve");

namespace {

const std::string kUnknownInstanceText = "Unknown client instance name. Client might not be registered (yet)";

} // namespace

std::shared_ptr<zqMethodObserve> zqMethodObserve::create(std::shared_ptr<zqMethodClients> clients)
{
    return std::shared_ptr<zqMethodObserve>(new zqMethodObserve(std::move(clients)));
}

zqMethodObserve::zqMethodObserve(std::shared_ptr<zqMethodClients> clients) : mClients(std::move(clients)) {}

zqMethodTable zqMethodObserve::getMethods()
{
    zqMethodTable table;
    table[kMethodObserveRegister] = bindMethodHandler(shared_from_this(), &zqMethodObserve::observeRegister);
    table[kMethodObserveUnregister] = bindMethodHandler(shared_from_this(), &zqMethodObserve::observeUnregister);
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodObserve::observeRegister(std::shared_ptr<zqHub> /*hub*/,
                                                                  std::shared_ptr<zqMethodMessage> message)
{
    const zqJson::Object params = message->tryGetParams();
    std::string instanceName;
    std::string clientName;
    getProperty(instanceName, params, kClientInstance);
    getProperty(clientName, params, kClientName);
    // The named instance must be registered under that client name right now; otherwise the caller
    // gets zqObserveInstanceNameNotFoundException.
    if (!mClients->hasInstance(clientName, instanceName))
        throw zqObserveInstanceNameNotFoundException(kUnknownInstanceText);

    const std::shared_ptr<zqHubParticipant>& participant = message->getAnswer();
    // Keeps at most one entry per name and connection: a repeated register still answers true but
    // adds nothing.
    if (!isObserving(instanceName, participant))
        mObservers.insert(std::make_pair(instanceName, participant));
    message->setOutResultTrue();
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodObserve::observeUnregister(std::shared_ptr<zqHub> /*hub*/,
                                                                    std::shared_ptr<zqMethodMessage> message)
{
    const zqJson::Object params = message->tryGetParams();
    std::string instanceName;
    // instanceName stays "" when the member is absent, which matches only an observation of the
    // empty name.
    if (params.count(kClientInstance))
        getProperty(instanceName, params, kClientInstance);

    const auto found = findObservation(instanceName, message->getAnswer());
    // Unregistering something never observed is no error; the answer is true either way.
    if (found != mObservers.end())
        mObservers.erase(found);
    message->setOutResultTrue();
    return message;
}

// Every kind of target counts by its plain name, so an observer of a name
// that is also a client's name hears of that client's departure too.
void zqMethodObserve::leave(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target, int /*unclean*/)
{
    const std::string name = target->getName();
    // Sent from a copy: nothing a send sets off may upset the walk.
    std::vector<std::shared_ptr<zqHubParticipant>> observers;
    // A name nobody observes gives an empty range and no messages.
    const auto range = mObservers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        observers.push_back(it->second);
    for (const auto& observer : observers)
        hub->requestToClient(createEventMessage(observer, name));
}

void zqMethodObserve::participantLeft(std::shared_ptr<zqHub> /*hub*/, std::shared_ptr<zqHubParticipant> participant)
{
    for (auto it = mObservers.begin(); it != mObservers.end();) {
        // erase returns the next iterator, so removing entries while walking stays valid.
        if (it->second == participant)
            it = mObservers.erase(it);
        else
            ++it;
    }
}

bool zqMethodObserve::isObserving(const std::string& name, const std::shared_ptr<zqHubParticipant>& participant) const
{
    return findObservation(name, participant) != mObservers.end();
}

zqMethodObserve::Observers::const_iterator zqMethodObserve::findObservation(
    const std::string& name, const std::shared_ptr<zqHubParticipant>& participant) const
{
    // equal_range limits the search to one name's entries, so the cost grows only with that name's
    // observers.
    const auto range = mObservers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == participant)
            return it;
    }
    return mObservers.end();
}

std::shared_ptr<zqMethodMessage> zqMethodObserve::createEventMessage(
    const std::shared_ptr<zqHubParticipant>& participant, const std::string& name) const
{
    // The event is built as an incoming request addressed to participant; leave hands it to
    // requestToClient for delivery.
    std::shared_ptr<zqMethodMessage> message = zqMethodMessage::create(participant);
    zqJson::Object event;
    zqMethodMessage::initJsonRpc(event);
    event[kFrom] = kZQHubFrom;
    event[kMethod] = kMethodObserveEvent;
    event[kParams] = zqJson::Object{{kClientInstance, name}, {kEvent, kEventTerminated}};
    message->mIn = zqJson::Value(std::move(event));
    return message;
}
