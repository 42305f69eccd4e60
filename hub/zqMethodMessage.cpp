/*
 * Wraps one JSON-RPC exchange: mIn holds the incoming or hub-built message and mOut the reply
 * written for it. Every message draws an id from a counter that wraps before overflow. Messages
 * the hub builds get the jsonrpc header, method, target, from and params, and requests also carry
 * the id. Readers of mIn come in strict forms that throw on a missing or mistyped member and
 * tolerant forms that return empty or -1. Replies are built whole by setOutResult or setOutError,
 * which copy the incoming id and name the hub as sender.
 */
#include "hub/zqMethodMessage.h"

#include "hub/zqHubException.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

#include <limits>

static logging::Logger sLogger("zqHub.zqMethodMessage");

namespace {

const std::string kNotAnObject = "message is not a valid json object";
const std::string kIdNotAnInteger = "\"id\" property not an integer";

// Only the main thread makes messages.
int sNextId = zqMethodMessage::kFirstId;

// A member as text: empty when absent; when the holder is no object or the
// member no string, one INFO line and empty. A reference, not a copy: the
// router's log line of every message reads four of these.
const std::string& tryGetString(const zqJson::Value& holder, const std::string& key, const char* failureText)
{
    // Static, so the returned reference stays valid after the call returns.
    static const std::string empty;
    if (holder.type() == zqJson::obj_type) {
        const zqJson::Object& object = holder.getObj();
        zqJson::Object::const_iterator found = object.find(key);
        // An absent key logs nothing; only a non-object holder or a non-string member logs.
        if (found == object.end())
            return empty;
        if (found->second.type() == zqJson::str_type)
            return found->second.getStr();
    }
    ZQ_INFO(sLogger, failureText);
    return empty;
}

const std::string& getRequiredString(const zqJson::Value& holder, const std::string& key)
{
    const zqJson::Object& in = holder.getObj();
    zqJson::Object::const_iterator found = in.find(key);
    // Only absence becomes a request error here; the holder is assumed to be an object.
    if (found == in.end())
        throw zqHubInvalidRequestException("\"" + key + "\" property not found");
    return found->second.getStr();
}

// The member of that key when the holder is an object and the member is one
// too, else nothing; never throws.
template <class Holder>
auto findObjectMember(Holder& holder, const std::string& key) -> decltype(&holder)
{
    if (holder.type() != zqJson::obj_type)
        return nullptr;
    auto& object = holder.getObj();
    const auto found = object.find(key);
    if (found == object.end() || found->second.type() != zqJson::obj_type)
        return nullptr;
    return &found->second;
}

// The member when it is an integer a signed 32-bit int holds, else nothing.
const zqJson::Value* findInt32Member(const zqJson::Value& holder, const std::string& key)
{
    if (holder.type() != zqJson::obj_type)
        return nullptr;
    const zqJson::Object& object = holder.getObj();
    zqJson::Object::const_iterator found = object.find(key);
    // isInt32 is the same test requireInId applies, so an id found here always passes validation.
    return found != object.end() && isInt32(found->second) ? &found->second : nullptr;
}

bool hasInt32Member(const zqJson::Value& holder, const std::string& key)
{
    return findInt32Member(holder, key) != nullptr;
}

bool hasMember(const zqJson::Value& holder, const std::string& key)
{
    return holder.type() == zqJson::obj_type && holder.getObj().count(key) > 0;
}

// An id must be a signed 32-bit integer: a larger one is refused rather
// than cut, so no request is ever answered with somebody else's id.
void requireInId(const zqJson::Value& id)
{
    requireInt(id, kIdNotAnInteger);
    requireCondition(isInt32(id), kIdNotAnInteger);
}

template <typename Checks>
void runValidator(const char* name, Checks checks)
{
    // Logs under the validator's name and rethrows the same exception, so callers see its original
    // type.
    try {
        checks();
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, name << " exception: " << e.what());
        throw;
    }
}

} // namespace

zqMethodMessage::zqMethodMessage(const std::shared_ptr<zqHubParticipant>& participant)
    : mAnswer(participant), mId(nextId())
{
}

std::shared_ptr<zqMethodMessage> zqMethodMessage::create(const std::shared_ptr<zqHubParticipant>& participant)
{
    return std::shared_ptr<zqMethodMessage>(new zqMethodMessage(participant));
}

