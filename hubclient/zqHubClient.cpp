/*
 * Turns each client operation into one JSON-RPC text sent over the line transport, and turns each
 * received line back into a listener callback. Requests with a nonzero id are recorded in mPending
 * with their method, under mMutex, before they are queued; replies to the peer are never recorded.
 * A received line is parsed and its id checked. A matching pending entry is removed, and its
 * method chooses the result handler; a line with no recorded id goes to processHubMessage as the
 * peer's own message. Each callback first locks the weak listener and is skipped when it has gone,
 * and malformed input ends in onError.
 */
#include "hubclient/zqHubClient.h"

#include "hub/zqHubException.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqProtocol.h"
#include "hubclient/zqHubClientLogger.h"

#include <exception>
#include <utility>

static const zqHubClientLogger sLog("hubClient.zqHubClient");

namespace {

// Ids run 1 to this and then start again at 1; the hub's own requests carry
// ids above it.
const unsigned kLastClientId = 999999999u;

// An integer that does not fit an int is refused rather than cut to its low
// 32 bits, which could match another request.
bool readInt(const zqJson::Value& value, int& out)
{
    // On failure out is left untouched, so a default the caller set beforehand survives;
    // processErrorResponse relies on this to keep kInternalErrorCode.
    if (!isInt32(value))
        return false;
    out = value.getInt();
    return true;
}

// The pointer refers into the object itself, so callers can move a member's value out of the
// message; it is null when the key is absent.
zqJson::Value* findMember(zqJson::Object& object, const std::string& key)
{
    const auto member = object.find(key);
    return member == object.end() ? nullptr : &member->second;
}

} // namespace

// The constructor is private, so the shared pointer is built from new here. The transport's
// asynchronous operations take shared references to the object, which needs it to be owned by a
// shared pointer from the start.
std::shared_ptr<zqHubClient> zqHubClient::create(const std::weak_ptr<zqHubClientListener>& listener,
                                                 boost::asio::io_context& ioService)
{
    return std::shared_ptr<zqHubClient>(new zqHubClient(listener, ioService));
}

// mLastId starts at 0, so the first nextId returns 1.
zqHubClient::zqHubClient(const std::weak_ptr<zqHubClientListener>& listener, boost::asio::io_context& ioService)
    : zqAsioTransport(ioService), mListener(listener), mLastId(0)
{
}

zqHubClient::~zqHubClient() = default;

// --- sending ---------------------------------------------------------------

void zqHubClient::version(int id)
{
    sendRequest("version", id, kMethodVersion, kZQHubTarget, zqJson::Value());
}

void zqHubClient::registerInstance(const std::string& clientName, const std::string& clientInstance,
                                   const zqJson::Object& clientInfo, const std::string& token, int id, int flags)
{
    zqJson::Object params;
    params[kClientName] = clientName;
    params[kClientInstance] = clientInstance;
    params[kClientInfo] = clientInfo;
    params[kToken] = token;
    // Each flag bit adds its member only when set; a clear bit leaves the member out rather than
    // sending false.
    if (flags & kRegisterTestable)
        params[kTestable] = true;
    if (flags & kRegisterNonblocking)
        params[kNonblocking] = true;
    sendRequest("registerInstance", id, kMethodClientsRegister, kZQHubTarget, std::move(params));
}

void zqHubClient::unregisterInstance(const std::string& clientName, const std::string& clientInstance, int id)
{
    zqJson::Object params;
    params[kClientName] = clientName;
    params[kClientInstance] = clientInstance;
    sendRequest("unregisterInstance", id, kMethodClientsUnregister, kZQHubTarget, std::move(params));
}

void zqHubClient::registerUrl(const std::string& url, const std::string& callbackMethod, int id)
{
    zqJson::Object params;
    params[kUrl] = url;
    params[kCallbackMethod] = callbackMethod;
    sendRequest("registerUrl", id, kMethodOsZQProtocolRegisterUrl, kZQHubTarget, std::move(params));
}

void zqHubClient::unregisterUrl(const std::string& url, int id)
{
    sendRequest("unregisterUrl", id, kMethodOsZQProtocolUnregisterUrl, kZQHubTarget, zqJson::Object{{kUrl, url}});
}

