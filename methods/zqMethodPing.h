#pragma once

#include "hub/zqMethod.h"

#include <memory>

// "ping": lets a client test that the hub answers.
class zqMethodPing : public zqMethod, public std::enable_shared_from_this<zqMethodPing> {
public:
    static std::shared_ptr<zqMethodPing> create();

    zqMethodTable getMethods() override;
    std::shared_ptr<zqMethodMessage> ping(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);

private:
    zqMethodPing() = default;
};
