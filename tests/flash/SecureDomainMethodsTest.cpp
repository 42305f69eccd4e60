/*
 * Drives the flash.addSecureDomains and flash.clearSecureDomains hub methods end to end. A
 * HubHarness hosts the method, and a line client registered as app "a" sends JSON requests to
 * "#zqhub". Each test checks both the answer and the process-wide zqFlashSecureDomains list that
 * the method fills, and reads warnings for refused entries back through HubLogCapture. The list
 * and the log capture both outlive a test, so the fixture empties them before connecting and
 * clears the list again on teardown. Parameterized suites cover malformed params and callers that
 * must be refused.
 */
#include "flash/zqFlashSecureDomains.h"
#include "flash/zqMethodFlashSecureDomains.h"

#include "hub/zqHub.h"
#include "hub/zqHubDummyParticipant.h"
#include "hub/zqHubEmptyParticipant.h"
#include "hub/zqMethodMessage.h"
#include "support/HubHarness.h"
#include "support/HubLogCapture.h"
#include "support/MethodsTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

using namespace zqtest;

namespace {

const std::string kAdd = "flash.addSecureDomains";
const std::string kClear = "flash.clearSecureDomains";
// Prefix of the warning logged for each refused entry; tests either append the entry's text to it
// or count every line that contains it.
const std::string kCannotAdd = "zqMethodFlashSecureDomains::execute: cannot add domain: ";

// Builds a JSON array of strings in the given order, used both for request lists and for expected
// answers.
zqJson::Array strings(const std::vector<std::string>& texts)
{
    return zqJson::Array(texts.begin(), texts.end());
}

class SecureDomainMethodsTest : public ::testing::Test {
protected:
    // The harness is built with only the secure-domains method, and the list is cleared before the
    // client connects so no earlier test's domains appear in answers.
    SecureDomainMethodsTest() : mHub({zqMethodFlashSecureDomains::create()})
    {
        zqFlashSecureDomains::clear();
        HubLogCapture::instance().clear();
        mClient = mHub.connectAndRegister("app", "a");
    }
    ~SecureDomainMethodsTest() override { zqFlashSecureDomains::clear(); }

    // Sends one add request with a fresh id and waits for its answer; mId is shared with the other
    // requests in a test, so ids never repeat within a test.
    zqJson::Value add(const zqJson::Value& domainList)
    {
        return mClient->call(makeRequest(++mId, kAdd, "#zqhub", zqJson::Object{{"domainList", domainList}}));
    }

    // Expected result object of an add: only the entries actually stored, under addedDomainList.
    static zqJson::Value addedList(const std::vector<std::string>& texts)
    {
        return zqJson::Object{{"addedDomainList", strings(texts)}};
    }

    HubHarness mHub;
    std::unique_ptr<LineClient> mClient;
    int mId = 0;
};

TEST_F(SecureDomainMethodsTest, AddAnswersTheNewDomainsInRequestOrder)
{
    const zqJson::Value answer = add(strings({"https://b.com", "http://a.com"}));
    // The answer keeps request order rather than sorting, so b.com comes before a.com.
    EXPECT_EQ(addedList({"https://b.com", "http://a.com"}), memberOf(answer, "result")) << zqJson::write(answer);
    EXPECT_EQ("#zqhub", memberOf(answer, "from").getStr());
    EXPECT_EQ("https", zqFlashSecureDomains::getProtocol("b.com"));
    EXPECT_EQ("http", zqFlashSecureDomains::getProtocol("a.com"));
    EXPECT_EQ(0u, HubLogCapture::instance().count(kCannotAdd));
}

TEST_F(SecureDomainMethodsTest, DomainListedAgainIsLeftOutWithAWarningAndKeepsItsProtocol)
{
    ASSERT_EQ(addedList({"http://a.com"}), memberOf(add(strings({"http://a.com"})), "result"));

    // This request mixes a domain already known under another protocol with one domain listed
    // twice; only the first c.com is stored, so a duplicate inside one request is refused like one
    // already in the list.
    const zqJson::Value answer = add(strings({"https://a.com", "http://c.com", "http://c.com"}));

    EXPECT_EQ(addedList({"http://c.com"}), memberOf(answer, "result")) << zqJson::write(answer);
    // The refused entry does not replace a.com's first protocol, http.
    EXPECT_EQ("http", zqFlashSecureDomains::getProtocol("a.com"));
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_WARN, kCannotAdd + "https://a.com"));
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_WARN, kCannotAdd + "http://c.com"));
}

