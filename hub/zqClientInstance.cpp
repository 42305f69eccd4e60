/*
 * Builds the registry record from the "params" of a registration, requiring string client name and
 * instance fields and reading the optional flags, pid, label and info. It also forwards messages
 * addressed to the instance to its connection through the hub. A request is re-created under the
 * hub's own id, and the continuation onResponse later turns the callee's reply into the caller's
 * answer. A notification is sent on as it is, redirected to this connection.
 */
#include "hub/zqClientInstance.h"

#include "hub/zqHub.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "hub/zqToken.h"
#include "logging/Logger.h"

static logging::Logger sLogger("zqHub.zqClientInstance");

// The defaults stand whenever a registration leaves out the matching optional property.
zqClientInstance::zqClientInstance(const zqJson::Object& params, const std::shared_ptr<zqHubParticipant>& participant)
    : mParams(params), mTestable(false), mNonblocking(false), mParticipant(participant), mPid(0)
{
    // Other clients read these params; the token stays with the hub.
    mParams.erase(kTokenKey);
}

std::shared_ptr<zqClientInstance> zqClientInstance::create(const zqJson::Object& params,
                                                           const std::shared_ptr<zqHubParticipant>& participant)
{
    // Built before validation; when a check below throws, the partly filled instance is released
    // and the exception goes to the caller.
    std::shared_ptr<zqClientInstance> instance(new zqClientInstance(params, participant));

    const zqJson::Value& clientName = findProperty(params, kClientName);
    const zqJson::Value& clientInstance = findProperty(params, kClientInstance);
    requireString(clientName, "\"" + kClientName + "\" property not a string");
    requireString(clientInstance, "\"" + kClientInstance + "\" property not a string");

    if (params.count(kTestable))
        getProperty(instance->mTestable, params, kTestable);
    if (params.count(kNonblocking))
        getProperty(instance->mNonblocking, params, kNonblocking);

    instance->mClientName = clientName.getStr();
    instance->mClientInstance = clientInstance.getStr();

    // A pid that is absent stays 0, so hasPid is false for it.
    if (params.count(kPid))
        getProperty(instance->mPid, params, kPid);
    if (params.count(kClientLabel))
        getProperty(instance->mClientLabel, params, kClientLabel);
    // Any JSON value is accepted here, with no check of its type.
    if (params.count(kClientInfo))
        instance->mClientInfo = params.at(kClientInfo);
    return instance;
}

std::shared_ptr<zqMethodMessage> zqClientInstance::execute(std::shared_ptr<zqHub> hub,
                                                           std::shared_ptr<zqMethodMessage> message)
{
    std::shared_ptr<zqMethodMessage> toSend;
    if (message->hasInId()) {
        // A request goes out under the hub's own id, so ids of different
        // callers never clash on the receiving connection; the continuation
        // puts the caller's id back.
        // The caller's "params" move to the forwarded request: the caller's
        // message is only answered from here on, and "params" may be large.
        toSend = zqMethodMessage::createRequest(message->tryGetInFrom(), message->getMethodName(),
                                                message->getTargetName(), message->takeParams(), mParticipant);
        // Holding self keeps this instance alive until the reply arrives, even if it is
        // unregistered meanwhile.
        auto self = shared_from_this();
        // The hub uses mCaller to clear this continuation when the caller's connection goes away
        // before the reply does.
        toSend->mCaller = message->getAnswer();
        toSend->mContinuation = [self, message](std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> reply) {
            return self->onResponse(message, hub, reply);
        };
    } else {
        // zqClient's multicast hands the same message object to each instance, and each one
        // redirects it here and sends it at once.
        message->setAnswer(mParticipant);
        toSend = message;
    }
    hub->requestToClient(toSend);
    // Nothing is answered yet: a request's answer comes through the continuation, and a
    // notification has none.
    return std::shared_ptr<zqMethodMessage>();
}

std::shared_ptr<zqMethodMessage> zqClientInstance::onResponse(std::shared_ptr<zqMethodMessage> request,
                                                              std::shared_ptr<zqHub> /*hub*/,
                                                              std::shared_ptr<zqMethodMessage> reply)
{
    zqJson::Value response = std::move(reply->mOut);
    zqJson::Object& members = response.getObj();
    // The reply carries the hub's id; the caller's id is put back, so a caller that sent id 7,
    // forwarded as hub id 3, gets its answer under 7.
    members[kId] = request->getInId();
    if (!members.count(kFrom))
        members[kFrom] = getTargetName();
    request->mOut = std::move(response);
    return request;
}
