#pragma once

#include "hub/zqTarget.h"

#include <memory>
#include <string>

class zqClient;
class zqHub;
class zqMethodMessage;

// The target client name + ":current": passes every request and
// notification to the client's current instance of the moment.
class zqCurrentTarget : public zqTarget {
public:
    static std::shared_ptr<zqCurrentTarget> create(const std::shared_ptr<zqClient>& client);

    std::string getTargetName() override;
    std::string getName() override { return getTargetName(); }

    std::shared_ptr<zqMethodMessage> execute(std::shared_ptr<zqHub> hub,
                                             std::shared_ptr<zqMethodMessage> message) override;

private:
    explicit zqCurrentTarget(const std::shared_ptr<zqClient>& client) : mClient(client) {}

    std::shared_ptr<zqClient> mClient;
};
