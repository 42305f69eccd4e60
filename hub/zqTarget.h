#pragma once

#include <memory>
#include <string>

class zqHub;
class zqHubParticipant;
class zqMethodMessage;

// Anything a message's "target" can name. The router keeps every registered
// target under its routing key and tells each of them what happens on the hub;
// only the hub's own target acts on those notices, so they are empty here.
class zqTarget {
public:
    virtual ~zqTarget() {}

    // The message to answer now, or an empty pointer when the answer comes
    // later (a forwarded request) or never (a notification).
    virtual std::shared_ptr<zqMethodMessage> execute(std::shared_ptr<zqHub> hub,
                                                     std::shared_ptr<zqMethodMessage> message) = 0;

    virtual void participantJoined(std::shared_ptr<zqHub> /*hub*/, std::shared_ptr<zqHubParticipant> /*participant*/) {}
    virtual void join(std::shared_ptr<zqHub> /*hub*/, std::shared_ptr<zqTarget> /*target*/) {}
    // unclean is 1 when the target's connection closed without unregistering.
    virtual void leave(std::shared_ptr<zqHub> /*hub*/, std::shared_ptr<zqTarget> /*target*/, int /*unclean*/) {}
    virtual void participantLeft(std::shared_ptr<zqHub> /*hub*/, std::shared_ptr<zqHubParticipant> /*participant*/) {}
    virtual void blockersChanged(std::shared_ptr<zqHub> /*hub*/, int /*count*/) {}
    virtual void shutdown(std::shared_ptr<zqHub> /*hub*/, bool /*force*/) {}

    // The routing key under which the router keeps the target.
    virtual std::string getTargetName() = 0;
    virtual std::string getName() = 0;
};
