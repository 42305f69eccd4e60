/*
 * A hub fixture whose method objects are built inside the harness's factory, so the fixture holds
 * the very observe, observe-clients, update and optional debug objects the hub serves. Clients
 * enter through join(), which records the text the hub logs for each connection next to its
 * instance name. sends() later reads the captured hub log and uses that record to turn each
 * hub-to-client line into "<instance> <- <method>" or "<instance> <- answer". call() numbers
 * requests from one counter, and waitOnLoop() polls a condition on the hub's loop.
 */
#include "methods/ServicesHubTest.h"

#include "hub/zqClientInstance.h"
#include "hub/zqMethodClients.h"
#include "methods/zqMethodDebug.h"
#include "methods/zqMethodObserve.h"
#include "methods/zqMethodObserveClients.h"
#include "methods/zqMethodUpdate.h"
#include "support/HubLogCapture.h"
#include "support/MethodsTestHelpers.h"
#include "support/ProcessFixture.h"

#include <sstream>

namespace zqtest {

ServicesHubTest::ServicesHubTest(bool withDebug)
{
    // The lambda captures this, so each method it creates is also kept in the fixture's members.
    // The vector's order is the order the hub gets them, and the debug method, built on the
    // observe method, is appended last.
    HubHarness::MethodFactory factory = [this, withDebug](const std::shared_ptr<zqMethodClients>& clients) {
        mObserve = zqMethodObserve::create(clients);
        mObserveClients = zqMethodObserveClients::create();
        mUpdate = zqMethodUpdate::create();
        std::vector<std::shared_ptr<zqMethod>> methods{mObserve, mObserveClients, mUpdate};
        if (withDebug) {
            mDebug = zqMethodDebug::create(mObserve);
            methods.push_back(mDebug);
        }
        return methods;
    };
    mHub.reset(new HubHarness(factory, HubHarness::Options()));
    // Clearing the capture after the hub is built keeps its start-up lines out of the first
    // sends().
    HubLogCapture::instance().clear();
}

std::unique_ptr<LineClient> ServicesHubTest::join(const std::string& clientName, const std::string& instanceName,
                                                  const zqJson::Object& extraParams)
{
    std::unique_ptr<LineClient> client = mHub->connectAndRegister(clientName, instanceName, extraParams);
    // The instance is looked up by name on the hub's loop, and its key is streamed to text. If no
    // instance has the name, the text is empty and the expectation below fails, though "" is still
    // recorded.
    const std::string participant = mHub->onLoop([this, &instanceName] {
        std::ostringstream text;
        for (const auto& entry : mHub->clients()->getInstances()) {
            if (entry.second && entry.second->getName() == instanceName)
                text << entry.first.get();
        }
        return text.str();
    });
    EXPECT_FALSE(participant.empty()) << instanceName;
    mNames[participant] = instanceName;
    return client;
}

zqJson::Value ServicesHubTest::call(LineClient& client, const std::string& method, const zqJson::Value& params)
{
    // Ids start at 1 and are shared by every client of the fixture, so no two requests of a test
    // share an id.
    zqJson::Value request = makeRequest(++mId, method, "#zqhub", params);
    // Erasing the member sends a request with no "params" at all, which the not-found cases need.
    if (params.isNull())
        request.getObj().erase("params");
    return client.call(request);
}

zqJson::Value ServicesHubTest::callWithText(LineClient& client, const std::string& method, const char* params)
{
    // nullptr becomes a null Value, which call() turns into an absent member; any other text is
    // parsed as JSON first.
    return call(client, method, params ? zqJson::read(params) : zqJson::Value());
}

zqJson::Value ServicesHubTest::unregisterInstance(LineClient& client, const std::string& clientName,
                                                  const std::string& instanceName)
{
    return call(client, "clients.unregister", zqJson::Object{{"clientName", clientName}, {"clientInstance", instanceName}});
}

void ServicesHubTest::expectAnswer(const zqJson::Value& answer, int code, const std::string& message)
{
    // Code 0 checks only for a true result and ignores the message.
    if (code == 0) {
        EXPECT_TRUE(isResultTrue(answer)) << zqJson::write(answer);
        return;
    }
    EXPECT_EQ(code, errorCodeOf(answer));
    EXPECT_EQ(message, errorMessageOf(answer));
}

void ServicesHubTest::expectAnswers(LineClient& client, const std::vector<RequestCase>& cases)
{
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectAnswer(callWithText(client, c.method, c.params), c.code, c.message);
    }
}

void ServicesHubTest::expectLines(LineClient& client, const std::vector<std::string>& expected)
{
    for (const std::string& text : expected) {
        std::string line;
        // ASSERT_TRUE leaves only this helper on a timeout. After the last line, the client must
        // receive nothing for kQuiet (300 ms).
        ASSERT_TRUE(client.readLine(line, kEventWait)) << "waiting for " << text;
        EXPECT_EQ(text, line);
    }
    EXPECT_TRUE(client.staysSilent(kQuiet));
}

std::vector<std::string> ServicesHubTest::sends()
{
    // The markers are matched with their spacing exactly; a line holding neither is skipped.
    static const std::string kRequest = "request   hub->client:    ";
    static const std::string kResponse = "response hub->client:     ";
    std::vector<std::string> sent;
    for (const std::string& line : HubLogCapture::instance().lines()) {
        // A line counts as a response whenever it lacks the request marker.
        const bool isRequest = line.find(kRequest) != std::string::npos;
        const std::string& marker = isRequest ? kRequest : kResponse;
        const std::size_t at = line.find(marker);
        if (at == std::string::npos)
            continue;
        const std::size_t start = at + marker.size();
        // The participant text runs from the end of the marker to ", id: ". Lines whose
        // participant join() never recorded are dropped.
        const std::size_t comma = line.find(", id: ", start);
        const auto name = mNames.find(line.substr(start, comma - start));
        if (comma == std::string::npos || name == mNames.end())
            continue;
        if (isRequest) {
            // 8 is the length of "method: "; the method name ends at the next comma.
            const std::size_t methodStart = line.find("method: ", comma) + 8;
            sent.push_back(name->second + " <- " + line.substr(methodStart, line.find(',', methodStart) - methodStart));
        } else {
            sent.push_back(name->second + " <- answer");
        }
    }
    return sent;
}

void ServicesHubTest::clearSends() { HubLogCapture::instance().clear(); }

bool ServicesHubTest::waitOnLoop(const std::function<bool()>& condition)
{
    // The condition runs on the hub's loop each time waitUntil polls, for up to kEventWait.
    return waitUntil([this, &condition] { return mHub->onLoop(condition); }, kEventWait);
}

std::string observeEventLine(const std::string& name)
{
    // The members are written in sorted order so that the whole line can be compared as text with
    // what the client reads.
    return R"({"from":"#zqhub","jsonrpc":"2.0","method":"observe.event","params":{"clientInstance":")" + name +
           R"(","event":"terminated"}})";
}

} // namespace zqtest
