#pragma once

#include "hub/zqMethod.h"

#include <map>
#include <memory>
#include <string>

class zqHubParticipant;
class zqMethodClients;

// Instance observers: a connection asks to be told, with "observe.event",
// whenever a target of a given name leaves the hub. The observation belongs
// to the connection, not to its instance: it outlives both the observed
// instance and the observer's own unregistration, and goes only with
// "observe.unregister" or the connection.
class zqMethodObserve : public zqMethod, public std::enable_shared_from_this<zqMethodObserve> {
public:
    // Observed name to observing connection; entries of one name in the
    // order they were made, at most one per name and connection.
    using Observers = std::multimap<std::string, std::shared_ptr<zqHubParticipant>>;

    static std::shared_ptr<zqMethodObserve> create(std::shared_ptr<zqMethodClients> clients);

    zqMethodTable getMethods() override;

    std::shared_ptr<zqMethodMessage> observeRegister(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);
    std::shared_ptr<zqMethodMessage> observeUnregister(std::shared_ptr<zqHub> hub,
                                                       std::shared_ptr<zqMethodMessage> message);

    void leave(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target, int unclean) override;
    void participantLeft(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant> participant) override;

    bool isObserving(const std::string& name, const std::shared_ptr<zqHubParticipant>& participant) const;
    std::shared_ptr<zqMethodMessage> createEventMessage(const std::shared_ptr<zqHubParticipant>& participant,
                                                        const std::string& name) const;

    const Observers& getObservers() const { return mObservers; }

private:
    explicit zqMethodObserve(std::shared_ptr<zqMethodClients> clients);

    // The entry of that name for that connection, or end().
    Observers::const_iterator findObservation(const std::string& name,
                                              const std::shared_ptr<zqHubParticipant>& participant) const;

    std::shared_ptr<zqMethodClients> mClients;
    Observers mObservers;
};