std::shared_ptr<zqMethodMessage> zqMethodMessage::createNotification(const std::string& from,
                                                                     const std::string& method,
                                                                     const std::string& target,
                                                                     zqJson::Object params,
                                                                     const std::shared_ptr<zqHubParticipant>& participant)
{
    std::shared_ptr<zqMethodMessage> message = create(participant);
    zqJson::Object in;
    initJsonRpc(in);
    in[kFrom] = from;
    in[kMethod] = method;
    in[kParams] = std::move(params);
    in[kTarget] = target;
    message->mIn = std::move(in);
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodMessage::createRequest(const std::string& from,
                                                                const std::string& method,
                                                                const std::string& target,
                                                                zqJson::Object params,
                                                                const std::shared_ptr<zqHubParticipant>& participant)
{
    std::shared_ptr<zqMethodMessage> message =
        createNotification(from, method, target, std::move(params), participant);
    // A notification also has mId but leaves it out of mIn; only requests carry it.
    message->mIn.getObj()[kId] = message->mId;
    return message;
}

int zqMethodMessage::nextId()
{
    int id = sNextId;
    // The id returned is the one before advancing, so the first message gets kFirstId.
    sNextId = idAfter(id);
    return id;
}

int zqMethodMessage::idAfter(int id)
{
    // The largest int is followed by kFirstId, so the counter never overflows.
    return id == std::numeric_limits<int>::max() ? kFirstId : id + 1;
}

void zqMethodMessage::initJsonRpc(zqJson::Object& object)
{
    // Cleared first, so the object holds only the jsonrpc member afterwards.
    object.clear();
    object[kJsonRpc] = kJsonRpcVersion;
}

std::shared_ptr<zqMethodMessage> zqMethodMessage::callContinuation(const std::shared_ptr<zqHub>& hub)
{
    // With no continuation the message itself is the result.
    if (!mContinuation)
        return shared_from_this();
    // Run a copy: the continuation may replace or clear mContinuation, which
    // would otherwise destroy the function while it runs.
    const zqMethodHandler continuation = mContinuation;
    return continuation(hub, shared_from_this());
}

// --- strict readers of mIn --------------------------------------------------

const std::string& zqMethodMessage::getMethodName() const
{
    return getRequiredString(mIn, kMethod);
}

const std::string& zqMethodMessage::getTargetName() const
{
    return getRequiredString(mIn, kTarget);
}

int zqMethodMessage::getInId() const
{
    // Every message is asked for its id several times: a good one is read
    // with one lookup, and only a bad one goes through the logging checks.
    if (const zqJson::Value* id = findInt32Member(mIn, kId))
        return id->getInt();
    // validateInId logs and throws for a missing or bad id; the lookup below runs only when it
    // passed.
    validateInId();
    return mIn.getObj().at(kId).getInt();
}

zqJson::Object zqMethodMessage::getParams() const
{
    // Throws when params is absent or not an object, unlike tryGetParams.
    const zqJson::Value& params = findProperty(mIn, kParams);
    requireObject(params, "\"params\" is not a json object");
    return params.getObj();
}

// --- tolerant readers of mIn ------------------------------------------------

const std::string& zqMethodMessage::tryGetMethodName() const
{
    return tryGetString(mIn, kMethod, "zqMethodMessage::tryGetMethodName exception");
}

const std::string& zqMethodMessage::tryGetTargetName() const
{
    return tryGetString(mIn, kTarget, "zqMethodMessage::tryGetTargetName exception");
}

bool zqMethodMessage::hasInId() const
{
    return hasInt32Member(mIn, kId);
}

int zqMethodMessage::tryGetInId() const
{
    const zqJson::Value* id = findInt32Member(mIn, kId);
    // -1 for an absent, mistyped or out-of-range id, and also for a real id of -1; hasInId tells
    // these apart.
    return id ? id->getInt() : -1;
}

const std::string& zqMethodMessage::tryGetInFrom() const
{
    return tryGetString(mIn, kFrom, "zqMethodMessage::tryGetInFrom: ");
}

bool zqMethodMessage::hasInFrom() const
{
    // Throws when mIn is not an object, where the has readers built on hasMember alone return
    // false.
    requireObject(mIn, kNotAnObject);
    return hasMember(mIn, kFrom);
}

// Checked without exceptions: a request whose "params" are no object is
// ordinary traffic, and a throw per forwarded message costs more than the
// forwarding itself.
zqJson::Object zqMethodMessage::tryGetParams() const
{
    const zqJson::Value* params = findObjectMember(mIn, kParams);
    return params ? params->getObj() : zqJson::Object();
}

zqJson::Object zqMethodMessage::takeParams()
{
    zqJson::Value* params = findObjectMember(mIn, kParams);
    if (!params)
        return zqJson::Object();
    // Moved out, then the emptied member erased, so mIn keeps no params afterwards.
    zqJson::Object taken = std::move(params->getObj());
    mIn.getObj().erase(kParams);
    return taken;
}

void zqMethodMessage::setInFrom(const std::string& name)
{
    requireObject(mIn, kNotAnObject);
    mIn.getObj()[kFrom] = name;
}

// --- readers of mOut --------------------------------------------------------

int zqMethodMessage::getOutId() const
{
    return zqJson::findValue(mOut.getObj(), kId).getInt();
}

bool zqMethodMessage::hasOutId() const
{
    return hasInt32Member(mOut, kId);
}

int zqMethodMessage::tryGetOutId() const
{
    const zqJson::Value* id = findInt32Member(mOut, kId);
    return id ? id->getInt() : -1;
}

const std::string& zqMethodMessage::tryGetOutFrom() const
{
    return tryGetString(mOut, kFrom, "zqMethodMessage::tryGetOutFrom: ");
}

bool zqMethodMessage::hasOutFrom() const
{
    requireObject(mOut, kNotAnObject);
    return hasMember(mOut, kFrom);
}

bool zqMethodMessage::hasOutResult() const
{
    return hasMember(mOut, kResult);
}

bool zqMethodMessage::isOutResultTrue() const
{
    if (!hasOutResult())
        return false;
    // Only a boolean true counts; 1 or "true" does not.
    const zqJson::Value& result = mOut.getObj().at(kResult);
    return result.type() == zqJson::bool_type && result.getBool();
}

zqJson::Value zqMethodMessage::getOutResult() const
{
    return zqJson::findValue(mOut.getObj(), kResult);
}

bool zqMethodMessage::hasOutError() const
{
    return hasMember(mOut, kError);
}

zqJson::Object zqMethodMessage::getOutError() const
{
    return zqJson::findValue(mOut.getObj(), kError).getObj();
}

std::string zqMethodMessage::getOutErrorMessage() const
{
    return zqJson::findValue(getOutError(), kMessage).getStr();
}

int zqMethodMessage::getOutErrorCode() const
{
    return zqJson::findValue(getOutError(), kCode).getInt();
}

// --- writers of mOut --------------------------------------------------------

void zqMethodMessage::setOutFrom(const std::string& name)
{
    requireObject(mOut, kNotAnObject);
    mOut.getObj()[kFrom] = name;
}

void zqMethodMessage::setOutResult(const zqJson::Value& value)
{
    zqJson::Object out;
    initJsonRpc(out);
    // getInId throws when the incoming message has no valid id, so a notification cannot be
    // answered with a result.
    out[kId] = getInId();
    out[kResult] = value;
    mOut = std::move(out);
    // Set after mOut is replaced, so the reply names the hub as sender.
    setOutFrom(kZQHubFrom);
}

void zqMethodMessage::setOutResultTrue()
{
    setOutResult(zqJson::Value(true));
}

void zqMethodMessage::setOutError(int code, const std::string& message)
{
    zqJson::Object error;
    error[kCode] = code;
    error[kMessage] = message;
    zqJson::Object out;
    initJsonRpc(out);
    out[kError] = std::move(error);
    // Starts as a null id, so an error reply to a message with no usable id still has the member
    // validateOut requires.
    out[kId] = zqJson::Value();
    try {
        // A missing id fails here and an invalid one in getInId; either way the null id stays.
        findProperty(mIn, kId);
        out[kId] = getInId();
    } catch (const std::exception&) {
        ZQ_INFO(sLogger, "zqMethodMessage::setOutError: incoming msg: \"id\" not found, sending error without \"id\"");
    }
    mOut = std::move(out);
    setOutFrom(kZQHubFrom);
}

// --- validators -------------------------------------------------------------

void zqMethodMessage::validateIn() const
{
    runValidator("validateIn", [this] {
        requireObject(mIn, kNotAnObject);
        const zqJson::Value& jsonrpc = findProperty(mIn, kJsonRpc);
        const zqJson::Value& method = findProperty(mIn, kMethod);
        const zqJson::Value& target = findProperty(mIn, kTarget);
        const zqJson::Object& in = mIn.getObj();
        zqJson::Object::const_iterator id = in.find(kId);
        // The id is optional on input, but when present it must be a 32-bit integer.
        if (id != in.end())
            requireInId(id->second);
        requireString(method, "\"method\" property not a string");
        requireString(target, "\"target\" property not a string");
        requireCondition(jsonrpc.type() == zqJson::str_type && jsonrpc.getStr() == kJsonRpcVersion,
                         "\"jsonrpc\" != \"2.0\"");
    });
}

void zqMethodMessage::validateOut() const
{
    runValidator("validateOut", [this] {
        requireObject(mOut, kNotAnObject);
        findProperty(mOut, kJsonRpc);
        findProperty(mOut, kId);
        // A result alone is enough; only an error reply has its shape checked, and its message may
        // be absent.
        if (hasMember(mOut, kResult))
            return;
        const zqJson::Value& error = findProperty(mOut, kError);
        requireObject(error, "error is not a valid json object");
        requireInt(findProperty(error, kCode), "\"code\" property not an integer");
        const zqJson::Object& errorObject = error.getObj();
        zqJson::Object::const_iterator message = errorObject.find(kMessage);
        if (message != errorObject.end())
            requireString(message->second, "\"message\" property not a string");
    });
}

void zqMethodMessage::validateInId() const
{
    runValidator("validateInId", [this] {
        requireObject(mIn, kNotAnObject);
        requireInId(findProperty(mIn, kId));
    });
}

void zqMethodMessage::validateInFrom() const
{
    runValidator("validateInFrom", [this] { findProperty(mIn, kFrom); });
}

void zqMethodMessage::validateOutFrom() const
{
    runValidator("validateOutFrom", [this] { findProperty(mOut, kFrom); });
}
