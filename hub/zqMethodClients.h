/*
 * Declares the registry of clients and instances through which the hub's method dispatch serves
 * the client methods, and which other hub code reads to find instances. Clients are keyed by
 * client name, instances by the participant that owns them. A participant holds at most one
 * instance, and one client gathers every instance registered under its name.
 */
#pragma once

#include "hub/zqJson.h"
#include "hub/zqMethod.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

class zqClient;
class zqClientInstance;
class zqHub;
class zqHubParticipant;
class zqMethodMessage;

// The client registry: the "clients." methods of "#zqhub", and the shared
// record of which connection holds which instance under which client.
class zqMethodClients : public zqMethod, public std::enable_shared_from_this<zqMethodClients> {
public:
    using ClientMap = std::map<std::string, std::shared_ptr<zqClient>>;
    using InstanceMap = std::map<std::shared_ptr<zqHubParticipant>, std::shared_ptr<zqClientInstance>,
                                 std::owner_less<std::shared_ptr<zqHubParticipant>>>;
    using InstanceEntry = std::pair<std::shared_ptr<zqHubParticipant>, std::shared_ptr<zqClientInstance>>;

    static std::shared_ptr<zqMethodClients> create();
    ~zqMethodClients() override;

    zqMethodTable getMethods() override;
    // Does nothing for a participant that holds no instance.
    void participantLeft(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant> participant) override;

    std::shared_ptr<zqMethodMessage> execRegister(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);
    std::shared_ptr<zqMethodMessage> execUnregister(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);
    std::shared_ptr<zqMethodMessage> execInstancesList(std::shared_ptr<zqHub> hub,
                                                       std::shared_ptr<zqMethodMessage> message);
    std::shared_ptr<zqMethodMessage> execSetCurrentInstance(std::shared_ptr<zqHub> hub,
                                                            std::shared_ptr<zqMethodMessage> message);
    std::shared_ptr<zqMethodMessage> execGetCurrentInstance(std::shared_ptr<zqHub> hub,
                                                            std::shared_ptr<zqMethodMessage> message);
    // Served by no method name.
    std::shared_ptr<zqMethodMessage> execDebugInfo(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);

    std::shared_ptr<zqClientInstance> findInstance(const std::shared_ptr<zqHubParticipant>& participant) const;
    std::shared_ptr<zqClientInstance> getInstance(const std::shared_ptr<zqHubParticipant>& participant) const;
    std::shared_ptr<zqClientInstance> getInstanceByName(const std::string& instanceName) const;
    void getInstancesList(zqJson::Array& list, const std::string& clientName) const;
    bool hasInstance(const std::string& clientName, const std::string& instanceName) const;

    // Copies, for callers that send while they walk.
    ClientMap getClients() const { return mClients; }
    InstanceMap getInstances() const { return mInstances; }

    // Read directly by the broadcast target, the quit and restart methods;
    // they walk copies.
    ClientMap mClients;
    InstanceMap mInstances;

private:
    // Private so that create is the only way to make one.
    zqMethodClients() = default;

    void checkRegistration(const std::shared_ptr<zqClientInstance>& instance) const;
    void checkTargetNames(const std::shared_ptr<zqHub>& hub, const std::shared_ptr<zqClientInstance>& instance) const;
    void registerInstance(std::shared_ptr<zqHub> hub, const std::shared_ptr<zqClientInstance>& instance);
    // madeClient receives the client made for the instance, if one was made.
    void addInstanceToClient(std::shared_ptr<zqHub> hub, const std::shared_ptr<zqClientInstance>& instance,
                             std::shared_ptr<zqClient>& madeClient);
    void undoRegistration(const std::shared_ptr<zqHub>& hub, const std::shared_ptr<zqClientInstance>& instance,
                          const std::shared_ptr<zqClient>& madeClient);
    // unclean is handed to unregisterTarget unchanged: 0 for a requested unregister, 1 when the
    // participant left.
    void unregisterInstance(std::shared_ptr<zqHub> hub, InstanceEntry entry, int unclean);
};