void zqHubClient::list(const std::string& clientName, int id)
{
    sendRequest("list", id, kMethodClientsInstancesList, kZQHubTarget, zqJson::Object{{kClientName, clientName}});
}

void zqHubClient::sendMethod(const std::string& method, const std::string& target, const zqJson::Object& params,
                             int id)
{
    // Any method and target go through here, and the answer is routed by the recorded method like
    // any other, so a method the hub client does not know ends in onMethodResponse.
    sendRequest("sendMethod", id, method, target, params);
}

void zqHubClient::sendResponse(const zqJson::Value& result, int id)
{
    sendReply("sendResponse", kResult, result, id);
}

void zqHubClient::sendErrorResponse(const std::string& message, int code, int id)
{
    zqJson::Object error;
    error[kCode] = code;
    error[kMessage] = message;
    // The code and message members are the same ones processErrorResponse reads from an incoming
    // error object.
    sendReply("sendErrorResponse", kError, std::move(error), id);
}

int zqHubClient::nextId()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The increment is done in unsigned so it stays defined at the int limit. For example, 41
    // gives 42, and 999999999 gives 1000000000, which is above kLastClientId and so becomes 1. The
    // lock gives concurrent callers distinct ids.
    const unsigned next = static_cast<unsigned>(mLastId) + 1u;
    mLastId = next > kLastClientId ? 1 : static_cast<int>(next);
    return mLastId;
}

void zqHubClient::setLastId(int id)
{
    // The value is not checked against the id range; the next nextId counts on from whatever is
    // set here.
    std::lock_guard<std::mutex> lock(mMutex);
    mLastId = id;
}

void zqHubClient::connect(int port, int timeoutMs)
{
    // Forwards to the transport; a resolver failure comes out of this call as
    // boost::system::system_error.
    zqAsioTransport::connect(port, timeoutMs);
}

void zqHubClient::disconnect()
{
    zqAsioTransport::disconnect();
}

// The id is recorded before the text is queued, so an answer can never
// arrive ahead of its entry.
zqJson::Value zqHubClient::buildRequest(int id, const std::string& method, const std::string& target)
{
    zqJson::Object request;
    request[kJsonRpc] = kJsonRpcVersion;
    request[kMethod] = method;
    request[kTarget] = target;
    // Id 0 marks a text that expects no answer: it gets no id member and no record. A repeated id
    // replaces the method already recorded for it.
    if (id != 0) {
        request[kId] = id;
        // Only the map needs the lock, since sending threads and the reading thread both touch
        // mPending.
        std::lock_guard<std::mutex> lock(mMutex);
        mPending[id] = method;
    }
    return zqJson::Value(std::move(request));
}

bool zqHubClient::isConnectedOrReport(const char* operation)
{
    // This check runs before buildRequest, so a refused request leaves nothing in mPending. The
    // report carries id 0, not the request's id.
    if (!isConnected()) {
        zqHubClientError error;
        error.category = zqHubClientError::kCategoryClient;
        error.code = zqHubClientError::kCodeNotConnected;
        error.message = kHubClientNotConnectedText;
        notifyError(0, error);
        return false;
    }
    sLog.debug(this, std::string("zqHubClient::") + operation + " sending..");
    return true;
}

// A params value that is null leaves the member out ("version" has none);
// an object is written even when empty.
void zqHubClient::sendRequest(const char* operation, int id, const std::string& method, const std::string& target,
                              zqJson::Value params)
{
    if (!isConnectedOrReport(operation))
        return;
    zqJson::Value request = buildRequest(id, method, target);
    if (!params.isNull())
        request.getObj()[kParams] = std::move(params);
    sendMessage(request);
}

// An answer to the peer: always with its id (0 included), never recorded.
void zqHubClient::sendReply(const char* operation, const std::string& member, zqJson::Value value, int id)
{
    if (!isConnectedOrReport(operation))
        return;
    zqJson::Object response;
    response[kJsonRpc] = kJsonRpcVersion;
    response[member] = std::move(value);
    response[kId] = id;
    sendMessage(zqJson::Value(std::move(response)));
}

