// The debug methods over real loopback TCP, on a test hub that registers the
// debug object (the hub's start-up never does).

#include "methods/zqMethodDebug.h"

#include "env/zqCommandLineOptions.h"
#include "methods/ServicesHubTest.h"
#include "support/MethodsTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace zqtest;

namespace {

class DebugTest : public ServicesHubTest {
protected:
    DebugTest() : ServicesHubTest(true)
    {
        // What the start-up does once the server listens.
        mHub->onLoop([this] {
            zqCommandLineOptions::instance().mPort = mHub->port();
            return 0;
        });
    }

    std::string result(LineClient& client, const std::string& method)
    {
        return zqJson::write(memberOf(call(client, method, zqJson::Value()), "result"));
    }
    std::string hubInfo(int incoming, int outgoing, int targets) const
    {
        return R"({"incoming":)" + std::to_string(incoming) + R"(,"outgoing":)" + std::to_string(outgoing) +
               R"(,"port":)" + std::to_string(mHub->port()) + R"(,"targets":)" + std::to_string(targets) + "}";
    }
};

class NoDebugTest : public ServicesHubTest {};

} // namespace

TEST_F(DebugTest, ObservationsAreListedByNameThenRegistrationWithoutNamingTheObserver)
{
    auto first = join("watcher", "o1");
    auto second = join("watcher", "o2");
    auto watched = join("app", "w");
    auto early = join("app", "a");
    EXPECT_EQ("[]", result(*first, "debug.listObservers"));

    for (auto* observer : {second.get(), first.get()})
        ASSERT_TRUE(isResultTrue(call(*observer, "observe.register", zqJson::Object{{"clientInstance", "w"}, {"clientName", "app"}})));
    ASSERT_TRUE(isResultTrue(call(*first, "observe.register", zqJson::Object{{"clientInstance", "a"}, {"clientName", "app"}})));

    EXPECT_EQ(R"([{"client":"a","observer":"someone"},{"client":"w","observer":"someone"},{"client":"w","observer":"someone"}])",
              result(*watched, "debug.listObservers"));
}

TEST_F(DebugTest, HubInfoCountsConnectionsWithPendingRequestsAndTargets)
{
    auto caller = join("app", "a");
    EXPECT_EQ(hubInfo(1, 0, 5), result(*caller, "debug.hubInfo"));

    // A request forwarded to a client that does not answer: the caller waits
    // for it, and the hub waits for the client.
    auto silent = join("app", "b");
    ASSERT_TRUE(caller->sendJson(makeRequest(1, "app.anything", "#b")));
    std::string line;
    ASSERT_TRUE(silent->readLine(line, kEventWait));
    EXPECT_EQ(hubInfo(2, 1, 6), result(*silent, "debug.hubInfo"));
}

TEST_F(NoDebugTest, TheHubWithoutTheDebugObjectDoesNotKnowTheMethods)
{
    auto client = join("app", "a");
    for (const char* method : {"debug.listObservers", "debug.hubInfo"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(-32601, errorCodeOf(call(*client, method, zqJson::Value())));
    }
}
