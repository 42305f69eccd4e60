#pragma once

#include "hub/zqJson.h"
#include "hubclient/zqHubClientError.h"

#include <string>

// Every outcome of the hub client arrives here, on the thread that runs the
// client's io_context; only the not-connected report of a sending operation
// runs at once on the caller's thread, and a failed creation on the thread
// that called create. The client holds its listener weakly: a callback whose
// listener has gone is skipped. Callbacks may call every operation of the
// client, connect and disconnect included.
class zqHubClientListener {
public:
    virtual void onRegisterResponse(int id, bool ok, const zqHubClientError& error) = 0;
    virtual void onUnregisterResponse(int id, bool ok, const zqHubClientError& error) = 0;
    virtual void onVersionResponse(int id, const std::string& version) = 0;
    virtual void onRegisterUrlResponse(int id, bool ok, const zqHubClientError& error) = 0;
    virtual void onUnregisterUrlResponse(int id, bool ok, const zqHubClientError& error) = 0;
    virtual void onListResponse(int id, const zqJson::Value& result, const zqHubClientError& error) = 0;
    // The answer to any other request, and every answer whose "id" is null or 0.
    virtual void onMethodResponse(int id, const zqJson::Value& result, const zqHubClientError& error,
                                  const std::string& from) = 0;
    // A failure without a callback of its own.
    virtual void onError(int id, const zqHubClientError& error) = 0;
    virtual void onConnectingDone() = 0;
    // The connection ended after a requested disconnect.
    virtual void onDisconnected() = 0;
    // A request (id not 0) or a notification (id 0) of the peer; a request is
    // answered with sendResponse or sendErrorResponse and this id.
    virtual void onMethod(const std::string& method, const std::string& from, const zqJson::Object& params,
                          int id) = 0;

protected:
    // Listeners live in shared pointers of their own type and are never
    // deleted through this interface.
    ~zqHubClientListener() = default;
};