// The text is never logged: the registration holds the hub's token.
void zqHubClient::sendMessage(const zqJson::Value& message)
{
    // send returns at once; a later failure to deliver comes back through onConnectionClosed, not
    // through this call.
    send(zqJson::write(message));
}

// --- receiving -------------------------------------------------------------

namespace {

// A debug dump must not stop the processing of the text it shows.
std::string dump(const zqJson::Value& message)
{
    try {
        return zqJson::writePretty(message);
    } catch (const std::exception& e) {
        return std::string("(cannot be written: ") + e.what() + ")";
    }
}

} // namespace

void zqHubClient::processReceivedMessage(const std::string& line)
{
    zqJson::Value value;
    try {
        // On a parse failure value keeps its default null. The object check below rejects that,
        // together with any line that parses to something other than an object.
        value = zqJson::read(line);
    } catch (const std::exception&) {
        // Nothing of a text that does not parse as a whole is used.
    }
    if (value.type() != zqJson::obj_type) {
        sLog.error(this, "zqHubClient::processReceivedMessage - bad value type");
        reportClientError(0, zqHubClientError::kCodeBadMessage);
        return;
    }
    // Without an id the text is the peer's own message and goes to processHubMessage with id 0.
    const zqJson::Value* id = findMember(value.getObj(), kId);
    if (!id) {
        processHubMessage(value, 0);
        return;
    }
    int number = 0;
    if (readInt(*id, number)) {
        processMessageAndCallAdequateMethod(number, value);
        return;
    }
    // A null id is handled like id 0: no method is found, so the text is read as a response and
    // ends in onMethodResponse.
    if (id->isNull()) {
        sLog.debug(this, "processReceivedMessage - message with null id received");
        processMessageAndCallAdequateMethod(0, value);
        return;
    }
    // Any other id is refused, such as a string or an integer outside int.
    sLog.error(this, "processReceivedMessage - bad type!");
    reportClientError(0, zqHubClientError::kCodeBadMessage);
}

void zqHubClient::processMessageAndCallAdequateMethod(int id, zqJson::Value& message)
{
    std::string method;
    // Only a nonzero id can match an entry, because buildRequest never records 0.
    if (id != 0) {
        bool pending = false;
        {
            // The entry is taken out under the lock, and the callbacks run after the lock is
            // released. A callback that sends a new request locks mMutex in buildRequest, so it
            // must not meet a mutex this thread still holds.
            std::lock_guard<std::mutex> lock(mMutex);
            const auto entry = mPending.find(id);
            if (entry != mPending.end()) {
                method = std::move(entry->second);
                mPending.erase(entry);
                pending = true;
            }
        }
        if (!pending) {
            // A request of the peer, or an answer that nobody waits for.
            processHubMessage(message, id);
            return;
        }
    }

    // For an unrecorded id 0, method stays empty, so the chain below falls through to
    // processMethodResult.
    zqJson::Value result;
    std::string from;
    const zqHubClientError error = processResponse(id, message, result, from);
    if (error.isError())
        sLog.error(this, "zqHubClient::processMessageAndCallAdequateMethod - response is error");

    // By the method recorded when the request went out; its target plays no part.
    if (method == kMethodVersion)
        processVersionResult(id, result);
    else if (method == kMethodClientsRegister)
        processBooleanResult(id, result, error, &zqHubClientListener::onRegisterResponse);
    else if (method == kMethodClientsUnregister)
        processBooleanResult(id, result, error, &zqHubClientListener::onUnregisterResponse);
    else if (method == kMethodClientsInstancesList)
        processListResult(id, result, error);
    else if (method == kMethodOsZQProtocolRegisterUrl)
        processBooleanResult(id, result, error, &zqHubClientListener::onRegisterUrlResponse);
    else if (method == kMethodOsZQProtocolUnregisterUrl)
        processBooleanResult(id, result, error, &zqHubClientListener::onUnregisterUrlResponse);
    else
        processMethodResult(id, result, error, from);
}

