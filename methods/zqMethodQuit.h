#pragma once

#include "hub/zqMethod.h"

#include <memory>

class zqHub;
class zqMethodMessage;

// Serves "quit": tells every registered instance to quit and starts the
// hub's shut-down, optionally with a kill timer that forces the end.
class zqMethodQuit : public zqMethod, public std::enable_shared_from_this<zqMethodQuit> {
public:
    static std::shared_ptr<zqMethodQuit> create();

    zqMethodTable getMethods() override;

    std::shared_ptr<zqMethodMessage> quit(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);

private:
    zqMethodQuit() = default;
};
