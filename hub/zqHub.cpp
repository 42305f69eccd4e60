#include "hub/zqHub.h"

#include "env/zqCommandLineOptions.h"
#include "env/zqTokenGenerator.h"
#include "env/zqXulProperties.h"
#include "hub/zqClient.h"
#include "hub/zqClientInstance.h"
#include "hub/zqHubEmptyParticipant.h"
#include "hub/zqHubException.h"
#include "hub/zqHubParticipant.h"
#include "hub/zqJson.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodClients.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "hub/zqTarget.h"
#include "logging/Logger.h"

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <charconv>
#include <cstdint>

static logging::Logger sLogger("zqHub.zqHub");

namespace {

// ", code: C, error: M" for a response that holds "error", read tolerantly: a
// client's error object may lack either member and still be passed on.
std::string describeError(const zqJson::Value& response)
{
    if (!isObject(response))
        return std::string();
    const zqJson::Object& object = response.getObj();
    const auto error = object.find(kError);
    if (error == object.end())
        return std::string();

    std::string code = "none";
    std::string message;
    if (isObject(error->second)) {
        const zqJson::Object& members = error->second.getObj();
        const auto codeMember = members.find(kCode);
        // Written as the JSON text has it: a code above the signed 64-bit
        // range is an integer too, and cannot be read as a signed one.
        if (codeMember != members.end() && codeMember->second.type() == zqJson::int_type) {
            const zqJson::Value& value = codeMember->second;
            code = value.isUInt64() ? std::to_string(value.getUInt64()) : std::to_string(value.getInt64());
        }
        const auto messageMember = members.find(kMessage);
        if (messageMember != members.end() && messageMember->second.type() == zqJson::str_type)
            message = messageMember->second.getStr();
    }
    return ", code: " + code + ", error: " + message;
}

// A pointer as a stream writes it: "0x" and lower-case hex digits, "0" for null.
void appendPointer(std::string& line, const void* pointer)
{
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(pointer);
    if (address == 0) {
        line += '0';
        return;
    }
    char digits[2 + 2 * sizeof address];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, address, 16);
    line += "0x";
    line.append(digits, end.ptr);
}

void appendNumber(std::string& line, int number)
{
    char digits[16];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
    line.append(digits, end.ptr);
}

// The room the router's line keeps from one message to the next. A log line
// is cut at 2048 characters, so more room only ever held a client's overlong
// name, and is given back.
const std::size_t kKeptLineCapacity = 4096;

// The router's lines for a request and for a response, built by appending
// into one text kept for the purpose: four of them go to the log for every
// forwarded round trip. The readers run in the order the line shows them,
// so the lines they log on a fault come out in the same order as before.
std::string& routerLine(const char* head, const void* address, int id)
{
    static std::string line;
    if (line.capacity() > kKeptLineCapacity)
        std::string().swap(line);
    line.assign(head);
    appendPointer(line, address);
    line += ", id: ";
    appendNumber(line, id);
    return line;
}

const std::string& requestLine(const char* head, const void* address, const zqMethodMessage& message)
{
    std::string& line = routerLine(head, address, message.tryGetInId());
    line += ", method: ";
    line += message.tryGetMethodName();
    line += ", from: ";
    line += message.tryGetInFrom();
    line += ", to: ";
    line += message.tryGetTargetName();
    return line;
}

const std::string& responseLine(const char* head, const zqMethodMessage& message)
{
    std::string& line = routerLine(head, message.getAnswer().get(), message.tryGetOutId());
    line += describeError(message.mOut);
    return line;
}

// The queued message of the participant under id, or an empty pointer.
zqHub::Message findQueued(const zqHub::Queue& queue, const zqHub::Participant& participant, int id)
{
    const auto connection = queue.find(participant);
    if (connection == queue.end())
        return zqHub::Message();
    const auto entry = connection->second.find(id);
    return entry == connection->second.end() ? zqHub::Message() : entry->second;
}