TEST_F(SecureDomainMethodsTest, EntryWithoutSchemeSeparatorIsLeftOutAndTheOthersAdded)
{
    const zqJson::Value answer = add(strings({"a.com", "http://b.com", ""}));
    EXPECT_EQ(addedList({"http://b.com"}), memberOf(answer, "result")) << zqJson::write(answer);
    EXPECT_FALSE(zqFlashSecureDomains::isKnownDomain("a.com"));
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_WARN, kCannotAdd + "a.com"));
    // The empty entry is refused too, which makes two warnings: one for a.com and one whose entry
    // text is empty.
    EXPECT_EQ(2u, HubLogCapture::instance().count(kCannotAdd));
}

TEST_F(SecureDomainMethodsTest, EmptyListAnswersAnEmptyListAndLogsNothing)
{
    EXPECT_EQ(addedList({}), memberOf(add(zqJson::Array()), "result"));
    EXPECT_EQ(0u, HubLogCapture::instance().count(kCannotAdd));
}

TEST_F(SecureDomainMethodsTest, ClearThenAddAgainStoresTheNewProtocol)
{
    ASSERT_EQ(addedList({"http://a.com"}), memberOf(add(strings({"http://a.com"})), "result"));

    // Clear reads no parameters: the extra member is accepted and the answer is simply true.
    const zqJson::Value cleared = mClient->call(makeRequest(++mId, kClear, "#zqhub", zqJson::Object{{"ignored", 1}}));
    EXPECT_TRUE(isResultTrue(cleared)) << zqJson::write(cleared);
    EXPECT_FALSE(zqFlashSecureDomains::isKnownDomain("a.com"));

    // After clearing, the same domain is accepted again and is now stored under https.
    EXPECT_EQ(addedList({"https://a.com"}), memberOf(add(strings({"https://a.com"})), "result"));
    EXPECT_EQ("https", zqFlashSecureDomains::getProtocol("a.com"));
}

// One malformed add request: the params to send, where null means the member is removed, plus the
// expected error code and text.
struct TypeErrorCase {
    const char* name;
    zqJson::Value params;
    int code;
    std::string message;
};

