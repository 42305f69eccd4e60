#pragma once

#include "hub/zqJson.h"
#include "hubclient/zqHubClientListener.h"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>

// A client of a running hub: connects to 127.0.0.1, registers an instance,
// calls methods of the hub and of other clients and answers their requests.
// Every operation is asynchronous; outcomes arrive at the listener.
//
// Each sending operation first checks that the client is connected; when it
// is not, the listener's onError gets id 0 and {1, 5} before the operation
// returns, and nothing is sent or recorded. An id other than 0 makes the
// text a request whose answer goes to the callback of its method; id 0 makes
// it a notification without "id".
class zqIHubClient {
public:
    // Bits of the flags of registerInstance; other bits are ignored.
    enum RegisterFlags { kRegisterTestable = 1, kRegisterNonblocking = 2 };

    // The client, or an empty pointer when building it failed with a system
    // error (the listener then got onError with id 0 and category 4).
    static std::shared_ptr<zqIHubClient> create(const std::weak_ptr<zqHubClientListener>& listener,
                                                boost::asio::io_context& ioService);
    // create with the building step given: the failure handling above around
    // any builder.
    static std::shared_ptr<zqIHubClient> createWith(const std::weak_ptr<zqHubClientListener>& listener,
                                                    const std::function<std::shared_ptr<zqIHubClient>()>& build);

    virtual void version(int id) = 0;
    virtual void registerInstance(const std::string& clientName, const std::string& clientInstance,
                                  const zqJson::Object& clientInfo, const std::string& token, int id, int flags) = 0;
    virtual void unregisterInstance(const std::string& clientName, const std::string& clientInstance, int id) = 0;
    virtual void registerUrl(const std::string& url, const std::string& callbackMethod, int id) = 0;
    virtual void unregisterUrl(const std::string& url, int id) = 0;
    virtual void list(const std::string& clientName, int id) = 0;
    // "params" is always written, empty or not.
    virtual void sendMethod(const std::string& method, const std::string& target, const zqJson::Object& params,
                            int id) = 0;
    // Both answers always carry the id they are given, 0 included.
    virtual void sendResponse(const zqJson::Value& result, int id) = 0;
    virtual void sendErrorResponse(const std::string& message, int code, int id) = 0;
    // 1, 2, ..., 999999999, 1, ...: never 0, never an id of the hub's own
    // requests (1000000000 and above). Any thread.
    virtual int nextId() = 0;
    // To 127.0.0.1 on the port; a connect timer of timeoutMs when it is
    // greater than 0. connect and disconnect run on the io_context's thread
    // (from a callback) or before it runs.
    virtual void connect(int port, int timeoutMs) = 0;
    virtual void disconnect() = 0;

protected:
    // The client is deleted by the shared pointer create returns, never
    // through this interface.
    ~zqIHubClient() = default;
};
