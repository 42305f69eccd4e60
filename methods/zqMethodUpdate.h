#pragma once

#include "hub/zqMethod.h"

#include <memory>

// "update.updateOnExit": a client's wish that the pending update be applied
// when the hub ends. Only remembered for this run; the hub's run sequence
// reads it after the event loop has stopped.
class zqMethodUpdate : public zqMethod, public std::enable_shared_from_this<zqMethodUpdate> {
public:
    static std::shared_ptr<zqMethodUpdate> create();

    zqMethodTable getMethods() override;
    std::shared_ptr<zqMethodMessage> updateOnExit(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);

    bool isUpdateOnExit() const { return mUpdateOnExit; }

private:
    zqMethodUpdate() = default;

    bool mUpdateOnExit = false;
};
