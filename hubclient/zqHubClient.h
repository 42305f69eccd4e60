#pragma once

#include "hub/zqJson.h"
#include "hubclient/zqAsioTransport.h"
#include "hubclient/zqHubClientError.h"
#include "hubclient/zqHubClientListener.h"
#include "hubclient/zqIHubClient.h"

#include <boost/core/noncopyable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

// The hub client on the line transport: builds one JSON-RPC text per
// operation, records each request's id with its method, and hands every
// received text to the listener callback its method calls for.
class zqHubClient : public zqIHubClient, public zqAsioTransport, private boost::noncopyable {
public:
    static std::shared_ptr<zqHubClient> create(const std::weak_ptr<zqHubClientListener>& listener,
                                               boost::asio::io_context& ioService);
    ~zqHubClient() override;

    void version(int id) override;
    void registerInstance(const std::string& clientName, const std::string& clientInstance,
                          const zqJson::Object& clientInfo, const std::string& token, int id, int flags) override;
    void unregisterInstance(const std::string& clientName, const std::string& clientInstance, int id) override;
    void registerUrl(const std::string& url, const std::string& callbackMethod, int id) override;
    void unregisterUrl(const std::string& url, int id) override;
    void list(const std::string& clientName, int id) override;
    void sendMethod(const std::string& method, const std::string& target, const zqJson::Object& params,
                    int id) override;
    void sendResponse(const zqJson::Value& result, int id) override;
    void sendErrorResponse(const std::string& message, int code, int id) override;
    int nextId() override;
    void connect(int port, int timeoutMs) override;
    void disconnect() override;

    // Test seam: the id nextId counts on from, so its wrap can be reached
    // without a billion calls.
    void setLastId(int id);

protected:
    void processReceivedMessage(const std::string& line) override;
    void onConnectionClosed(const boost::system::error_code& error) override;
    void onConnected() override;

private:
    using BooleanCallback = void (zqHubClientListener::*)(int, bool, const zqHubClientError&);

    zqHubClient(const std::weak_ptr<zqHubClientListener>& listener, boost::asio::io_context& ioService);

    zqJson::Value buildRequest(int id, const std::string& method, const std::string& target);
    bool isConnectedOrReport(const char* operation);
    void sendRequest(const char* operation, int id, const std::string& method, const std::string& target,
                     zqJson::Value params);
    void sendReply(const char* operation, const std::string& member, zqJson::Value value, int id);
    void sendMessage(const zqJson::Value& message);

    void processHubMessage(zqJson::Value& message, int id);
    void processMessageAndCallAdequateMethod(int id, zqJson::Value& message);
    zqHubClientError processResponse(int id, zqJson::Value& message, zqJson::Value& result, std::string& from);
    zqHubClientError processErrorResponse(int id, const zqJson::Value& error);
    void processVersionResult(int id, const zqJson::Value& result);
    void processBooleanResult(int id, const zqJson::Value& result, const zqHubClientError& error,
                              BooleanCallback callback);
    void processListResult(int id, const zqJson::Value& result, const zqHubClientError& error);
    void processMethodResult(int id, const zqJson::Value& result, const zqHubClientError& error,
                             const std::string& from);

    void reportClientError(int id, int code);
    void notifyError(int id, const zqHubClientError& error);
    void notifyDisconnected();
    void reportConnectionError(int id, const boost::system::error_code& error);

    // The listener for the duration of one callback; empty when it has gone.
    std::shared_ptr<zqHubClientListener> listener() const { return mListener.lock(); }

    std::mutex mMutex;
    // Requests sent with an id whose answer has not come: id to method. An
    // entry goes only when its answer arrives, so it survives a disconnect
    // and a new connect.
    std::map<int, std::string> mPending;
    std::weak_ptr<zqHubClientListener> mListener;
    int mLastId;
};
