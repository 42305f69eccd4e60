#pragma once

#include "hub/zqJson.h"
#include "hubclient/zqHubClientEmptyListener.h"
#include "hubclient/zqHubClientError.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zqtest {

// One callback as the listener received it; members that the callback does
// not carry stay empty.
struct ClientEvent {
    std::string kind;  // the callback's name, "onError", "onMethod", ...
    int id = 0;
    bool ok = false;
    zqHubClientError error;
    zqJson::Value result;
    std::string from;
    std::string method;
    zqJson::Object params;
    std::string version;
};

// The event as one line, e.g. onRegisterResponse(5, true, {0, 0, ""}) or
// onMethod("quit", "#zqhub", {}, 0), for tables of expected callbacks.
std::string describe(const ClientEvent& event);

// Records every callback in order; a test may react to each through onEvent
// (it runs inside the callback, on the client's loop).
class RecordingListener final : public zqHubClientEmptyListener {
public:
    void onRegisterResponse(int id, bool ok, const zqHubClientError& error) override;
    void onUnregisterResponse(int id, bool ok, const zqHubClientError& error) override;
    void onVersionResponse(int id, const std::string& version) override;
    void onRegisterUrlResponse(int id, bool ok, const zqHubClientError& error) override;
    void onUnregisterUrlResponse(int id, bool ok, const zqHubClientError& error) override;
    void onListResponse(int id, const zqJson::Value& result, const zqHubClientError& error) override;
    void onMethodResponse(int id, const zqJson::Value& result, const zqHubClientError& error,
                          const std::string& from) override;
    void onError(int id, const zqHubClientError& error) override;
    void onConnectingDone() override;
    void onDisconnected() override;
    void onMethod(const std::string& method, const std::string& from, const zqJson::Object& params,
                  int id) override;

    std::vector<ClientEvent> events;
    std::function<void(const ClientEvent&)> onEvent;

    int count(const std::string& kind) const;
    // The last event of that kind; fails the test when there is none.
    ClientEvent last(const std::string& kind) const;
    std::vector<std::string> kinds() const;
    std::vector<std::string> described() const;

private:
    void record(ClientEvent event);
};

// Runs the loop on the calling thread until the condition holds or the
// deadline passes; true when the condition held.
bool runUntil(boost::asio::io_context& ioContext, const std::function<bool()>& condition,
              std::chrono::milliseconds deadline = std::chrono::milliseconds(20000));

// Runs whatever is ready on the loop now (several rounds), without waiting.
void runReady(boost::asio::io_context& ioContext);

// Takes over the standard error stream (descriptor 2) into a temporary file
// while it lives, so a test can read the library's log lines.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const;
    // The lines written so far with the "obj: <address>: " part replaced by
    // "obj: X: ", so they can be compared byte for byte.
    std::vector<std::string> lines() const;

private:
    int mSaved;
    std::string mPath;
};

zqHubClientError clientError(int category, int code, const std::string& message);

} // namespace zqtest

// Beside the record's own namespace, so the test macros find them.
bool operator==(const zqHubClientError& left, const zqHubClientError& right);
std::ostream& operator<<(std::ostream& out, const zqHubClientError& error);