void eraseQueued(zqHub::Queue& queue, const zqHub::Participant& participant, int id,
                 const zqHub::Message& message)
{
    const auto connection = queue.find(participant);
    if (connection == queue.end())
        return;
    const auto entry = connection->second.find(id);
    if (entry == connection->second.end() || entry->second != message)
        return;
    connection->second.erase(entry);
    if (connection->second.empty())
        queue.erase(connection);
}

} // namespace

zqHub::zqHub(boost::asio::io_context& ioService)
    : mToken(zqTokenGenerator::generateToken(8)),
      mBlockers(0),
      mTimer(ioService),
      mTimerGeneration(0),
      mShuttingDown(false),
      mStopped(false),
      mIoService(&ioService)
{
}

std::shared_ptr<zqHub> zqHub::create(boost::asio::io_context& ioService, std::shared_ptr<zqMethodClients> clients)
{
    const std::shared_ptr<zqHub> hub = create<zqMethodClients>(ioService, clients);
    hub->mClients = clients;
    return hub;
}

boost::asio::io_context& zqHub::getIoService()
{
    return *mIoService;
}

std::shared_ptr<zqMethodClients> zqHub::getClients() const
{
    return mClients;
}

std::vector<std::shared_ptr<zqTarget>> zqHub::getClientTargets() const
{
    return mListClients();
}

const std::string& zqHub::getToken() const
{
    return mToken;
}

bool zqHub::isShuttingDown() const
{
    return mShuttingDown;
}

bool zqHub::saveHubIni()
{
    return zqXulProperties::saveOrReplaceHubIni(zqCommandLineOptions::instance().mPort, mToken);
}

int zqHub::getBlockers() const
{
    return mBlockers;
}

const zqHub::Queue& zqHub::getIncoming() const
{
    return mIncoming;
}

const zqHub::Queue& zqHub::getOutgoing() const
{
    return mOutgoing;
}

const zqHub::TargetTable& zqHub::getTargets() const
{
    return mTargets;
}

void zqHub::notifyTargets(const std::function<void(const std::shared_ptr<zqTarget>&)>& notice)
{
    const std::vector<std::pair<std::string, std::shared_ptr<zqTarget>>> targets(mTargets.begin(), mTargets.end());
    for (const auto& entry : targets) {
        const auto registered = mTargets.find(entry.first);
        if (registered == mTargets.end() || registered->second != entry.second)
            continue;
        notice(entry.second);
    }
}

// ---------------------------------------------------------------------------
// Targets, connections and links

void zqHub::registerTarget(std::shared_ptr<zqTarget> target)
{
    const std::string name = target->getTargetName();
    if (mTargets.count(name))
        refuseTarget(name);
    ZQ_INFO(sLogger, "zqHub::registerTarget registering target: " << name);
    mTargets.emplace(name, target);

    const std::shared_ptr<zqHub> self = shared_from_this();
    notifyTargets([&](const std::shared_ptr<zqTarget>& each) { each->join(self, target); });

    // Links go out on a later turn of the loop, so the client that made
    // "zq:current" exist gets the answer to its registration first.
    if (name == kZQCurrentTarget) {
        boost::asio::post(*mIoService, [self]() {
            try {
                self->deliverQueuedLinks();
            } catch (const std::exception& e) {
                ZQ_ERROR(sLogger, "zqHub::deliverQueuedLinks failed, e: " << e.what());
            } catch (...) {
                // Nothing may leave a completion: it would end the event loop.
                ZQ_ERROR(sLogger, "zqHub::deliverQueuedLinks failed: unknown exception");
            }
        });
    }
}

void zqHub::refuseTarget(const std::string& name) const
{
    ZQ_INFO(sLogger, "zqHub::registerTarget registering target: " << name);
    const std::string text = "zqHub::registerTarget: can't register second target: " + name;
    ZQ_WARN(sLogger, text);
    throw zqHubInternalErrorException(text);
}

