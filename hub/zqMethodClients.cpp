/*
 * Keeps the hub's registry of client instances and serves the client methods that change or read
 * it. A registration passes the token and shutdown checks. Then checkRegistration and
 * checkTargetNames test it against mInstances, mClients and the hub's targets before anything
 * changes. registerInstance then adds a blocker for blocking instances, files the instance under
 * its client, making the client and its current-instance target when the name is new, and
 * registers the instance target; if any step throws, all of them are undone. Unregistering, by
 * request or when a participant leaves, reverses these steps and drops the client and both its
 * targets with its last instance.
 */
#include "hub/zqMethodClients.h"

#include "hub/zqClient.h"
#include "hub/zqClientInstance.h"
#include "hub/zqCurrentTarget.h"
#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqHubParticipant.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "hub/zqToken.h"
#include "logging/Logger.h"

#include <set>
#include <vector>

static logging::Logger sLogger("zqHub.zqMethodClients");

namespace {

// The time taken depends only on the hub's token, never on how much of it
// the given text gets right.
bool tokensEqual(const std::string& given, const std::string& expected)
{
    // A length mismatch already marks a difference, but the loop still runs over the whole
    // expected token. Example: given "ab" against expected "abc" starts at 1 and can never return
    // to 0.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Bytes past the end of a shorter given text count as 0, so reading stays in range and the
        // step count stays expected.size().
        const unsigned char byte = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(byte ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

// app and app_2 conflict in either order; app and app2 do not.
bool clientNamesConflict(const std::string& a, const std::string& b)
{
    // Names of equal length never conflict, so two instances with the same client name pass this
    // test and join one client.
    if (a.size() == b.size())
        return false;
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    // longer[shorter.size()] is in range because longer is strictly longer. Example: "app" against
    // "app_2" matches the prefix and finds '_' at index 3, so true; "app2" has '2' there, so
    // false.
    return longer.compare(0, shorter.size(), shorter) == 0 && longer[shorter.size()] == '_';
}

// Names with a meaning of their own to the router: "#" starts an instance
// target, ":current" ends a current-instance target, and "broadcast",
// "#unknown" and "#zqhub" are the router's own. A client that took one
// would receive what is meant for another, or block it from registering.
bool isReservedClientName(const std::string& name)
{
    const std::string& suffix = kCurrentTargetSuffix;
    // The size test keeps the compare offset from going below zero for names shorter than the
    // suffix.
    const bool endsWithCurrent =
        name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    return (!name.empty() && name[0] == '#') || endsWithCurrent || name == kBroadcastTarget;
}

bool isReservedInstanceTarget(const std::string& target)
{
    // Only the instance target is tested against these; client names go through
    // isReservedClientName.
    return target == kUnknownFrom || target == kZQHubTarget;
}

std::string requiredString(const zqJson::Object& params, const std::string& key)
{
    std::string value;
    getProperty(value, params, key);
    return value;
}

} // namespace

std::shared_ptr<zqMethodClients> zqMethodClients::create()
{
    // The constructor is private, so every registry is owned by a shared_ptr, which getMethods
    // needs for shared_from_this.
    return std::shared_ptr<zqMethodClients>(new zqMethodClients());
}

zqMethodClients::~zqMethodClients() = default;

zqMethodTable zqMethodClients::getMethods()
{
    // Each bound handler holds self, so the registry lives as long as any handler taken from the
    // table.
    const std::shared_ptr<zqMethodClients> self = shared_from_this();
    zqMethodTable table;
    table[kMethodClientsRegister] = bindMethodHandler(self, &zqMethodClients::execRegister);
    table[kMethodClientsInstancesList] = bindMethodHandler(self, &zqMethodClients::execInstancesList);
    table[kMethodClientsUnregister] = bindMethodHandler(self, &zqMethodClients::execUnregister);
    table[kMethodClientsSetCurrentInstance] = bindMethodHandler(self, &zqMethodClients::execSetCurrentInstance);
    table[kMethodClientsGetCurrentInstance] = bindMethodHandler(self, &zqMethodClients::execGetCurrentInstance);
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodClients::execRegister(std::shared_ptr<zqHub> hub,
                                                               std::shared_ptr<zqMethodMessage> message)
{
    // getParams refuses params that are not an object before any instance is made.
    const zqJson::Object params = message->getParams();
    const std::shared_ptr<zqHubParticipant> participant = message->getAnswer();
    // The instance is built before the token check, but nothing is registered until every check
    // below has passed.
    const std::shared_ptr<zqClientInstance> instance = zqClientInstance::create(params, participant);

    // A null participant, or one not requiring a token, skips the check entirely.
    if (participant && participant->isTokenRequired()) {
        const zqJson::Value& token = findProperty(params, kTokenKey);
        requireString(token, "\"" + kTokenKey + "\" property not a string");
        // The token must be present and a string before it is compared; only then is a wrong value
        // refused.
        if (!tokensEqual(token.getStr(), hub->getToken())) {
            ZQ_ERROR(sLogger, "zqMethodClients::execRegister - " << "Invalid client token");
            throw zqClientsInvalidToken("Invalid client token");
        }
    }

    // The shutdown refusal is reached only after the token has been accepted.
    if (hub->isShuttingDown()) {
        ZQ_INFO(sLogger, "zqMethodClients::execRegister: cannot register instance " << instance->getName()
                                                                                   << " - shutdown in progress");
        throw zqHubShuttingDown("execRegister: Hub is shutting down");
    }

    // Both checks only read state, so a failure in them leaves nothing to undo; only
    // registerInstance changes the registry and the hub.
    checkRegistration(instance);
    checkTargetNames(hub, instance);
    registerInstance(hub, instance);
    message->setOutResultTrue();
    return message;
}

void zqMethodClients::checkRegistration(const std::shared_ptr<zqClientInstance>& instance) const
{
    // The first conflicting entry in participant order decides which of the three exceptions is
    // thrown.
    for (const auto& entry : mInstances) {
        const std::shared_ptr<zqClientInstance>& registered = entry.second;
        if (registered->getName() == instance->getName())
            throw zqClientsRegisterInstanceException("Client instance already found.");
        if (clientNamesConflict(instance->getClientName(), registered->getClientName()))
            throw zqClientsRegisterNameException("ClientName conflict.");
        if (registered->getParticipant() == instance->getParticipant())
            throw zqClientsRegisterConnectionException("Connection has been linked with another client instance.");
    }
}

// The router refuses a second target under a taken name, but only after the
// registration has added its blocker and its first targets. Testing every
// name first leaves nothing half registered: a client named "broadcast", an
// instance named "zqhub", a client "a:current" beside a client "a". Names
// the router reserves are refused the same way, taken or not.
void zqMethodClients::checkTargetNames(const std::shared_ptr<zqHub>& hub,
                                       const std::shared_ptr<zqClientInstance>& instance) const
{
    const std::string& clientName = instance->getClientName();
    std::vector<std::string> names;
    // A client name already in mClients claims no new targets, since the instance joins that
    // client; only a new client claims its name and its name plus the suffix.
    if (!mClients.count(clientName)) {
        // The loop below refuses only names that are taken, so reserved names must be refused here
        // even while free.
        if (isReservedClientName(clientName))
            hub->refuseTarget(clientName);
        names.push_back(clientName);
        names.push_back(clientName + kCurrentTargetSuffix);
    }
    if (isReservedInstanceTarget(instance->getTargetName()))
        hub->refuseTarget(instance->getTargetName());
    names.push_back(instance->getTargetName());
    // claimed catches clashes among the new names themselves: an instance target equal to the new
    // client's name or its current-instance name is refused though the hub holds neither.
    std::set<std::string> claimed;
    for (const auto& name : names) {
        if (hub->getTargets().count(name) || !claimed.insert(name).second)
            hub->refuseTarget(name);
    }
}

// A method object told of a new target may throw from its join; every step
// taken is then undone, so a refused registration leaves no blocker, target
// or entry behind.
void zqMethodClients::registerInstance(std::shared_ptr<zqHub> hub, const std::shared_ptr<zqClientInstance>& instance)
{
    // Stays null when the instance joins an existing client; undoRegistration uses it to choose
    // between removing the whole client and only the instance.
    std::shared_ptr<zqClient> madeClient;
    try {
        // The same nonblocking test guards withdrawBlocker in undoRegistration and removeBlocker
        // in unregisterInstance, keeping the blocker count balanced.
        if (!instance->isNonblocking())
            hub->addBlocker();
        addInstanceToClient(hub, instance, madeClient);
        hub->registerTarget(instance);
        // Filed last, after every step that may throw; undoRegistration still looks for the entry
        // because it cannot tell which step failed.
        mInstances[instance->getParticipant()] = instance;
    } catch (...) {
        undoRegistration(hub, instance, madeClient);
        // Rethrown unchanged, so the request fails with the original error.
        throw;
    }
}

void zqMethodClients::addInstanceToClient(std::shared_ptr<zqHub> hub, const std::shared_ptr<zqClientInstance>& instance,
                                          std::shared_ptr<zqClient>& madeClient)
{
    const auto found = mClients.find(instance->getClientName());
    if (found != mClients.end()) {
        found->second->addInstance(instance);
        return;
    }
    // madeClient is set before the client's targets are registered, so an undo after a throw in
    // either call still knows to remove them.
    madeClient = zqClient::create(instance->getClientName(), instance);
    hub->registerTarget(madeClient);
    hub->registerTarget(madeClient->getCurrentTarget());
    // Entered in mClients only after both of its targets are registered.
    mClients[instance->getClientName()] = madeClient;
}

// checkTargetNames found every name free, so whatever holds one now was put
// there by this registration. Each step is undone even when another fails.
void zqMethodClients::undoRegistration(const std::shared_ptr<zqHub>& hub,
                                       const std::shared_ptr<zqClientInstance>& instance,
                                       const std::shared_ptr<zqClient>& madeClient)
{
    // Names the hub does not hold are skipped, so steps that never ran are not undone.
    const auto unregister = [&hub](const std::string& name) {
        if (!hub->getTargets().count(name))
            return;
        // Failures are logged and swallowed so later steps still run and the original exception is
        // the one rethrown.
        try {
            hub->unregisterTarget(name, 0);
        } catch (const std::exception& e) {
            ZQ_ERROR(sLogger, "zqMethodClients::undoRegistration: unregistering " << name << " failed: " << e.what());
        } catch (...) {
            ZQ_ERROR(sLogger, "zqMethodClients::undoRegistration: unregistering " << name << " failed");
        }
    };
    ZQ_WARN(sLogger, "zqMethodClients::undoRegistration: registration of instance " << instance->getName()
                                                                                   << " failed, undoing it");
    const auto entry = mInstances.find(instance->getParticipant());
    // Erased only when the entry is this very instance.
    if (entry != mInstances.end() && entry->second == instance)
        mInstances.erase(entry);
    unregister(instance->getTargetName());
    // A client made by this registration goes whole: its map entry, its current-instance target,
    // then its own target, the reverse of their registration. Otherwise only the instance leaves
    // the existing client.
    if (madeClient) {
        const auto client = mClients.find(madeClient->getClientName());
        if (client != mClients.end() && client->second == madeClient)
            mClients.erase(client);
        unregister(madeClient->getCurrentTarget()->getTargetName());
        unregister(madeClient->getClientName());
    } else {
        const auto client = mClients.find(instance->getClientName());
        if (client != mClients.end())
            client->second->removeInstance(instance);
    }
    // Uses the same test as registerInstance, so only blocking instances withdraw a blocker.
    if (!instance->isNonblocking())
        hub->withdrawBlocker();
}

std::shared_ptr<zqMethodMessage> zqMethodClients::execUnregister(std::shared_ptr<zqHub> hub,
                                                                 std::shared_ptr<zqMethodMessage> message)
{
    const zqJson::Object params = message->getParams();
    const zqJson::Value& clientName = findProperty(params, kClientName);
    const zqJson::Value& clientInstance = findProperty(params, kClientInstance);
    requireString(clientName, "\"" + kClientName + "\" property not a string");
    requireString(clientInstance, "\"" + kClientInstance + "\" property not a string");

    // The instance is found by the sender's connection, not by the names given, and the names must
    // then match it, so a participant can unregister only its own instance.
    const auto found = mInstances.find(message->getAnswer());
    if (found == mInstances.end())
        throw zqClientsUnregisterInstanceException("Client instance not found.");
    // A copy of the entry: unregisterInstance erases the map element, which would leave references
    // into it dangling.
    const InstanceEntry entry(found->first, found->second);
    if (entry.second->getName() != clientInstance.getStr() || entry.second->getClientName() != clientName.getStr())
        throw zqClientsUnregisterException("Unable to unregister client.");

    unregisterInstance(hub, entry, 0);
    message->setOutResultTrue();
    return message;
}

void zqMethodClients::participantLeft(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant> participant)
{
    const auto found = mInstances.find(participant);
    if (found == mInstances.end())
        return;
    // Copied for the same reason as in execUnregister.
    const InstanceEntry entry(found->first, found->second);
    ZQ_ERROR(sLogger, "client disconnected without unregister, instance:" << entry.second->getName());
    unregisterInstance(hub, entry, 1);
}

void zqMethodClients::unregisterInstance(std::shared_ptr<zqHub> hub, InstanceEntry entry, int unclean)
{
    const std::shared_ptr<zqClientInstance>& instance = entry.second;
    // Erased first, so the participant is no longer registered while its targets are removed.
    mInstances.erase(entry.first);
    const auto found = mClients.find(instance->getClientName());
    // A false from removeInstance is taken to mean the client has no instances left; the client's
    // entry and both its targets then go, current-instance target first.
    if (found != mClients.end() && !found->second->removeInstance(instance)) {
        // Held by copy, since erasing the map element drops the map's pointer.
        const std::shared_ptr<zqClient> client = found->second;
        mClients.erase(found);
        hub->unregisterTarget(client->getCurrentTarget()->getTargetName(), unclean);
        hub->unregisterTarget(client->getTargetName(), unclean);
    }
    hub->unregisterTarget(instance->getTargetName(), unclean);
    // Balances the addBlocker made when a blocking instance registered.
    if (!instance->isNonblocking())
        hub->removeBlocker();
}

std::shared_ptr<zqMethodMessage> zqMethodClients::execInstancesList(std::shared_ptr<zqHub> /*hub*/,
                                                                    std::shared_ptr<zqMethodMessage> message)
{
    // The tolerant reader: missing or non-object params give an empty object, and the request
    // lists every client's instances.
    const zqJson::Object params = message->tryGetParams();
    std::string clientName;
    // An absent clientName stays empty, which getInstancesList reads as all clients.
    if (params.count(kClientName))
        getProperty(clientName, params, kClientName);
    zqJson::Array list;
    getInstancesList(list, clientName);
    message->setOutResult(list);
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodClients::execSetCurrentInstance(std::shared_ptr<zqHub> hub,
                                                                         std::shared_ptr<zqMethodMessage> message)
{
    const zqJson::Object params = message->getParams();
    const std::string clientName = requiredString(params, kClientName);
    const std::string clientInstance = requiredString(params, kClientInstance);
    const auto found = mClients.find(clientName);
    if (found == mClients.end())
        throw zqClientsCurrentInstanceClientNameException("setCurrentInstance: Unknown client name.");
    // The client may be unregistered by what its instances are told; hold it.
    const std::shared_ptr<zqClient> client = found->second;
    // false means the client has no instance of that name.
    if (!client->setCurrentInstance(hub, clientInstance))
        throw zqClientsCurrentInstanceInstanceException("setCurrentInstance: Unknown client instance.");
    message->setOutResultTrue();
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodClients::execGetCurrentInstance(std::shared_ptr<zqHub> /*hub*/,
                                                                         std::shared_ptr<zqMethodMessage> message)
{
    const zqJson::Object params = message->getParams();
    const std::string clientName = requiredString(params, kClientName);
    const auto found = mClients.find(clientName);
    if (found == mClients.end())
        throw zqClientsCurrentInstanceClientNameException("getCurrentInstance: Unknown client name.");
    message->setOutResult(found->second->getCurrentInstance()->getParams());
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodClients::execDebugInfo(std::shared_ptr<zqHub> /*hub*/,
                                                                std::shared_ptr<zqMethodMessage> message)
{
    zqJson::Object info;
    // Counts only: clients by name and registered instances, cast to int for the json value.
    info[kDebugClients] = static_cast<int>(mClients.size());
    info[kDebugRegistered] = static_cast<int>(mInstances.size());
    message->setOutResult(info);
    return message;
}

std::shared_ptr<zqClientInstance> zqMethodClients::findInstance(
    const std::shared_ptr<zqHubParticipant>& participant) const
{
    const auto found = mInstances.find(participant);
    // An unknown participant gives an empty pointer; getInstance is the throwing form.
    return found == mInstances.end() ? std::shared_ptr<zqClientInstance>() : found->second;
}

std::shared_ptr<zqClientInstance> zqMethodClients::getInstance(
    const std::shared_ptr<zqHubParticipant>& participant) const
{
    const std::shared_ptr<zqClientInstance> instance = findInstance(participant);
    if (!instance)
        throw zqClientsClientNotRegistered("client not registered");
    return instance;
}

std::shared_ptr<zqClientInstance> zqMethodClients::getInstanceByName(const std::string& instanceName) const
{
    const InstanceMap instances = mInstances;
    // Linear in the number of instances; the first match in participant order wins, and
    // checkRegistration keeps instance names unique.
    for (const auto& entry : instances) {
        if (entry.second->getName() == instanceName)
            return entry.second;
    }
    throw zqClientsClientNotRegistered("client not registered");
}

void zqMethodClients::getInstancesList(zqJson::Array& list, const std::string& clientName) const
{
    // A named but unknown client adds nothing; an empty name appends every client's instances in
    // client-name order.
    if (!clientName.empty()) {
        const auto found = mClients.find(clientName);
        if (found != mClients.end())
            found->second->getInstancesList(list);
        return;
    }
    for (const auto& entry : mClients)
        entry.second->getInstancesList(list);
}

bool zqMethodClients::hasInstance(const std::string& clientName, const std::string& instanceName) const
{
    const auto found = mClients.find(clientName);
    return found != mClients.end() && found->second->hasInstance(instanceName);
}
