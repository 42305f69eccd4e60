#pragma once

#include "hub/zqJson.h"
#include "hub/zqTarget.h"

#include <map>
#include <memory>
#include <string>

class zqClientInstance;
class zqCurrentTarget;
class zqHub;
class zqMethodMessage;

// Every instance registered under one client name, and the target of that
// name: a notification to it reaches each instance. One instance is current.
class zqClient : public zqTarget, public std::enable_shared_from_this<zqClient> {
public:
    using InstanceMap = std::map<std::string, std::shared_ptr<zqClientInstance>>;

    static std::shared_ptr<zqClient> create(const std::string& clientName,
                                            const std::shared_ptr<zqClientInstance>& firstInstance);

    const std::string& getClientName() const { return mName; }
    std::string getName() override { return mName; }
    std::string getTargetName() override { return mName; }

    void addInstance(const std::shared_ptr<zqClientInstance>& instance);
    // False, and nothing changes, when the instance is the client's only one.
    bool removeInstance(const std::shared_ptr<zqClientInstance>& instance);
    bool hasInstance(const std::string& instanceName) const { return mInstances.count(instanceName) != 0; }
    std::shared_ptr<zqClientInstance> getCurrentInstance() const { return mCurrent; }
    bool setCurrentInstance(std::shared_ptr<zqHub> hub, const std::string& instanceName);
    void getInstancesList(zqJson::Array& list) const;
    std::shared_ptr<zqCurrentTarget> getCurrentTarget();

    std::shared_ptr<zqMethodMessage> execute(std::shared_ptr<zqHub> hub,
                                             std::shared_ptr<zqMethodMessage> message) override;

private:
    zqClient(const std::string& clientName, const std::shared_ptr<zqClientInstance>& firstInstance);

    std::shared_ptr<zqMethodMessage> createCurrentInstanceEvent();

    std::string mName;
    std::shared_ptr<zqClientInstance> mCurrent;
    InstanceMap mInstances;
};