void zqHub::unregisterTarget(const std::string& name, int unclean)
{
    ZQ_INFO(sLogger, "zqHub::unregisterTarget unregistering target: " << name);
    const auto found = mTargets.find(name);
    if (found == mTargets.end())
        return;
    const std::shared_ptr<zqTarget> target = found->second;
    mTargets.erase(found);

    const std::shared_ptr<zqHub> self = shared_from_this();
    notifyTargets([&](const std::shared_ptr<zqTarget>& each) { each->leave(self, target, unclean); });
}

void zqHub::join(Participant participant)
{
    if (mShuttingDown)
        throw zqHubShuttingDown("zqHub::join: Hub is shutting down");
    const std::shared_ptr<zqHub> self = shared_from_this();
    notifyTargets([&](const std::shared_ptr<zqTarget>& each) { each->participantJoined(self, participant); });
}

void zqHub::leave(Participant participant)
{
    // A connection's end is not a client's answer to anyone: whatever fails
    // while the hub forgets it is logged, and its forwarded requests are
    // failed all the same.
    const std::shared_ptr<zqHub> self = shared_from_this();
    try {
        notifyTargets([&](const std::shared_ptr<zqTarget>& each) { each->participantLeft(self, participant); });
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqHub::leave: participantLeft failed, e: " << e.what());
    } catch (...) {
        ZQ_ERROR(sLogger, "zqHub::leave: participantLeft failed");
    }
    failOutgoingRequests(participant);
    dropAnswersTo(participant);
}

// Nothing can be answered to a connection that has gone; kept, its requests
// and the continuations of the requests forwarded for it would hold its
// session (and so its socket) and its messages until every callee answered,
// if ever. A late answer then finds a request without a continuation and is
// dropped without a word, as before.
void zqHub::dropAnswersTo(const Participant& participant)
{
    const auto incoming = mIncoming.find(participant);
    if (incoming != mIncoming.end()) {
        // A method object that still answers one of them later finds no
        // connection to answer.
        for (const auto& entry : incoming->second)
            entry.second->setAnswer(Participant());
        mIncoming.erase(incoming);
    }
    for (const auto& connection : mOutgoing) {
        for (const auto& entry : connection.second) {
            const Message& request = entry.second;
            if (!request->mContinuation || request->mCaller.owner_before(participant) ||
                participant.owner_before(request->mCaller))
                continue;
            request->mContinuation = nullptr;
            request->mCaller.reset();
        }
    }
}

void zqHub::failOutgoingRequests(Participant participant)
{
    for (;;) {
        const auto connection = mOutgoing.find(participant);
        if (connection == mOutgoing.end())
            return;
        const int id = connection->second.begin()->first;
        const Message request = connection->second.begin()->second;
        try {
            request->setOutError(-32802, "connection to client lost");
            responseFromClient(request);
        } catch (const std::exception& e) {
            ZQ_ERROR(sLogger, "zqHub::failOutgoingRequests: failing request " << id << " failed, e: " << e.what());
        } catch (...) {
            ZQ_ERROR(sLogger, "zqHub::failOutgoingRequests: failing request " << id << " failed");
        }
        // Whatever happened to the answer, the request is gone, so the loop ends.
        eraseQueued(mOutgoing, participant, id, request);
    }
}

void zqHub::addLink(const std::string& link)
{
    mLinks.push_back(link);
}

void zqHub::deliverQueuedLinks()
{
    const Participant participant = std::make_shared<zqHubEmptyParticipant>();
    while (!mLinks.empty()) {
        if (!mTargets.count(kZQCurrentTarget))
            return;
        const std::string link = mLinks.front();
        mLinks.pop_front();

        const Message message = zqMethodMessage::create(participant);
        zqJson::Object in;
        zqMethodMessage::initJsonRpc(in);
        in[kFrom] = kZQHubFrom;
        in[kMethod] = kMethodClientOnExternalLinkClicked;
        in[kTarget] = kZQCurrentTarget;
        in[kParams] = zqJson::Object{{kZQLink, link}};
        message->mIn = in;
        execute(message);
    }
}

