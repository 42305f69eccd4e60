#pragma once

#include "hub/zqJson.h"
#include "support/HubHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class zqMethodDebug;
class zqMethodObserve;
class zqMethodObserveClients;
class zqMethodUpdate;

namespace zqtest {

// How long a client must stay silent to count as told nothing more.
constexpr std::chrono::milliseconds kQuiet{300};

// One request of a table and the answer it must get.
struct RequestCase {
    const char* name;
    const char* method;
    const char* params;  // JSON text; nullptr: no "params" member
    int code;            // 0: answered true
    const char* message;
};

// A test hub with the instance observers, the client observers and update on
// exit registered in the start-up's order (the debug object after them when
// asked for), which can tell in what order the hub sent what to whom.
class ServicesHubTest : public ::testing::Test {
protected:
    explicit ServicesHubTest(bool withDebug = false);

    // Connects and registers; the connection is named by its instance in sends().
    std::unique_ptr<LineClient> join(const std::string& clientName, const std::string& instanceName,
                                     const zqJson::Object& extraParams = zqJson::Object());
    // A request to "#zqhub"; a null params leaves the member out.
    zqJson::Value call(LineClient& client, const std::string& method, const zqJson::Value& params);
    // The same with params given as JSON text; nullptr leaves the member out.
    zqJson::Value callWithText(LineClient& client, const std::string& method, const char* params);
    zqJson::Value unregisterInstance(LineClient& client, const std::string& clientName, const std::string& instanceName);

    // An answer with "result" true when code is 0, else the error of that code and message.
    static void expectAnswer(const zqJson::Value& answer, int code, const std::string& message);
    // Sends each request in turn and checks its answer.
    void expectAnswers(LineClient& client, const std::vector<RequestCase>& cases);
    // The client reads exactly these lines and then nothing for a while.
    static void expectLines(LineClient& client, const std::vector<std::string>& expected);

    // Every line the hub wrote to a connection that join() made, in the
    // order it wrote them since the last clearSends(): "<instance> <- <method>"
    // for a request or notification, "<instance> <- answer" for a response.
    std::vector<std::string> sends();
    void clearSends();

    // Waits, with the project's deadline, until the condition holds on the hub's loop.
    bool waitOnLoop(const std::function<bool()>& condition);

    std::shared_ptr<zqMethodObserve> mObserve;
    std::shared_ptr<zqMethodObserveClients> mObserveClients;
    std::shared_ptr<zqMethodUpdate> mUpdate;
    std::shared_ptr<zqMethodDebug> mDebug;
    std::unique_ptr<HubHarness> mHub;

private:
    std::map<std::string, std::string> mNames;  // participant as the hub logs it -> instance name
    int mId = 0;
};

// The "observe.event" an observer receives, as one line.
std::string observeEventLine(const std::string& name);

} // namespace zqtest
