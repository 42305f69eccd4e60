#pragma once

#include "hub/zqTarget.h"

#include <memory>

// "broadcast": passes a notification to every instance of every registered client.
class zqTargetBroadcast : public zqTarget {
public:
    static std::shared_ptr<zqTargetBroadcast> create();
    ~zqTargetBroadcast() override;

    std::shared_ptr<zqMethodMessage> execute(std::shared_ptr<zqHub> hub,
                                             std::shared_ptr<zqMethodMessage> message) override;

    std::string getTargetName() override;
    std::string getName() override;

private:
    zqTargetBroadcast() = default;
};