// ---------------------------------------------------------------------------
// Delivery

void zqHub::deliver(const std::string& text, Participant participant)
{
    Message message = zqMethodMessage::create(participant);
    try {
        // A parsed text costs many times its size: it is moved into the
        // message, never copied.
        zqJson::Value value = zqJson::read(text);
        requireObject(value, "incoming message is not an json object");
        const zqJson::Object& object = value.getObj();
        if (object.count(kResult) || object.count(kError)) {
            message->mOut = std::move(value);
            message->setOutFrom(getClientName(participant));
            responseFromClient(message);
        } else {
            message->mIn = std::move(value);
            setInFromOrRegister(message, participant);
            message = requestFromClient(message);
            respond(message);
        }
    } catch (const zqHubException& e) {
        ZQ_WARN(sLogger, "zqHub::deliver catch (zqHubException &e), e: " << e.what());
        answerFailure(message, e.code, e.reason);
    } catch (const zqJson::ParseError& e) {
        ZQ_WARN(sLogger, "zqHub::deliver catch (json_spirit::Error_position &e), e: " << e.what());
        answerFailure(message, -32700, e.what());
    } catch (const std::exception& e) {
        ZQ_WARN(sLogger, "zqHub::deliver catch (std::exception &e), e: " << e.what());
        answerFailure(message, -32603, std::string("error:") + e.what());
    } catch (...) {
        ZQ_ERROR(sLogger, "zqHub::deliver catch (...): unknown exception");
        answerFailure(message, -32603, "error:unknown exception");
    }
}

// Answering a failure can fail too (a reply that cannot be written); no text
// from a client may end the event loop, so that is only logged.
void zqHub::answerFailure(const Message& message, int code, const std::string& text)
{
    if (!message)
        return;
    try {
        message->setOutError(code, text);
        respondToClient(message, false);
        return;
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqHub::deliver: error response failed, e: " << e.what());
    } catch (...) {
        ZQ_ERROR(sLogger, "zqHub::deliver: error response failed");
    }
    // A request that can be answered neither way would block its id for good.
    if (message->hasInId())
        eraseQueued(mIncoming, message->getAnswer(), message->tryGetInId(), message);
}

std::string zqHub::getClientName(const Participant& participant) const
{
    const std::shared_ptr<zqTarget> instance = mFindInstance(participant);
    return instance ? instance->getTargetName() : kUnknownFrom;
}

bool zqHub::isRegistered(const Participant& participant) const
{
    return static_cast<bool>(mFindInstance(participant));
}

void zqHub::setInFromOrRegister(Message message, Participant participant)
{
    const std::string name = getClientName(participant);
    message->setInFrom(name);
    if (name != kUnknownFrom)
        return;

    // A connection without an instance may do one thing: register with the hub.
    const std::string method = message->getMethodName();
    if (method == kMethodClientsRegister && message->tryGetTargetName() == kZQHubTarget)
        return;
    ZQ_WARN(sLogger, requestLine("zqHub::setInFromOrRegi:   ", participant.get(), *message));
    ZQ_WARN(sLogger, "zqHub::setInFromOrRegister: register first");
    throw zqClientsClientNotRegistered("client not registered");
}

zqHub::Message zqHub::requestFromClient(Message message)
{
    if (!message) {
        ZQ_INFO(sLogger, "request client->hub: message == NULL");
        return message;
    }
    ZQ_INFO(sLogger, requestLine("request  client->hub:     ", message->getAnswer().get(), *message));
    message->validateIn();
    if (message->hasInId()) {
        // Two requests under one id could not both be answered; the second is
        // refused before it reaches anyone, so the first keeps its place.
        if (findQueued(mIncoming, message->getAnswer(), message->getInId()))
            throw zqHubInvalidRequestException("request with this id is already pending");
        addToIncoming(message);
    }
    return execute(message);
}

