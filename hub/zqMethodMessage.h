#pragma once

#include "hub/zqJson.h"

#include <functional>
#include <memory>
#include <string>

class zqHub;
class zqHubParticipant;
class zqMethodMessage;

// Every method handler and continuation: given the hub and a message, return
// the message to answer (or none).
typedef std::function<std::shared_ptr<zqMethodMessage>(const std::shared_ptr<zqHub>&,
                                                       const std::shared_ptr<zqMethodMessage>&)>
    zqMethodHandler;

// One JSON-RPC exchange: the request or notification (mIn), its response
// (mOut), the connection it travels on (mAnswer), an optional continuation
// run when a client answers a request the hub sent, and an id of its own.
// Made only by the factories, always held by a shared pointer, used on the
// main thread only.
class zqMethodMessage : public std::enable_shared_from_this<zqMethodMessage> {
public:
    static constexpr int kFirstId = 1000000000;

    static std::shared_ptr<zqMethodMessage> create(const std::shared_ptr<zqHubParticipant>& participant);
    // {"jsonrpc":"2.0","from","method","params","target"}, no "id".
    static std::shared_ptr<zqMethodMessage> createNotification(const std::string& from,
                                                               const std::string& method,
                                                               const std::string& target,
                                                               zqJson::Object params,
                                                               const std::shared_ptr<zqHubParticipant>& participant);
    // The same with "id" = the new message's own id.
    static std::shared_ptr<zqMethodMessage> createRequest(const std::string& from,
                                                          const std::string& method,
                                                          const std::string& target,
                                                          zqJson::Object params,
                                                          const std::shared_ptr<zqHubParticipant>& participant);

    // Takes the next value of the process-wide id counter.
    static int nextId();
    // The counter's value after id: one more, back to kFirstId after the
    // largest int instead of overflowing.
    static int idAfter(int id);
    int getId() const { return mId; }

    // Replaces the whole object by {"jsonrpc":"2.0"}.
    static void initJsonRpc(zqJson::Object& object);

    const std::shared_ptr<zqHubParticipant>& getAnswer() const { return mAnswer; }
    void setAnswer(const std::shared_ptr<zqHubParticipant>& participant) { mAnswer = participant; }
    // Runs the continuation when one is set, else returns this message. The
    // continuation stays set.
    std::shared_ptr<zqMethodMessage> callContinuation(const std::shared_ptr<zqHub>& hub);

    // Strict readers of mIn.
    const std::string& getMethodName() const;
    const std::string& getTargetName() const;
    int getInId() const;
    zqJson::Object getParams() const;

    // Tolerant readers of mIn.
    const std::string& tryGetMethodName() const;
    const std::string& tryGetTargetName() const;
    bool hasInId() const;
    int tryGetInId() const;  // -1 when there is none
    const std::string& tryGetInFrom() const;
    bool hasInFrom() const;
    zqJson::Object tryGetParams() const;
    // What tryGetParams returns, moved out of mIn instead of copied: for a
    // message whose "params" go on in another message and are not read again.
    zqJson::Object takeParams();

    void setInFrom(const std::string& name);

    // Readers of mOut.
    int getOutId() const;
    bool hasOutId() const;
    int tryGetOutId() const;  // -1 when there is none
    const std::string& tryGetOutFrom() const;
    bool hasOutFrom() const;
    bool hasOutResult() const;
    bool isOutResultTrue() const;
    zqJson::Value getOutResult() const;
    bool hasOutError() const;
    zqJson::Object getOutError() const;
    std::string getOutErrorMessage() const;
    int getOutErrorCode() const;

    // Writers of mOut; every response carries "from":"#zqhub".
    void setOutFrom(const std::string& name);
    void setOutResult(const zqJson::Value& value);
    void setOutResultTrue();
    // Never fails for want of an id: "id" is null when the request has none.
    void setOutError(int code, const std::string& message);

    // Raise zqHubPropertyException (-32600) on the first failed check, after
    // logging it at ERROR.
    void validateIn() const;
    void validateOut() const;
    void validateInId() const;
    void validateInFrom() const;
    void validateOutFrom() const;

    zqJson::Value mIn;
    zqJson::Value mOut;
    zqMethodHandler mContinuation;
    // The connection the continuation answers in the end, when it answers
    // one (a forwarded request answers its caller): when that connection
    // leaves, the router drops the continuation, which holds the caller's
    // message.
    std::weak_ptr<zqHubParticipant> mCaller;
    std::shared_ptr<zqHubParticipant> mAnswer;
    const int mId;

private:
    explicit zqMethodMessage(const std::shared_ptr<zqHubParticipant>& participant);
};
