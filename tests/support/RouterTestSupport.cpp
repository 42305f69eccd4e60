/*
 * In-process doubles for driving the hub's router without sockets. RecordingParticipant stores
 * what the hub sends to it. RecordingTarget and RecordingMethod note each callback they receive.
 * ForwardingInstance relays calls to its participant through the hub. RouterBench wires these into
 * a zqHub built on its own io object with FakeClients. Participants and targets append
 * "name:event" entries to one shared journal in call order, so a test can check how calls
 * interleave across all of them.
 */
#include "support/RouterTestSupport.h"

#include "hub/zqProtocol.h"

#include <gtest/gtest.h>

namespace zqtest {

RecordingParticipant::RecordingParticipant(std::vector<std::string>* journal, const std::string& name)
    : mJournal(journal), mName(name)
{
}

void RecordingParticipant::send(const std::string& text)
{
    // The throw comes before recording, so a refused text is neither kept nor journaled.
    if (failSend)
        throw std::runtime_error("connection refuses to send");
    texts.push_back(text);
    if (mJournal)
        mJournal->push_back(mName + ":send:" + text);
}

std::vector<zqJson::Value> RecordingParticipant::values() const
{
    std::vector<zqJson::Value> parsed;
    for (const auto& text : texts)
        parsed.push_back(zqJson::read(text));
    return parsed;
}

zqJson::Object RecordingParticipant::object(size_t index) const
{
    // An index out of range fails the test without stopping it and returns an empty object.
    if (index >= texts.size()) {
        ADD_FAILURE() << "no text " << index << ", only " << texts.size();
        return zqJson::Object();
    }
    return zqJson::read(texts[index]).getObj();
}

RecordingTarget::RecordingTarget(const std::string& name, std::vector<std::string>* journal)
    : mName(name), mJournal(journal)
{
}

void RecordingTarget::note(const std::string& text)
{
    if (mJournal)
        mJournal->push_back(mName + ":" + text);
}

std::shared_ptr<zqMethodMessage> RecordingTarget::execute(std::shared_ptr<zqHub> hub,
                                                          std::shared_ptr<zqMethodMessage> message)
{
    note("execute");
    // Every message is recorded before onExecute runs; without a handler, the result is an empty
    // pointer.
    executed.push_back(message);
    if (onExecute)
        return onExecute(hub, message);
    return std::shared_ptr<zqMethodMessage>();
}

void RecordingTarget::participantJoined(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant>)
{
    note("participantJoined");
    if (onNotice)
        onNotice(hub);
}

void RecordingTarget::join(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target)
{
    note("join " + target->getTargetName());
    if (onNotice)
        onNotice(hub);
}

void RecordingTarget::leave(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target, int unclean)
{
    // The journal entry shows unclean as a number, for example "svc:leave app 1".
    note("leave " + target->getTargetName() + " " + std::to_string(unclean));
    if (onNotice)
        onNotice(hub);
}

void RecordingTarget::participantLeft(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant>)
{
    note("participantLeft");
    if (onNotice)
        onNotice(hub);
}

void RecordingTarget::blockersChanged(std::shared_ptr<zqHub> hub, int count)
{
    note("blockersChanged " + std::to_string(count));
    if (onNotice)
        onNotice(hub);
}

void RecordingTarget::shutdown(std::shared_ptr<zqHub> hub, bool force)
{
    note(std::string("shutdown ") + (force ? "force" : "orderly"));
    if (onShutdown)
        onShutdown(hub, force);
}

ForwardingInstance::ForwardingInstance(const std::string& name, std::shared_ptr<zqHubParticipant> participant)
    : mName(name), mParticipant(participant)
{
}

std::shared_ptr<zqMethodMessage> ForwardingInstance::execute(std::shared_ptr<zqHub> hub,
                                                             std::shared_ptr<zqMethodMessage> caller)
{
    // Without an incoming id, the same message is addressed to the participant via setAnswer and
    // handed to the hub, with no continuation.
    if (!caller->hasInId()) {
        caller->setAnswer(mParticipant);
        hub->requestToClient(caller);
        return std::shared_ptr<zqMethodMessage>();
    }
    // Otherwise a new request addressed to the participant is built from the caller's from,
    // method, target and params.
    const auto forwarded = zqMethodMessage::createRequest(caller->tryGetInFrom(), caller->getMethodName(),
                                                          caller->getTargetName(), caller->tryGetParams(),
                                                          mParticipant);
    // The name is copied, so the continuation holds no reference to this instance.
    const std::string routingKey = getTargetName();
    forwarded->mCaller = caller->getAnswer();
    // The continuation keeps caller alive until the reply arrives. It copies the reply's output,
    // puts back the caller's original id and adds "from" as this instance's name when the reply
    // lacks one. It then returns caller as the message to answer.
    forwarded->mContinuation = [caller, routingKey](const std::shared_ptr<zqHub>&,
                                                    const std::shared_ptr<zqMethodMessage>& reply) {
        zqJson::Object out = reply->mOut.getObj();
        out[kId] = caller->mIn.getObj().at(kId);
        if (!out.count(kFrom))
            out[kFrom] = routingKey;
        caller->mOut = out;
        return caller;
    };
    hub->requestToClient(forwarded);
    return std::shared_ptr<zqMethodMessage>();
}

ForwardingCurrent::ForwardingCurrent(const std::string& name, std::shared_ptr<zqTarget> instance)
    : mName(name), mInstance(instance)
{
}

std::shared_ptr<zqMethodMessage> ForwardingCurrent::execute(std::shared_ptr<zqHub> hub,
                                                            std::shared_ptr<zqMethodMessage> message)
{
    // Hands every call to the instance it was built with, under this target's own name.
    return mInstance->execute(hub, message);
}

std::shared_ptr<zqTarget> FakeClients::findInstance(const std::shared_ptr<zqHubParticipant>& participant) const
{
    const auto found = instances.find(participant);
    // A participant with no registered instance gives an empty pointer.
    return found == instances.end() ? std::shared_ptr<zqTarget>() : found->second;
}

std::shared_ptr<RecordingMethod> RecordingMethod::create(const std::string& name, std::vector<std::string>* journal)
{
    return std::shared_ptr<RecordingMethod>(new RecordingMethod(name, journal));
}

RecordingMethod::RecordingMethod(const std::string& name, std::vector<std::string>* journal)
    : mName(name), mJournal(journal)
{
}

// The journal gets the text prefixed with the name, while onNotice gets the bare text.
void RecordingMethod::note(const std::string& text)
{
    if (mJournal)
        mJournal->push_back(mName + ":" + text);
    if (onNotice)
        onNotice(text);
}

void RecordingMethod::participantJoined(std::shared_ptr<zqHub>, std::shared_ptr<zqHubParticipant>)
{
    note("participantJoined");
}

void RecordingMethod::join(std::shared_ptr<zqHub>, std::shared_ptr<zqTarget> target)
{
    note("join " + target->getTargetName());
}

void RecordingMethod::leave(std::shared_ptr<zqHub>, std::shared_ptr<zqTarget> target, int unclean)
{
    note("leave " + target->getTargetName() + " " + std::to_string(unclean));
}

void RecordingMethod::participantLeft(std::shared_ptr<zqHub>, std::shared_ptr<zqHubParticipant>)
{
    note("participantLeft");
}

void RecordingMethod::blockersChanged(std::shared_ptr<zqHub>, int count)
{
    note("blockersChanged " + std::to_string(count));
}

void RecordingMethod::shutdown(std::shared_ptr<zqHub>, bool force)
{
    note(std::string("shutdown ") + (force ? "force" : "orderly"));
}

RouterBench::RouterBench()
    : clients(std::make_shared<FakeClients>()), hub(zqHub::create(io, clients)), log(&HubLogCapture::instance())
{
    // HubLogCapture is one instance for the whole process, so lines from earlier benches are
    // cleared before this one counts anything.
    log->clear();
}

std::shared_ptr<RecordingParticipant> RouterBench::connect(const std::string& name)
{
    auto participant = std::make_shared<RecordingParticipant>(&journal, name);
    hub->join(participant);
    return participant;
}

std::shared_ptr<RecordingParticipant> RouterBench::connectInstance(const std::string& name)
{
    // The participant joins first, then its ForwardingInstance is registered under the same name
    // and entered in clients->instances, where findInstance can look it up.
    auto participant = connect(name);
    auto instance = std::make_shared<ForwardingInstance>(name, participant);
    hub->registerTarget(instance);
    clients->instances[participant] = instance;
    return participant;
}

std::shared_ptr<RecordingTarget> RouterBench::addTarget(const std::string& name)
{
    auto target = std::make_shared<RecordingTarget>(name, &journal);
    hub->registerTarget(target);
    return target;
}

std::string RouterBench::request(const std::string& members)
{
    // Members must not be empty: for example, R"("id":1,"method":"m")" gives
    // {"jsonrpc":"2.0","id":1,"method":"m"}, while an empty string would leave a trailing comma.
    return R"({"jsonrpc":"2.0",)" + members + "}";
}

zqJson::Object errorOf(const zqJson::Object& response)
{
    // A missing error, or one that is not an object, yields an empty object.
    const zqJson::Value error = memberOf(response, kError);
    return error.type() == zqJson::obj_type ? error.getObj() : zqJson::Object();
}

} // namespace zqtest