zqHub::Message zqHub::execute(Message message)
{
    try {
        const std::string name = message->getTargetName();
        const auto found = mTargets.find(name);
        if (found != mTargets.end()) {
            const std::shared_ptr<zqTarget> target = found->second;
            return target->execute(shared_from_this(), message);
        }
        const std::string text = "zqHub::execute: unknown target: " + name;
        ZQ_WARN(sLogger, text);
        throw zqTargetNotFoundException(text);
    } catch (const zqHubException& e) {
        ZQ_WARN(sLogger, "zqHub::execute catch (zqHubException &e), e: " << e.what());
        message->setOutError(e.code, e.reason);
        return message;
    } catch (const std::exception& e) {
        ZQ_WARN(sLogger, "zqHub::execute catch (std::exception &e), e: " << e.what());
        message->setOutError(-32603, std::string("error:") + e.what());
        return message;
    }
}

void zqHub::respondToClient(Message message, bool mustBeQueued)
{
    if (!message)
        return;
    const Participant participant = message->getAnswer();
    if (!participant || message->mOut.isNull()) {
        ZQ_INFO(sLogger, "response hub->client: no response (mAnswer = " << participant.get()
                                                                          << ", mOut = " << message->mOut.isNull()
                                                                          << ")");
        return;
    }
    ZQ_INFO(sLogger, responseLine("response hub->client:     ", *message));
    message->validateOutFrom();
    const std::string text = zqJson::write(message->mOut);
    participant->send(text);

    if (!message->hasOutId())
        return;
    const int id = message->getOutId();
    // The error answer to a refused request carries that request's id; an
    // earlier request of the same connection may wait under it and keeps its place.
    const Message queued = findQueued(mIncoming, participant, id);
    if (!mustBeQueued && queued && queued != message)
        return;
    removeFromIncoming(participant, id, mustBeQueued);
}

void zqHub::respond(Message message)
{
    respondToClient(message, true);
}

void zqHub::requestToClient(Message message)
{
    if (!message)
        return;
    const Participant participant = message->getAnswer();
    if (!participant || message->mIn.isNull()) {
        ZQ_INFO(sLogger, "request   hub->client: no request (mAnswer = " << participant.get()
                                                                           << ", mIn = " << message->mIn.isNull()
                                                                           << ")");
        return;
    }
    ZQ_INFO(sLogger, requestLine("request   hub->client:    ", participant.get(), *message));
    message->validateInFrom();
    const std::string text = zqJson::write(message->mIn);
    if (message->hasInId())
        addToOutgoing(message);
    participant->send(text);
}

void zqHub::responseFromClient(Message message)
{
    if (!message)
        return;
    ZQ_INFO(sLogger, responseLine("response  client->hub:    ", *message));
    message->validateOut();
    const Message request = removeFromOutgoing(message->getAnswer(), message->getOutId(), true);
    // failOutgoingRequests passes the queued request itself.
    if (request != message)
        request->mOut = std::move(message->mOut);
    const Message answer = request->callContinuation(shared_from_this());
    // Without a continuation the answer is the request itself, whose
    // connection is the one that just answered: nothing goes back to it.
    if (answer == request)
        return;
    // The client answered a request that was waiting for it; what goes wrong
    // on the caller's side from here is not its fault and is not answered to it.
    try {
        respondToClient(answer, true);
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqHub::responseFromClient: answer to the caller failed, e: " << e.what());
        if (answer && answer->hasInId())
            eraseQueued(mIncoming, answer->getAnswer(), answer->tryGetInId(), answer);
    }
}

void zqHub::addQueue(Queue& queue, Message message)
{
    // The id first, so a message without one leaves no empty entry behind.
    message->validateInId();
    const int id = message->getInId();
    queue[message->getAnswer()].emplace(id, message);
}

void zqHub::addToIncoming(Message message)
{
    addQueue(mIncoming, message);
}

void zqHub::addToOutgoing(Message message)
{
    addQueue(mOutgoing, message);
}

