#pragma once

#include "hub/zqMethodMessage.h"

#include <memory>
#include <string>
#include <unordered_map>

class zqHub;
class zqHubParticipant;
class zqTarget;

// Method name to handler; each handler holds its method object alive.
using zqMethodTable = std::unordered_map<std::string, zqMethodHandler>;

// A table entry that runs the member handler of a method object and keeps
// the object alive for as long as the table holds it.
template <class Object, class Handler>
zqMethodHandler bindMethodHandler(std::shared_ptr<Object> object, Handler handler)
{
    return [object, handler](const std::shared_ptr<zqHub>& hub, const std::shared_ptr<zqMethodMessage>& message) {
        return ((*object).*handler)(hub, message);
    };
}

// The base of every method object. The hub's own target serves the handlers of
// getMethods and passes every hub notice on to each method object in the order
// they were registered; a method object overrides the notices it acts on.
class zqMethod {
public:
    virtual zqMethodTable getMethods() = 0;

    virtual void participantJoined(std::shared_ptr<zqHub> /*hub*/, std::shared_ptr<zqHubParticipant> /*participant*/) {}
    virtual void join(std::shared_ptr<zqHub> /*hub*/, std::shared_ptr<zqTarget> /*target*/) {}
    virtual void leave(std::shared_ptr<zqHub> /*hub*/, std::shared_ptr<zqTarget> /*target*/, int /*unclean*/) {}
    virtual void participantLeft(std::shared_ptr<zqHub> /*hub*/, std::shared_ptr<zqHubParticipant> /*participant*/) {}
    virtual void blockersChanged(std::shared_ptr<zqHub> /*hub*/, int /*count*/) {}
    virtual void shutdown(std::shared_ptr<zqHub> /*hub*/, bool /*force*/) {}

    virtual ~zqMethod() {}
};
