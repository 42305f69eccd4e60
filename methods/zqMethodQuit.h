#pragma once

#include "hub/zqMethod.h"

#include <memory>

class zqHub;
class zqHubParticipant;
class zqMethodMessage;

// Serves "quit": tells every registered instance to quit and starts the
// hub's shut-down, optionally with a kill timer that forces the end.
class zqMethodQuit : public zqMethod, public std::enable_shared_from_this<zqMethodQuit> {
public:
    static std::shared_ptr<zqMethodQuit> create();

    zqMethodTable getMethods() override;

    std::shared_ptr<zqMethodMessage> quit(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);

    // What "quit" does once its parameters are read, for the hub's own stops
    // too: every registered instance but the one on `except` (none when it is
    // null) is told to quit, then the shut-down starts, with a kill timer of
    // killTimeout seconds unless it is negative.
    static void quitAll(const std::shared_ptr<zqHub>& hub, const std::shared_ptr<zqHubParticipant>& except,
                        int killTimeout);

private:
    zqMethodQuit() = default;
};
