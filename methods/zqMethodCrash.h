#pragma once

#include "hub/zqMethod.h"

#include <memory>

class zqHub;
class zqMethodMessage;

// Serves "crash": ends the process abnormally on purpose, so that crash
// reporting can be tried out. Nothing registers it with a running hub.
class zqMethodCrash : public zqMethod, public std::enable_shared_from_this<zqMethodCrash> {
public:
    static std::shared_ptr<zqMethodCrash> create();

    zqMethodTable getMethods() override;

    std::shared_ptr<zqMethodMessage> crash(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);

    // Returns only for a crash type it does not know, or when the process
    // survived the signal it raised (someone ignores it).
    static void doCrash(int crashType);

private:
    zqMethodCrash() = default;
};