zqHub::Message zqHub::removeQueue(Queue& queue, const std::string& name, const Participant& participant, int id,
                                  bool mustExist)
{
    const Message message = findQueued(queue, participant, id);
    if (message) {
        eraseQueued(queue, participant, id, message);
        return message;
    }
    if (!queue.count(participant))
        ZQ_ERROR(sLogger, "zqHub::removeQueue name: " << name << " connection not found, Id:" << id);
    if (mustExist) {
        ZQ_ERROR(sLogger, "zqHub::removeQueue name: " << name << " Request not found, Id:" << id);
        throw zqHubInvalidRequestException("got response for not existing request");
    }
    return Message();
}

zqHub::Message zqHub::removeFromIncoming(const Participant& participant, int id, bool mustExist)
{
    return removeQueue(mIncoming, "Incoming", participant, id, mustExist);
}

zqHub::Message zqHub::removeFromOutgoing(const Participant& participant, int id, bool mustExist)
{
    return removeQueue(mOutgoing, "Outgoing", participant, id, mustExist);
}

// ---------------------------------------------------------------------------
// Blockers and shut-down

void zqHub::addBlocker()
{
    ++mBlockers;
    notifyBlockersChanged();
}

void zqHub::removeBlocker()
{
    if (mBlockers <= 0) {
        ZQ_ERROR(sLogger, "zqHub::removeBlocker called without blockers, the count stays 0");
        mBlockers = 0;
        return;
    }
    --mBlockers;
    if (mStopped)
        return;
    notifyBlockersChanged();
    // Read again: a target told the count may have added blockers.
    if (mBlockers == 0)
        quitNow();
}

void zqHub::withdrawBlocker()
{
    if (mBlockers > 0)
        --mBlockers;
}

void zqHub::notifyBlockersChanged()
{
    const std::shared_ptr<zqHub> self = shared_from_this();
    notifyTargets([&](const std::shared_ptr<zqTarget>& each) { each->blockersChanged(self, mBlockers); });
}

bool zqHub::quitIfNoBlockers()
{
    if (mBlockers != 0)
        return false;
    quitNow();
    return true;
}

void zqHub::quitNow()
{
    if (mBlockers > 0)
        ZQ_ERROR(sLogger, "zqHub::quitNow called with blockers, forcing quit but reporting error");
    ZQ_INFO(sLogger, "Stopping asio IO service");
    mStopped = true;
    mIoService->stop();
}

void zqHub::shutdown(bool withTimeout, std::int64_t timeoutMicroseconds)
{
    mShuttingDown = true;
    const std::shared_ptr<zqHub> self = shared_from_this();
    try {
        notifyTargets([&](const std::shared_ptr<zqTarget>& each) { each->shutdown(self, false); });
    } catch (...) {
        // The hub is marked as shutting down either way; without its kill
        // timer it could stay half shut down for good.
        if (withTimeout)
            armKillTimer(timeoutMicroseconds);
        throw;
    }
    if (withTimeout)
        armKillTimer(timeoutMicroseconds);
}

void zqHub::armKillTimer(std::int64_t timeoutMicroseconds)
{
    // A new expiry cancels a pending wait; the generation also retires a wait
    // whose completion was already queued when it was replaced.
    const std::uint64_t generation = ++mTimerGeneration;
    mTimer.expires_from_now(boost::posix_time::microseconds(timeoutMicroseconds));
    const std::shared_ptr<zqHub> self = shared_from_this();
    mTimer.async_wait([self, generation](const boost::system::error_code& error) {
        if (error || generation != self->mTimerGeneration)
            return;
        self->shutdownForce();
    });
}

void zqHub::shutdownForce()
{
    mShuttingDown = true;
    const std::shared_ptr<zqHub> self = shared_from_this();
    notifyTargets([&](const std::shared_ptr<zqTarget>& each) {
        try {
            each->shutdown(self, true);
        } catch (const std::exception& e) {
            ZQ_WARN(sLogger, "zqHub::shutdownForce: " << e.what());
        } catch (...) {
            ZQ_WARN(sLogger, "zqHub::shutdownForce: unknown exception");
        }
    });
    quitNow();
}
