#pragma once

#include "hub/zqJson.h"
#include "hubclient/zqHubClientEmptyListener.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

class zqIHubClient;

// The second instance's side of the exchange with the running hub: connects,
// registers a non-blocking instance, sends "quit" or "bringToFront" (then
// the link), unregisters, and keeps the exit code that tells how far it got.
// Connection, registration and request failures are retried within three
// process-wide budgets; every reconnection reads hub.ini again first.
class zqHubCommunicationListener : public zqHubClientEmptyListener,
                                   public std::enable_shared_from_this<zqHubCommunicationListener> {
public:
    static std::shared_ptr<zqHubCommunicationListener> create(boost::asio::io_context& ioService);

    void init(int port, const std::string& token);
    void setRequest(bool quit, const std::string& link);
    void sendRequest();
    int getExitCode() const { return mExitCode; }

    void onRegisterResponse(int id, bool ok, const zqHubClientError& error) override;
    void onUnregisterResponse(int id, bool ok, const zqHubClientError& error) override;
    void onMethodResponse(int id, const zqJson::Value& result, const zqHubClientError& error,
                          const std::string& from) override;
    void onError(int id, const zqHubClientError& error) override;
    void onConnectingDone() override;
    void onDisconnected() override;

private:
    explicit zqHubCommunicationListener(boost::asio::io_context& ioService);

    int nextId();
    void registerInstance();
    void unregisterInstance();
    void readBringToFrontResult(const zqJson::Value& result);
    void readHubIniAgain();
    void sendLink();

    std::shared_ptr<zqIHubClient> mClient;
    int mPort;
    int mExitCode;
    std::string mToken;
    std::string mClientName;
    std::string mClientInstance;
    std::string mMethod;
    std::string mTarget;
    zqJson::Object mParams;
    std::string mLink;
    boost::asio::io_context& mIoService;
    bool mLastRequest;
    int mRequestId;
    int mLinkRequestId;
    int mBringToFrontRequestId;
};
