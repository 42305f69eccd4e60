#pragma once

#include "hub/zqMethod.h"

#include <map>
#include <memory>
#include <string>

class zqClientInstance;

// Client observers: a registered instance asks to be told, with
// "observeClients.event", whenever an instance of a given client (or, for
// the empty name, of any client) registers or leaves. The observation belongs
// to the observing instance and goes with it.
class zqMethodObserveClients : public zqMethod, public std::enable_shared_from_this<zqMethodObserveClients> {
public:
    // Observed client name ("" for every client) to observing instance;
    // entries of one name in the order they were made, repeats allowed.
    using Observers = std::multimap<std::string, std::shared_ptr<zqClientInstance>>;

    static std::shared_ptr<zqMethodObserveClients> create();

    zqMethodTable getMethods() override;

    std::shared_ptr<zqMethodMessage> observeRegister(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);
    std::shared_ptr<zqMethodMessage> observeUnregister(std::shared_ptr<zqHub> hub,
                                                       std::shared_ptr<zqMethodMessage> message);

    void join(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target) override;
    void leave(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target, int unclean) override;

    void notifyAll(const std::shared_ptr<zqHub>& hub, const std::shared_ptr<zqClientInstance>& instance,
                   const std::string& event);
    void notify(const std::shared_ptr<zqHub>& hub, const std::string& clientName,
                const std::shared_ptr<zqClientInstance>& instance, const std::string& event);

private:
    zqMethodObserveClients() = default;

    Observers mObservers;
};
