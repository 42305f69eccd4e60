#pragma once

#include "hub/zqMethod.h"

#include <memory>

class zqMethodObserve;

// Two read-only views of the hub's inner state for a developer: the
// instance observations and the sizes of the router's tables. The hub's
// start-up never registers this object.
class zqMethodDebug : public zqMethod, public std::enable_shared_from_this<zqMethodDebug> {
public:
    // observe: the instance observers' method object.
    static std::shared_ptr<zqMethodDebug> create(std::shared_ptr<zqMethod> observe);

    zqMethodTable getMethods() override;

    std::shared_ptr<zqMethodMessage> listObservers(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);
    std::shared_ptr<zqMethodMessage> hubInfo(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);

private:
    explicit zqMethodDebug(std::shared_ptr<zqMethodObserve> observe);

    std::shared_ptr<zqMethodObserve> mObserve;
};
