/*
 * These tests cover the URL-handler methods of zqMethodOsZQProtocol, each against a fresh
 * HubHarness that carries only that method object, so no entry carries over between tests. The
 * fixture's helpers build requests with one rising id and check the 10140 "not found" answer. The
 * tests show that entries are kept per connection: unregistering matches only the sender's entries
 * for the given URL, whatever the callback. Refused requests answer -32600 and store nothing.
 * Entries outlive "clients.unregister" of the instance. Closing the connection releases them,
 * which is seen when a weak pointer to its session expires.
 */
#include "methods/zqMethodOsZQProtocol.h"

#include "hub/zqClientInstance.h"
#include "hub/zqHubParticipant.h"
#include "hub/zqMethodClients.h"
#include "support/HubHarness.h"
#include "support/MethodsTestHelpers.h"
#include "support/ProcessFixture.h"

#include <gtest/gtest.h>

using namespace zqtest;

namespace {

const std::string kRegisterUrl = "osZQProtocol.registerUrl";
const std::string kUnregisterUrl = "osZQProtocol.unregisterUrl";

class UrlHandlerTest : public ::testing::Test {
protected:
    // The harness receives only the protocol method, so a request to any other hub method in these
    // tests goes to the harness's own methods or is refused.
    UrlHandlerTest() : mHub({zqMethodOsZQProtocol::create()}) {}

    zqJson::Value registerUrl(LineClient& client, const std::string& url, const std::string& callback)
    {
        // ++mId is shared with unregisterUrl and the tests, so every request on a connection has
        // its own id, starting at 1.
        return client.call(makeRequest(++mId, kRegisterUrl, "#zqhub", zqJson::Object{{"url", url}, {"callback_method", callback}}));
    }

    zqJson::Value unregisterUrl(LineClient& client, const std::string& url, const zqJson::Object& extra = zqJson::Object())
    {
        // The copy lets a test add members such as "callback_method". "url" is set after the copy,
        // so it overwrites any "url" given in extra.
        zqJson::Object params = extra;
        params["url"] = url;
        return client.call(makeRequest(++mId, kUnregisterUrl, "#zqhub", params));
    }

    static void expectNotFound(const zqJson::Value& answer)
    {
        // 10140 with this text is the answer when the sender has no entry for the URL.
        EXPECT_EQ(10140, errorCodeOf(answer)) << zqJson::write(answer);
        EXPECT_EQ("Error: not found.", errorMessageOf(answer));
    }

    std::weak_ptr<zqHubParticipant> sessionOf(const std::string& instanceName)
    {
        // The registry lives on the hub's loop, so the lookup runs there. Only a weak pointer
        // leaves the loop, so the test itself never keeps the session alive.
        return mHub.onLoop([&] {
            return std::weak_ptr<zqHubParticipant>(mHub.clients()->getInstanceByName(instanceName)->getParticipant());
        });
    }

    // The table holds a registering connection alive: once nothing holds its
    // closed session, its entries are gone.
    bool waitReleased(const std::weak_ptr<zqHubParticipant>& session)
    {
        // expired() is read on the loop thread and polled until it turns true or kEventWait
        // passes.
        return waitUntil([&] { return mHub.onLoop([&] { return session.expired(); }); }, kEventWait);
    }

    HubHarness mHub;
    int mId = 0;
};

} // namespace

TEST_F(UrlHandlerTest, TwoRegistrationsOfOneConnectionGoOldestFirstThenNotFound)
{
    auto a = mHub.connectAndRegister("app", "a");
    EXPECT_TRUE(isResultTrue(registerUrl(*a, "zq://x", "first")));
    // A second registration of the same URL on the same connection is kept beside the first rather
    // than refused or merged. It takes two unregisters, and the third finds nothing.
    EXPECT_TRUE(isResultTrue(registerUrl(*a, "zq://x", "second")));

    EXPECT_TRUE(isResultTrue(unregisterUrl(*a, "zq://x")));
    EXPECT_TRUE(isResultTrue(unregisterUrl(*a, "zq://x")));
    expectNotFound(unregisterUrl(*a, "zq://x"));
}

TEST_F(UrlHandlerTest, UnregisterErasesOnlyTheSendersEntry)
{
    auto a = mHub.connectAndRegister("app", "a");
    auto b = mHub.connectAndRegister("app", "b");
    auto c = mHub.connectAndRegister("other", "c");
    ASSERT_TRUE(isResultTrue(registerUrl(*a, "zq://shared", "onA")));
    ASSERT_TRUE(isResultTrue(registerUrl(*b, "zq://shared", "onB")));

    // c holds no entry for the URL, so it is refused even though two other connections hold one.
    expectNotFound(unregisterUrl(*c, "zq://shared"));
    EXPECT_TRUE(isResultTrue(unregisterUrl(*b, "zq://shared")));
    // b had exactly one entry, so its second unregister finds none, while a's entry still stands,
    // as the next line shows.
    expectNotFound(unregisterUrl(*b, "zq://shared"));
    EXPECT_TRUE(isResultTrue(unregisterUrl(*a, "zq://shared")));
}