// The case's name in test listings rather than its bytes.
void PrintTo(const TypeErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class AddTypeError : public SecureDomainMethodsTest, public ::testing::WithParamInterface<TypeErrorCase> {};

TEST_P(AddTypeError, IsAnsweredWithTheJsonLayersTextAndKeepsEarlierEntries)
{
    const TypeErrorCase& c = GetParam();
    zqJson::Object request = makeRequest(++mId, kAdd, "#zqhub").getObj();
    // A null params case removes the member entirely; any other value replaces it.
    if (c.params.isNull())
        request.erase("params");
    else
        request["params"] = c.params;

    const zqJson::Value answer = mClient->call(request);

    EXPECT_EQ(c.code, errorCodeOf(answer)) << zqJson::write(answer);
    EXPECT_EQ(c.message, errorMessageOf(answer));
    // kept.com is stored only in the NumberAfterAGoodEntry case. Entries before the bad one are
    // added before the type error stops the request, while a string list or non-object params add
    // nothing.
    EXPECT_TRUE(zqFlashSecureDomains::isKnownDomain("kept.com") == (c.message == "error:value type is 4 not 2"));
}

INSTANTIATE_TEST_SUITE_P(Cases, AddTypeError, ::testing::Values(
    TypeErrorCase{"MissingList", zqJson::Object(), -32603, "error:value type is 6 not 1"},
    TypeErrorCase{"ListNotAnArray", zqJson::Object{{"domainList", "http://kept.com"}}, -32603, "error:value type is 2 not 1"},
    TypeErrorCase{"NumberAfterAGoodEntry", zqJson::Object{{"domainList", zqJson::Array{"http://kept.com", 5}}}, -32603,
                  "error:value type is 4 not 2"},
    TypeErrorCase{"MissingParams", zqJson::Value(), -32600, "\"params\" property not found"},
    TypeErrorCase{"ParamsNotAnObject", zqJson::Array{"http://kept.com"}, -32600, "\"params\" is not a json object"}),
    [](const ::testing::TestParamInfo<TypeErrorCase>& info) { return std::string(info.param.name); });

TEST_F(SecureDomainMethodsTest, NotificationsStillAddAndClearButGetNoAnswer)
{
    ASSERT_TRUE(mClient->sendJson(makeNotification(kAdd, "#zqhub", zqJson::Object{{"domainList", strings({"http://n.com"})}})));
    // The hub handles a connection's lines in order: an answer to the
    // notification would arrive before this one.
    EXPECT_EQ(addedList({}), memberOf(add(strings({"http://n.com"})), "result"));
    // Waiting 100 ms checks that no answer to the notification turns up late.
    EXPECT_TRUE(mClient->staysSilent(std::chrono::milliseconds(100)));

    // The clear notification empties the list, which the following add shows by storing n.com
    // again.
    ASSERT_TRUE(mClient->sendJson(makeNotification(kClear, "#zqhub")));
    EXPECT_EQ(addedList({"http://n.com"}), memberOf(add(strings({"http://n.com"})), "result"));
    EXPECT_TRUE(mClient->staysSilent(std::chrono::milliseconds(100)));
}

// A caller the method must refuse: the method to call and a factory, so each run builds its own
// participant.
struct RefusedCase {
    const char* name;
    std::string method;
    std::function<std::shared_ptr<zqHubParticipant>()> participant;
};

// The case's name in test listings rather than its bytes.
void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedCaller : public SecureDomainMethodsTest, public ::testing::WithParamInterface<RefusedCase> {};

// The hub's own messages (a watchdog's stored request comes from an empty
// participant) and every other participant that needs no token are refused.
TEST_P(RefusedCaller, IsAnsweredAccessDeniedAndNothingChanges)
{
    const RefusedCase& c = GetParam();
    ASSERT_EQ(addedList({"http://a.com"}), memberOf(add(strings({"http://a.com"})), "result"));

    // The request is built and dispatched on the hub's own loop with the case's participant as
    // sender, bypassing the line client; onLoop hands back the lambda's result, the message's
    // mOut.
    const zqJson::Value out = mHub.onLoop([&] {
        auto message = zqMethodMessage::createRequest("#zqhub", c.method, "#zqhub",
                                                      zqJson::Object{{"domainList", strings({"https://b.com"})}},
                                                      c.participant());
        return mHub.hub()->requestFromClient(message)->mOut;
    });

    EXPECT_EQ(10410, errorCodeOf(out)) << zqJson::write(out);
    EXPECT_EQ("access denied", errorMessageOf(out));
    // a.com still being known shows that a refused clear did nothing, and b.com still being absent
    // shows that a refused add stored nothing.
    EXPECT_TRUE(zqFlashSecureDomains::isKnownDomain("a.com"));
    EXPECT_FALSE(zqFlashSecureDomains::isKnownDomain("b.com"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedCaller, ::testing::Values(
    RefusedCase{"AddFromEmptyParticipant", "flash.addSecureDomains", [] { return std::make_shared<zqHubEmptyParticipant>(); }},
    RefusedCase{"ClearFromEmptyParticipant", "flash.clearSecureDomains", [] { return std::make_shared<zqHubEmptyParticipant>(); }},
    RefusedCase{"AddFromDummyParticipant", "flash.addSecureDomains", [] { return std::make_shared<zqHubDummyParticipant>(); }},
    RefusedCase{"ClearFromDummyParticipant", "flash.clearSecureDomains", [] { return std::make_shared<zqHubDummyParticipant>(); }}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

} // namespace