zqHubClientError zqHubClient::processResponse(int id, zqJson::Value& message, zqJson::Value& result,
                                              std::string& from)
{
    sLog.debug(this, "zqHubClient::processResponse");
    sLog.debug(this, dump(message));
    zqJson::Object& object = message.getObj();
    zqHubClientError error;
    // The result is moved out rather than copied; the message member is not read for it again.
    zqJson::Value* resultMember = findMember(object, kResult);
    if (resultMember)
        result = std::move(*resultMember);
    const zqJson::Value* fromMember = findMember(object, kFrom);
    // A from member that is not text is ignored, and from stays empty.
    if (fromMember && fromMember->type() == zqJson::str_type)
        from = fromMember->getStr();
    // An error member wins over a result. When both are present, the error is returned while
    // result still holds the moved value.
    if (const zqJson::Value* errorMember = findMember(object, kError)) {
        error = processErrorResponse(id, *errorMember);
    } else if (!resultMember) {
        sLog.error(this, "processResponse: expected value");
        error.category = zqHubClientError::kCategoryClient;
        error.code = zqHubClientError::kCodeBadMessage;
        error.message = kHubClientResultNotSetText;
    }
    return error;
}

// An error object without a usable "code" still reaches the callback as a
// failure: callers test the code alone, and 0 would read as success.
zqHubClientError zqHubClient::processErrorResponse(int id, const zqJson::Value& value)
{
    zqHubClientError error;
    error.category = zqHubClientError::kCategoryResponse;
    error.code = kInternalErrorCode;
    // Each malformed case reports a bad message through onError and also returns the error as
    // built so far, so the response callback still sees a failure. Because error is captured by
    // reference, a code read before a missing message is kept: {code: 5} with no message returns
    // code 5.
    auto malformed = [this, id, &error](const char* what) {
        sLog.error(this, std::string("zqHubClient::processErrorResponse") + what);
        reportClientError(id, zqHubClientError::kCodeBadMessage);
        return error;
    };
    if (value.type() != zqJson::obj_type)
        return malformed(" - bad type!");
    const zqJson::Object& object = value.getObj();
    const auto code = object.find(kCode);
    if (code == object.end())
        return malformed(" - no error code!");
    if (!readInt(code->second, error.code))
        return malformed(" - bad code type!");
    const auto message = object.find(kMessage);
    if (message == object.end())
        return malformed(" - no error message!");
    if (message->second.type() != zqJson::str_type)
        return malformed(" - bad message type!");
    error.message = message->second.getStr();
    return error;
}

// An error answer to "version" has no result, so it ends here as a
// malformed result; its error object reaches only the log.
void zqHubClient::processVersionResult(int id, const zqJson::Value& result)
{
    // Each failed check (not an object, no version member, version not text) makes one bad-message
    // report with the request's id, and onVersionResponse is not called.
    if (result.type() != zqJson::obj_type) {
        sLog.error(this, "zqHubClient::processVersionResult - bad type!");
        reportClientError(id, zqHubClientError::kCodeBadMessage);
        return;
    }
    const zqJson::Object& object = result.getObj();
    const auto version = object.find(kVersion);
    if (version == object.end()) {
        sLog.error(this, "zqHubClient::processVersionResult - no version!");
        reportClientError(id, zqHubClientError::kCodeBadMessage);
        return;
    }
    if (version->second.type() != zqJson::str_type) {
        sLog.error(this, "zqHubClient::processVersionResult - bad type!");
        reportClientError(id, zqHubClientError::kCodeBadMessage);
        return;
    }
    if (std::shared_ptr<zqHubClientListener> alive = listener())
        alive->onVersionResponse(id, version->second.getStr());
}

void zqHubClient::processBooleanResult(int id, const zqJson::Value& result, const zqHubClientError& error,
                                       BooleanCallback callback)
{
    // An error answer reaches the callback with false and the error, whatever the result holds.
    if (error.isError()) {
        if (std::shared_ptr<zqHubClientListener> alive = listener())
            ((*alive).*callback)(id, false, error);
        return;
    }
    // A success must carry a boolean. Anything else is reported and the callback is not called, so
    // the requester hears of it only through onError.
    if (result.type() != zqJson::bool_type) {
        sLog.error(this, "zqHubClient::processBooleanResult - bad result type!");
        reportClientError(id, zqHubClientError::kCodeBadMessage);
        return;
    }
    if (std::shared_ptr<zqHubClientListener> alive = listener())
        ((*alive).*callback)(id, result.getBool(), error);
}