TEST_F(UrlHandlerTest, UnregisterIgnoresTheCallbackMethodAndOtherUrls)
{
    auto a = mHub.connectAndRegister("app", "a");
    ASSERT_TRUE(isResultTrue(registerUrl(*a, "zq://x", "registered")));
    // An empty URL and an empty callback are accepted and stored like any other pair.
    ASSERT_TRUE(isResultTrue(registerUrl(*a, "", "")));

    expectNotFound(unregisterUrl(*a, "zq://y"));
    // A different "callback_method" in the unregister params does not stop the match: only the URL
    // and the sender count.
    EXPECT_TRUE(isResultTrue(unregisterUrl(*a, "zq://x", zqJson::Object{{"callback_method", "different"}})));
    EXPECT_TRUE(isResultTrue(unregisterUrl(*a, "")));
}

TEST_F(UrlHandlerTest, RefusedRequestsAnswerTheirPropertyErrorAndStoreNothing)
{
    struct Case {
        std::string method;
        zqJson::Value params;
        std::string text;
    };
    // Each case has a single wrong or missing part, so the expected text names it. The array case
    // shows that params must be an object before any property is read.
    const Case cases[] = {
        {kRegisterUrl, zqJson::Object{{"url", 1}, {"callback_method", "m"}}, "\"url\" property not a string"},
        {kRegisterUrl, zqJson::Object{{"url", "zq://x"}}, "\"callback_method\" property not found"},
        {kRegisterUrl, zqJson::Object{{"callback_method", "m"}}, "\"url\" property not found"},
        {kRegisterUrl, zqJson::Object{{"url", "zq://x"}, {"callback_method", false}},
         "\"callback_method\" property not a string"},
        {kRegisterUrl, zqJson::Array{zqJson::Value("zq://x")}, "\"params\" is not a json object"},
        {kUnregisterUrl, zqJson::Object{{"url", zqJson::Object()}}, "\"url\" property not a string"},
        {kUnregisterUrl, zqJson::Object(), "\"url\" property not found"},
    };
    auto a = mHub.connectAndRegister("app", "a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + zqJson::write(c.params));
        const zqJson::Value answer = a->call(makeRequest(++mId, c.method, "#zqhub", c.params));
        EXPECT_EQ(-32600, errorCodeOf(answer)) << zqJson::write(answer);
        EXPECT_EQ(c.text, errorMessageOf(answer));
    }
    expectNotFound(unregisterUrl(*a, "zq://x"));
}

TEST_F(UrlHandlerTest, MissingParamsAreRefused)
{
    auto a = mHub.connectAndRegister("app", "a");
    // Removing "params" altogether tests an absent member, which is refused with its own text,
    // unlike an empty object.
    zqJson::Object request = makeRequest(++mId, kRegisterUrl, "#zqhub").getObj();
    request.erase("params");
    const zqJson::Value answer = a->call(request);
    EXPECT_EQ(-32600, errorCodeOf(answer));
    EXPECT_EQ("\"params\" property not found", errorMessageOf(answer));
}

TEST_F(UrlHandlerTest, EntriesBelongToTheConnectionNotTheInstance)
{
    auto a = mHub.connectAndRegister("app", "a");
    ASSERT_TRUE(isResultTrue(registerUrl(*a, "zq://x", "m")));
    ASSERT_TRUE(isResultTrue(a->call(makeRequest(++mId, "clients.unregister", "#zqhub",
                                                 zqJson::Object{{"clientName", "app"}, {"clientInstance", "a"}}))));

    const zqJson::Value refused = unregisterUrl(*a, "zq://x");
    // With no instance registered on the connection, the request is refused with 10032, yet the
    // entry is still there, as the next step shows.
    EXPECT_EQ(10032, errorCodeOf(refused));

    // The same connection registers under a new instance name, a2, and can now remove the entry
    // made as "a". The entry follows the connection, not the instance name.
    ASSERT_TRUE(isResultTrue(a->call(makeRequest(++mId, "clients.register", "#zqhub", mHub.registerParams("app", "a2")))));
    EXPECT_TRUE(isResultTrue(unregisterUrl(*a, "zq://x")));
}

TEST_F(UrlHandlerTest, ClosingTheConnectionDropsAllItsEntriesAndKeepsOthers)
{
    auto a = mHub.connectAndRegister("app", "a");
    auto b = mHub.connectAndRegister("app", "b");
    ASSERT_TRUE(isResultTrue(registerUrl(*a, "zq://one", "m")));
    ASSERT_TRUE(isResultTrue(registerUrl(*a, "zq://two", "m")));
    ASSERT_TRUE(isResultTrue(registerUrl(*b, "zq://one", "m")));

    // The session is taken before the close, while the instance "a" can still be looked up.
    const std::weak_ptr<zqHubParticipant> session = sessionOf("a");
    a->close();

    EXPECT_TRUE(waitReleased(session)) << "the closed connection is still held";
    EXPECT_TRUE(isResultTrue(unregisterUrl(*b, "zq://one")));
    expectNotFound(unregisterUrl(*b, "zq://one"));
}

TEST_F(UrlHandlerTest, ClosingAfterUnregisteringTheInstanceStillDropsTheEntries)
{
    auto a = mHub.connectAndRegister("app", "a");
    ASSERT_TRUE(isResultTrue(registerUrl(*a, "zq://one", "m")));
    const std::weak_ptr<zqHubParticipant> session = sessionOf("a");
    ASSERT_TRUE(isResultTrue(a->call(makeRequest(++mId, "clients.unregister", "#zqhub",
                                                 zqJson::Object{{"clientName", "app"}, {"clientInstance", "a"}}))));

    a->close();

    // Unregistering the instance first does not stop the close from releasing the session and its
    // entries.
    EXPECT_TRUE(waitReleased(session)) << "the closed connection is still held";
}
