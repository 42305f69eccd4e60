#pragma once

#include "hub/zqMethod.h"
#include "hub/zqTarget.h"

#include <memory>
#include <vector>

// The hub's own target "#zqhub": serves the methods of every registered method
// object and passes the hub's notices on to them, first registered first.
class zqTargetZQHub : public zqTarget {
public:
    static std::shared_ptr<zqTargetZQHub> create();

    // Adds the object and all its method names, or nothing when one name is taken.
    void registerMethod(std::shared_ptr<zqMethod> method);

    std::shared_ptr<zqMethodMessage> execute(std::shared_ptr<zqHub> hub,
                                             std::shared_ptr<zqMethodMessage> message) override;

    void participantJoined(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant> participant) override;
    void join(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target) override;
    void leave(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target, int unclean) override;
    void participantLeft(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant> participant) override;
    void blockersChanged(std::shared_ptr<zqHub> hub, int count) override;
    void shutdown(std::shared_ptr<zqHub> hub, bool force) override;

    std::string getTargetName() override;
    std::string getName() override;

private:
    zqTargetZQHub() = default;

    template <class Notice>
    void notifyMethods(Notice notice);

    zqMethodTable mHandlers;
    std::vector<std::shared_ptr<zqMethod>> mMethods;
};
