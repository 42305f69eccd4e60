/*
 * Gives every callback of zqHubClientListener an empty body, so a derived listener overrides only
 * the outcomes it needs and the rest are dropped.
 */
#pragma once

#include "hubclient/zqHubClientListener.h"

// A listener that ignores everything; a user overrides what it needs.
class zqHubClientEmptyListener : public zqHubClientListener {
public:
    void onRegisterResponse(int, bool, const zqHubClientError&) override {}
    void onUnregisterResponse(int, bool, const zqHubClientError&) override {}
    void onVersionResponse(int, const std::string&) override {}
    void onRegisterUrlResponse(int, bool, const zqHubClientError&) override {}
    void onUnregisterUrlResponse(int, bool, const zqHubClientError&) override {}
    void onListResponse(int, const zqJson::Value&, const zqHubClientError&) override {}
    void onMethodResponse(int, const zqJson::Value&, const zqHubClientError&, const std::string&) override {}
    // A listener that keeps this empty onError silently loses failed creations and not-connected
    // reports.
    void onError(int, const zqHubClientError&) override {}
    void onConnectingDone() override {}
    void onDisconnected() override {}
    void onMethod(const std::string&, const std::string&, const zqJson::Object&, int) override {}

protected:
    // Protected as in the interface: deletion goes through the shared pointer of the derived type.
    ~zqHubClientEmptyListener() = default;
};
