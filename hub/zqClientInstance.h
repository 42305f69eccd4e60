#pragma once

#include "hub/zqJson.h"
#include "hub/zqTarget.h"

#include <memory>
#include <string>

class zqHub;
class zqHubParticipant;
class zqMethodMessage;

// The registry's record of one registered connection, and the target
// "#" + instance name through which others reach it. It never changes after
// creation.
class zqClientInstance : public zqTarget, public std::enable_shared_from_this<zqClientInstance> {
public:
    // params: the "params" of "clients.register"; kept without its "token".
    static std::shared_ptr<zqClientInstance> create(const zqJson::Object& params,
                                                    const std::shared_ptr<zqHubParticipant>& participant);

    std::string getName() override { return mClientInstance; }
    std::string getTargetName() override { return "#" + mClientInstance; }
    const std::string& getClientName() const { return mClientName; }
    const std::string& getClientLabel() const { return mClientLabel; }
    const zqJson::Value& getClientInfo() const { return mClientInfo; }
    int getPid() const { return mPid; }
    bool hasPid() const { return mPid > 0; }
    bool isTestable() const { return mTestable; }
    bool isNonblocking() const { return mNonblocking; }
    std::shared_ptr<zqHubParticipant> getParticipant() const { return mParticipant; }
    zqJson::Object getParams() const { return mParams; }

    std::shared_ptr<zqMethodMessage> execute(std::shared_ptr<zqHub> hub,
                                             std::shared_ptr<zqMethodMessage> message) override;

    // The continuation of a forwarded request: the caller's message with the
    // reply copied in and the caller's own "id" put back.
    std::shared_ptr<zqMethodMessage> onResponse(std::shared_ptr<zqMethodMessage> request, std::shared_ptr<zqHub> hub,
                                                std::shared_ptr<zqMethodMessage> reply);

private:
    zqClientInstance(const zqJson::Object& params, const std::shared_ptr<zqHubParticipant>& participant);

    std::string mClientName;
    std::string mClientInstance;
    std::string mClientLabel;
    zqJson::Value mClientInfo;
    zqJson::Object mParams;
    bool mTestable;
    bool mNonblocking;
    std::shared_ptr<zqHubParticipant> mParticipant;
    int mPid;
};