void zqHubClient::processListResult(int id, const zqJson::Value& result, const zqHubClientError& error)
{
    // The list result is passed on unchecked, error or not, and the listener reads its shape.
    if (std::shared_ptr<zqHubClientListener> alive = listener())
        alive->onListResponse(id, result, error);
}

void zqHubClient::processMethodResult(int id, const zqJson::Value& result, const zqHubClientError& error,
                                      const std::string& from)
{
    // This also receives answers to sendMethod and any response whose id is 0 or null.
    if (std::shared_ptr<zqHubClientListener> alive = listener())
        alive->onMethodResponse(id, result, error, from);
}

// A "method" or "from" that is no text, or "params" that is no object, is
// reported like any other malformed text instead of reaching onMethod.
void zqHubClient::processHubMessage(zqJson::Value& message, int id)
{
    sLog.debug(this, "zqHubClient::processHubMessage");
    sLog.debug(this, dump(message));
    // Defaults of the expected types remain when a member is absent, so the getStr and getObj
    // calls at the end always meet the type they need.
    zqJson::Value method = std::string();
    zqJson::Value from = std::string();
    zqJson::Value params = zqJson::Object();
    const struct {
        const std::string& key;
        zqJson::Type type;
        zqJson::Value& out;
        const char* missing;
    } members[] = {
        {kMethod, zqJson::str_type, method, "zqHubClient::processHubMessage: METHOD not found"},
        {kFrom, zqJson::str_type, from, "zqHubClient::processHubMessage: FROM not found"},
        {kParams, zqJson::obj_type, params, "zqHubClient::processHubMessage: PARAMS not found"},
    };
    // A missing member is only logged and its default kept. A member of the wrong type ends the
    // handling with one report, and onMethod is not called.
    for (const auto& member : members) {
        zqJson::Value* value = findMember(message.getObj(), member.key);
        if (!value) {
            sLog.info(this, member.missing);
            continue;
        }
        if (value->type() != member.type) {
            sLog.error(this, "zqHubClient::processHubMessage - bad member type!");
            reportClientError(id, zqHubClientError::kCodeBadMessage);
            return;
        }
        // The value is moved out of the message; both callers return right after this call without
        // reading the message again.
        member.out = std::move(*value);
    }

    if (std::shared_ptr<zqHubClientListener> alive = listener())
        alive->onMethod(method.getStr(), from.getStr(), params.getObj(), id);
}

// --- reports ---------------------------------------------------------------

void zqHubClient::reportClientError(int id, int code)
{
    zqHubClientError error;
    error.category = zqHubClientError::kCategoryClient;
    error.code = code;
    // Only a nonzero id puts the prefix, the id and ": " ahead of the bad-message text; id 0 gives
    // the text alone.
    if (id != 0)
        error.message = kHubClientBadMessagePrefix + std::to_string(id) + ": ";
    error.message += kHubClientBadMessageText;
    notifyError(id, error);
}

void zqHubClient::notifyError(int id, const zqHubClientError& error)
{
    // When the listener has gone, the error is dropped without a report.
    if (std::shared_ptr<zqHubClientListener> alive = listener())
        alive->onError(id, error);
}

void zqHubClient::notifyDisconnected()
{
    if (std::shared_ptr<zqHubClientListener> alive = listener())
        alive->onDisconnected();
}

void zqHubClient::reportConnectionError(int id, const boost::system::error_code& code)
{
    zqHubClientError error;
    error.category = zqHubClientError::kCategoryConnection;
    // The system error's value and its text are passed on as they are.
    error.code = code.value();
    error.message = code.message();
    notifyError(id, error);
}

void zqHubClient::onConnected()
{
    if (std::shared_ptr<zqHubClientListener> alive = listener())
        alive->onConnectingDone();
}

void zqHubClient::onConnectionClosed(const boost::system::error_code& error)
{
    // A zero code means the connection ended after disconnect and becomes onDisconnected. Any
    // other code, message_size and no_buffer_space included, becomes a connection-category onError
    // with id 0.
    if (!error)
        notifyDisconnected();
    else
        reportConnectionError(0, error);
}
