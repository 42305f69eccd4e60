/*
 * Exercises zqMethodMessage, a JSON-RPC message: its process-wide id counter, the notification and
 * request factories, the validators of the incoming text mIn and the answer mOut, the result and
 * error setters, the strict and tolerant readers, and the stored continuation. incoming and
 * answered build a message with an empty participant and fill only mIn or only mOut from parsed
 * text. recordLog registers a RecordingAppender with the logging module, so a test can count the
 * lines logged after that call by level and ending. hubErrorOf renders a hub exception as "code
 * reason" and any other std::exception with a prefix.
 */
#include "hub/zqHubDummyParticipant.h"
#include "hub/zqHubEmptyParticipant.h"
#include "hub/zqHubException.h"
#include "hub/zqMethodMessage.h"
#include "logging/CompositeAppender.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using zqJson::Object;
using zqJson::Value;

// Taken during static initialisation, before any test makes a message.
const int kIdOfFirstMessage = zqMethodMessage::create(nullptr)->getId();

// Keeps every appended line together with its level; setLevel is ignored, so no level is filtered
// out.
class RecordingAppender : public logging::Appender {
public:
    void setLevel(int) override {}
    void append(int level, const std::string& line) override { lines.push_back({level, line}); }

    // The lines at that level that end with text.
    int count(int level, const std::string& text) const
    {
        int found = 0;
        // A line counts when its level matches and it ends with text; the size test keeps the
        // compare from running on a line shorter than text.
        for (const auto& line : lines) {
            if (line.first == level && line.second.size() >= text.size() &&
                line.second.compare(line.second.size() - text.size(), text.size(), text) == 0)
                ++found;
        }
        return found;
    }

    std::vector<std::pair<int, std::string>> lines;
};

// Each call registers a fresh appender whose lines start empty at that point, so its counts ignore
// anything logged earlier.
std::shared_ptr<RecordingAppender> recordLog()
{
    auto appender = std::make_shared<RecordingAppender>();
    logging::addAppender(appender);
    return appender;
}

std::shared_ptr<zqMethodMessage> incoming(const std::string& text)
{
    // Only mIn is set from the text; mOut stays as create leaves it, which later tests see as
    // null.
    auto message = zqMethodMessage::create(std::make_shared<zqHubEmptyParticipant>());
    message->mIn = zqJson::read(text);
    return message;
}

std::shared_ptr<zqMethodMessage> answered(const std::string& text)
{
    // Like incoming, but fills mOut, for the answer-side readers and validators.
    auto message = zqMethodMessage::create(std::make_shared<zqHubEmptyParticipant>());
    message->mOut = zqJson::read(text);
    return message;
}

// "no error", or the code and text of the zqHubException raised.
std::string hubErrorOf(const std::function<void()>& call)
{
    // zqHubException is tried first, so a hub exception is reported by its code and reason rather
    // than through what().
    try {
        call();
    } catch (const zqHubException& e) {
        return std::to_string(e.code) + " " + e.reason;
    } catch (const std::exception& e) {
        return std::string("std::exception ") + e.what();
    }
    return "no error";
}

TEST(Message, FirstMessageOfTheProcessHasId1000000000AndIdsGrowByOne)
{
    EXPECT_EQ(kIdOfFirstMessage, 1000000000);
    auto first = zqMethodMessage::create(nullptr);
    auto second = zqMethodMessage::create(nullptr);
    EXPECT_EQ(second->getId(), first->getId() + 1);
    // nextId reports the id the next message will get, one past the last one made.
    EXPECT_EQ(zqMethodMessage::nextId(), second->getId() + 1);
}

// The counter is a signed 32-bit int; past its largest value it starts again
// instead of overflowing.
TEST(Message, IdCounterWrapsToTheStartValue_Mended)
{
    // Worked: INT_MAX - 1 is followed by INT_MAX, and INT_MAX by the start value 1000000000 rather
    // than by a negative number.
    EXPECT_EQ(zqMethodMessage::idAfter(1000000000), 1000000001);
    EXPECT_EQ(zqMethodMessage::idAfter(std::numeric_limits<int>::max() - 1), std::numeric_limits<int>::max());
    EXPECT_EQ(zqMethodMessage::idAfter(std::numeric_limits<int>::max()), 1000000000);
}

TEST(Message, FactoriesBuildNotificationAndRequest)
{
    auto participant = std::make_shared<zqHubDummyParticipant>();
    Object params{{"zqLink", Value("zq://x")}};
    // A notification's mIn carries from, jsonrpc, method, params and target but no id; write
    // prints its members in key order.
    auto notification = zqMethodMessage::createNotification("#zqhub", "client.onExternalLinkClicked", "zq:current",
                                                            params, participant);
    EXPECT_EQ(zqJson::write(notification->mIn),
              "{\"from\":\"#zqhub\",\"jsonrpc\":\"2.0\",\"method\":\"client.onExternalLinkClicked\","
              "\"params\":{\"zqLink\":\"zq://x\"},\"target\":\"zq:current\"}");
    EXPECT_TRUE(notification->mOut.isNull());
    // No continuation is set and no answer is built yet; getAnswer returns the participant that
    // was passed in.
    EXPECT_FALSE(notification->mContinuation);
    EXPECT_EQ(notification->getAnswer(), participant);

    // A request adds its own message id as "id", and getInId reads that same number back from mIn.
    auto request = zqMethodMessage::createRequest("#zqhub", "run.zqClient", "#zqhub", Object(), participant);
    EXPECT_EQ(zqJson::write(request->mIn),
              "{\"from\":\"#zqhub\",\"id\":" + std::to_string(request->getId()) +
                  ",\"jsonrpc\":\"2.0\",\"method\":\"run.zqClient\",\"params\":{},\"target\":\"#zqhub\"}");
    EXPECT_EQ(request->getInId(), request->mId);
}

TEST(Message, InitJsonRpcReplacesTheWholeObject)
{
    // initJsonRpc drops every existing member, "a" included, and leaves only "jsonrpc":"2.0".
    Object object{{"a", Value(1)}, {"jsonrpc", Value(1)}};
    zqMethodMessage::initJsonRpc(object);
    EXPECT_EQ(zqJson::write(object), "{\"jsonrpc\":\"2.0\"}");
}

struct ValidateCase {
    std::string text;
    std::string expected;
};

// Presence first, then the id's type, then the other types, then the version.
TEST(Message, ValidateInChecksInOrder)
{
    // Worked on the order: {"jsonrpc":"1.0","method":5} fails on the missing target before the
    // wrong method type or version; with target 6 and id "1", the id fails before the method.
    // params and from pass whatever their type. The version must be the exact string "2.0", so the
    // number 2.0 and "2.00" fail too.
    const std::vector<ValidateCase> cases = {
        {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"target\":\"#zqhub\",\"id\":1}", "no error"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"target\":\"#zqhub\"}", "no error"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"target\":\"#zqhub\",\"params\":[],\"from\":5}", "no error"},
        {"[]", "-32600 message is not a valid json object"},
        {"\"text\"", "-32600 message is not a valid json object"},
        {"{\"method\":\"ping\",\"target\":\"#zqhub\"}", "-32600 \"jsonrpc\" property not found"},
        {"{\"jsonrpc\":\"2.0\",\"target\":\"#zqhub\"}", "-32600 \"method\" property not found"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}", "-32600 \"target\" property not found"},
        {"{\"jsonrpc\":\"1.0\",\"method\":5}", "-32600 \"target\" property not found"},
        {"{\"jsonrpc\":\"1.0\",\"method\":5,\"target\":6,\"id\":\"1\"}", "-32600 \"id\" property not an integer"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"target\":\"#zqhub\",\"id\":1.0}",
         "-32600 \"id\" property not an integer"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"target\":\"#zqhub\",\"id\":null}",
         "-32600 \"id\" property not an integer"},
        {"{\"jsonrpc\":\"1.0\",\"method\":5,\"target\":\"#zqhub\"}", "-32600 \"method\" property not a string"},
        {"{\"jsonrpc\":\"1.0\",\"method\":\"ping\",\"target\":[]}", "-32600 \"target\" property not a string"},
        {"{\"jsonrpc\":\"1.0\",\"method\":\"ping\",\"target\":\"#zqhub\"}", "-32600 \"jsonrpc\" != \"2.0\""},
        {"{\"jsonrpc\":2.0,\"method\":\"ping\",\"target\":\"#zqhub\"}", "-32600 \"jsonrpc\" != \"2.0\""},
        {"{\"jsonrpc\":\"2.00\",\"method\":\"ping\",\"target\":\"#zqhub\"}", "-32600 \"jsonrpc\" != \"2.0\""},
    };
    for (const ValidateCase& c : cases)
        EXPECT_EQ(hubErrorOf([&] { incoming(c.text)->validateIn(); }), c.expected) << c.text;
}

// An id beyond 32 bits was cut to its low bits, so id 4294967297 was
// answered as id 1; it is now refused as not an integer.
TEST(Message, IdOutside32BitsRefused_Mended)
{
    // 4294967297 is 2^32 + 1; with it, every id reader behaves as for a non-integer id, and
    // setOutError sends a null id.
    auto message = incoming("{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"target\":\"#zqhub\",\"id\":4294967297}");
    EXPECT_EQ(hubErrorOf([&] { message->validateIn(); }), "-32600 \"id\" property not an integer");
    EXPECT_EQ(hubErrorOf([&] { message->getInId(); }), "-32600 \"id\" property not an integer");
    EXPECT_FALSE(message->hasInId());
    EXPECT_EQ(message->tryGetInId(), -1);
    message->setOutError(-32600, "\"id\" property not an integer");
    EXPECT_TRUE(message->mOut.getObj().at("id").isNull());
}

TEST(Message, ValidatorLogsItsNameAndTheFailureAtError)
{
    auto log = recordLog();
    auto message = incoming("{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}");
    EXPECT_THROW(message->validateIn(), zqHubPropertyException);
    EXPECT_EQ(log->count(logging::LEVEL_ERROR, "validateIn exception: \"target\" property not found"), 1);
    ASSERT_FALSE(log->lines.empty());
    // The first line logged after recordLog carries the level and the logger name zqHub.zqMethod
    // ahead of the validator's name.
    EXPECT_NE(log->lines[0].second.find(" ERROR zqHub.zqMethod validateIn exception: "), std::string::npos)
        << log->lines[0].second;
    EXPECT_THROW(message->validateInFrom(), zqHubPropertyException);
    EXPECT_EQ(log->count(logging::LEVEL_ERROR, "validateInFrom exception: \"from\" property not found"), 1);
    EXPECT_THROW(answered("{}")->validateOut(), zqHubPropertyException);
    EXPECT_EQ(log->count(logging::LEVEL_ERROR, "validateOut exception: \"jsonrpc\" property not found"), 1);
}

TEST(Message, EveryValidatorLogsItsOwnNameBeforeRaisingAgain)
{
    struct LogCase {
        std::string line;
        std::function<void()> validate;
    };
    // Each case fails one validator; the raised reason must equal the logged line's text after ":
    // ", and exactly one line must be logged.
    const std::vector<LogCase> cases = {
        {"validateIn exception: message is not a valid json object", [] { incoming("[]")->validateIn(); }},
        {"validateOut exception: \"code\" property not an integer",
         [] { answered("{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":1.5}}")->validateOut(); }},
        {"validateInId exception: \"id\" property not found", [] { incoming("{}")->validateInId(); }},
        {"validateInFrom exception: \"from\" property not found", [] { incoming("null")->validateInFrom(); }},
        {"validateOutFrom exception: \"from\" property not found", [] { answered("{}")->validateOutFrom(); }},
    };
    for (const LogCase& c : cases) {
        auto log = recordLog();
        const std::string raised = hubErrorOf(c.validate);
        // Worked: "validateIn exception: message is not a valid json object" must give "-32600
        // message is not a valid json object".
        EXPECT_EQ("-32600 " + c.line.substr(c.line.find(": ") + 2), raised) << c.line;
        EXPECT_EQ(log->lines.size(), 1u) << c.line;
        EXPECT_EQ(log->count(logging::LEVEL_ERROR, c.line), 1) << c.line;
    }
}

// An id that is not an integer is reported by the id check at ERROR, then
// the error goes out without an id.
TEST(Message, SetOutErrorWithATextIdLogsTheIdCheckThenSendsNullId)
{
    auto log = recordLog();
    auto message = incoming("{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"target\":\"t\",\"id\":\"7\"}");
    message->setOutError(-32601, "x");
    // setOutError runs the id check, which logs its failure at ERROR, and then logs at INFO that
    // the error goes out without an id: two lines in all.
    ASSERT_EQ(log->lines.size(), 2u);
    EXPECT_EQ(log->count(logging::LEVEL_ERROR, "validateInId exception: \"id\" property not an integer"), 1);
    EXPECT_EQ(log->count(logging::LEVEL_INFO, "zqMethodMessage::setOutError: incoming msg: \"id\" not found, "
                                              "sending error without \"id\""),
              1);
    EXPECT_TRUE(message->mOut.getObj().at("id").isNull());
}

TEST(Message, ValidateOutChecksInOrder)
{
    // jsonrpc and id are checked only for presence, not for value or type. A result makes the
    // answer valid without error being looked at, as the second case shows; without a result,
    // error must be an object with an integer code and, if present, a string message.
    const std::vector<ValidateCase> cases = {
        {"{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":null}", "no error"},
        {"{\"jsonrpc\":1,\"id\":\"x\",\"result\":1,\"error\":5}", "no error"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-1}}", "no error"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-1,\"message\":\"m\"}}", "no error"},
        {"null", "-32600 message is not a valid json object"},
        {"{\"id\":1,\"result\":true}", "-32600 \"jsonrpc\" property not found"},
        {"{\"jsonrpc\":\"2.0\",\"result\":true}", "-32600 \"id\" property not found"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1}", "-32600 \"error\" property not found"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":\"bad\"}", "-32600 error is not a valid json object"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"message\":\"m\"}}", "-32600 \"code\" property not found"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":\"1\"}}", "-32600 \"code\" property not an integer"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":1,\"message\":2}}",
         "-32600 \"message\" property not a string"},
    };
    for (const ValidateCase& c : cases)
        EXPECT_EQ(hubErrorOf([&] { answered(c.text)->validateOut(); }), c.expected) << c.text;
}

TEST(Message, ValidateFromOnlyChecksPresence)
{
    // Only presence is checked, so from may be a number or null; a message that is not an object
    // is reported as lacking from.
    EXPECT_EQ(hubErrorOf([] { incoming("{\"from\":5}")->validateInFrom(); }), "no error");
    EXPECT_EQ(hubErrorOf([] { incoming("{}")->validateInFrom(); }), "-32600 \"from\" property not found");
    EXPECT_EQ(hubErrorOf([] { answered("{\"from\":null}")->validateOutFrom(); }), "no error");
    EXPECT_EQ(hubErrorOf([] { answered("[]")->validateOutFrom(); }), "-32600 \"from\" property not found");
}

TEST(Message, SetOutResultAnswersTheRequestsIdFromTheHub)
{
    // The answer takes id 7 from the request and the hub's own name as from, not the request's
    // "#a".
    auto message = incoming("{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"target\":\"#zqhub\",\"id\":7,\"from\":\"#a\"}");
    message->setOutResult(Object{{"b", Value(1)}});
    EXPECT_EQ(zqJson::write(message->mOut), "{\"from\":\"#zqhub\",\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"b\":1}}");
    // setOutResultTrue replaces the whole answer that setOutResult built.
    message->setOutResultTrue();
    EXPECT_EQ(zqJson::write(message->mOut), "{\"from\":\"#zqhub\",\"id\":7,\"jsonrpc\":\"2.0\",\"result\":true}");
    EXPECT_TRUE(message->isOutResultTrue());
}

TEST(Message, SetOutResultWithoutUsableIdRaisesAndKeepsTheResponse)
{
    const std::vector<ValidateCase> cases = {
        {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"target\":\"#zqhub\"}", "-32600 \"id\" property not found"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"target\":\"#zqhub\",\"id\":\"7\"}",
         "-32600 \"id\" property not an integer"},
        {"null", "-32600 message is not a valid json object"},
    };
    // The id is checked before mOut is touched: a null mOut stays null, and a preset mOut is left
    // exactly as it was after the throw.
    for (const ValidateCase& c : cases) {
        auto message = incoming(c.text);
        EXPECT_EQ(hubErrorOf([&] { message->setOutResultTrue(); }), c.expected) << c.text;
        EXPECT_TRUE(message->mOut.isNull()) << c.text;
        message->mOut = Object{{"kept", Value(true)}};
        EXPECT_THROW(message->setOutResult(Value(1)), zqHubPropertyException);
        EXPECT_EQ(zqJson::write(message->mOut), "{\"kept\":true}");
    }
}

TEST(Message, SetOutErrorAnswersWithTheIdOrNull)
{
    // Id -1 is echoed as -1, while a missing, text, null or non-object id gives null. tryGetInId
    // also yields -1 for a missing id, so that value alone cannot tell these cases apart.
    const std::vector<ValidateCase> cases = {
        {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"target\":\"t\",\"id\":7}", "7"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"target\":\"t\",\"id\":-1}", "-1"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"target\":\"t\"}", "null"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"target\":\"t\",\"id\":\"7\"}", "null"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"target\":\"t\",\"id\":null}", "null"},
        {"[1]", "null"},
        {"null", "null"},
    };
    for (const ValidateCase& c : cases) {
        auto message = incoming(c.text);
        message->setOutError(10032, "client not registered");
        // The error answer's members come out in key order: error, from, id, jsonrpc.
        EXPECT_EQ(zqJson::write(message->mOut), "{\"error\":{\"code\":10032,\"message\":\"client not registered\"},"
                                                "\"from\":\"#zqhub\",\"id\":" + c.expected + ",\"jsonrpc\":\"2.0\"}")
            << c.text;
        EXPECT_TRUE(message->hasOutError());
        EXPECT_FALSE(message->hasOutResult());
        EXPECT_EQ(message->getOutErrorCode(), 10032);
        EXPECT_EQ(message->getOutErrorMessage(), "client not registered");
    }
}

TEST(Message, SetOutErrorOnNotificationLogsThatTheIdIsMissing)
{
    auto log = recordLog();
    // A notification has no id, so setOutError logs the same INFO line as it does for a text id.
    incoming("{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"target\":\"t\"}")->setOutError(-32601, "x");
    EXPECT_EQ(log->count(logging::LEVEL_INFO, "zqMethodMessage::setOutError: incoming msg: \"id\" not found, "
                                              "sending error without \"id\""),
              1);
}

TEST(Message, StrictReadersOfMethodAndTarget)
{
    // A wrong type surfaces as the Value accessor's std::exception, not as a hub exception; only a
    // missing member raises zqHubInvalidRequestException with -32600.
    auto message = incoming("{\"method\":\"ping\",\"target\":5}");
    EXPECT_EQ(message->getMethodName(), "ping");
    EXPECT_EQ(hubErrorOf([&] { message->getTargetName(); }), "std::exception value type is 4 not 2");
    EXPECT_THROW(incoming("{}")->getMethodName(), zqHubInvalidRequestException);
    EXPECT_EQ(hubErrorOf([] { incoming("{}")->getMethodName(); }), "-32600 \"method\" property not found");
    EXPECT_EQ(hubErrorOf([] { incoming("{}")->getTargetName(); }), "-32600 \"target\" property not found");
    // A non-object mIn also fails in the accessor: type 1 held, 0 wanted.
    EXPECT_EQ(hubErrorOf([] { incoming("[]")->getMethodName(); }), "std::exception value type is 1 not 0");
}

TEST(Message, TolerantReadersFallBackAndLogOnlyForWrongTypes)
{
    auto log = recordLog();
    // A missing method, target or from gives "" and logs nothing; a wrong type, or an mIn or mOut
    // that is not an object, also gives "" but logs one INFO line.
    EXPECT_EQ(incoming("{\"method\":\"ping\",\"target\":\"#zqhub\",\"from\":\"#a\"}")->tryGetMethodName(), "ping");
    EXPECT_EQ(incoming("{}")->tryGetMethodName(), "");
    EXPECT_EQ(incoming("{}")->tryGetTargetName(), "");
    EXPECT_EQ(incoming("{}")->tryGetInFrom(), "");
    EXPECT_TRUE(log->lines.empty());
    EXPECT_EQ(incoming("{\"method\":1}")->tryGetMethodName(), "");
    EXPECT_EQ(incoming("null")->tryGetTargetName(), "");
    EXPECT_EQ(answered("{\"from\":[]}")->tryGetOutFrom(), "");
    EXPECT_EQ(log->count(logging::LEVEL_INFO, "zqMethodMessage::tryGetMethodName exception"), 1);
    EXPECT_EQ(log->count(logging::LEVEL_INFO, "zqMethodMessage::tryGetTargetName exception"), 1);
    EXPECT_EQ(log->count(logging::LEVEL_INFO, "zqMethodMessage::tryGetOutFrom: "), 1);
    EXPECT_EQ(answered("{\"from\":\"#b\"}")->tryGetOutFrom(), "#b");
}

TEST(Message, IdReaders)
{
    struct IdCase {
        std::string text;
        bool has;
        int tried;
    };
    // Id -1 reads as present with the value -1, while a missing id also gives -1; only hasInId or
    // hasOutId tells them apart. A real 5.0 and a text "5" count as no id.
    const std::vector<IdCase> cases = {
        {"{\"id\":5}", true, 5},   {"{\"id\":-1}", true, -1},   {"{}", false, -1},
        {"{\"id\":\"5\"}", false, -1}, {"{\"id\":5.0}", false, -1}, {"[]", false, -1},
    };
    for (const IdCase& c : cases) {
        EXPECT_EQ(incoming(c.text)->hasInId(), c.has) << c.text;
        EXPECT_EQ(incoming(c.text)->tryGetInId(), c.tried) << c.text;
        EXPECT_EQ(answered(c.text)->hasOutId(), c.has) << c.text;
        EXPECT_EQ(answered(c.text)->tryGetOutId(), c.tried) << c.text;
    }
    EXPECT_EQ(answered("{\"id\":9}")->getOutId(), 9);
    // getOutId without an id fails in the Value accessor: null (6) where an integer (4) is wanted.
    EXPECT_EQ(hubErrorOf([] { answered("{}")->getOutId(); }), "std::exception value type is 6 not 4");
}

TEST(Message, ParamsReaders)
{
    EXPECT_EQ(incoming("{\"params\":{\"a\":1}}")->getParams().at("a").getInt(), 1);
    // getParams needs an object member; tryGetParams returns an empty object in every failing case
    // instead of raising.
    const std::vector<ValidateCase> cases = {
        {"{\"params\":[1]}", "-32600 \"params\" is not a json object"},
        {"{}", "-32600 \"params\" property not found"},
        {"[]", "-32600 \"params\" property not found"},
    };
    for (const ValidateCase& c : cases) {
        EXPECT_EQ(hubErrorOf([&] { incoming(c.text)->getParams(); }), c.expected) << c.text;
        EXPECT_TRUE(incoming(c.text)->tryGetParams().empty()) << c.text;
    }
}

TEST(Message, ResultReaders)
{
    struct ResultCase {
        std::string text;
        bool has;
        bool isTrue;
    };
    // isOutResultTrue holds only for the boolean true; results of 1, "true" or null are present
    // but not true. An answer that is not an object has no result.
    const std::vector<ResultCase> cases = {
        {"{\"result\":true}", true, true},   {"{\"result\":false}", true, false},
        {"{\"result\":1}", true, false},     {"{\"result\":\"true\"}", true, false},
        {"{\"result\":null}", true, false},  {"{}", false, false},
        {"null", false, false},              {"[true]", false, false},
    };
    for (const ResultCase& c : cases) {
        EXPECT_EQ(answered(c.text)->hasOutResult(), c.has) << c.text;
        EXPECT_EQ(answered(c.text)->isOutResultTrue(), c.isTrue) << c.text;
    }
    EXPECT_EQ(answered("{\"result\":[1]}")->getOutResult(), Value(zqJson::Array{Value(1)}));
    // A missing result reads as null, but an answer that is not an object fails in the accessor.
    EXPECT_TRUE(answered("{}")->getOutResult().isNull());
    EXPECT_EQ(hubErrorOf([] { answered("null")->getOutResult(); }), "std::exception value type is 6 not 0");
    EXPECT_EQ(hubErrorOf([] { answered("{}")->getOutError(); }), "std::exception value type is 6 not 0");
    EXPECT_EQ(hubErrorOf([] { answered("{\"error\":{}}")->getOutErrorMessage(); }),
              "std::exception value type is 6 not 2");
    EXPECT_EQ(hubErrorOf([] { answered("{\"error\":{\"code\":\"1\"}}")->getOutErrorCode(); }),
              "std::exception value type is 2 not 4");
}

TEST(Message, FromWriters)
{
    auto message = incoming("{\"from\":\"#claimed\"}");
    // setInFrom overwrites the from that the sender put in mIn.
    message->setInFrom("#real");
    EXPECT_EQ(message->tryGetInFrom(), "#real");
    EXPECT_TRUE(message->hasInFrom());
    EXPECT_FALSE(incoming("{}")->hasInFrom());
    // On a message that is not an object, both writing and testing from raise the hub's -32600
    // error.
    EXPECT_EQ(hubErrorOf([] { incoming("[]")->setInFrom("#x"); }), "-32600 message is not a valid json object");
    EXPECT_EQ(hubErrorOf([] { incoming("5")->hasInFrom(); }), "-32600 message is not a valid json object");
    EXPECT_EQ(hubErrorOf([] { answered("null")->setOutFrom("#x"); }), "-32600 message is not a valid json object");
    EXPECT_EQ(hubErrorOf([] { answered("null")->hasOutFrom(); }), "-32600 message is not a valid json object");
    auto response = answered("{}");
    response->setOutFrom("#answering");
    EXPECT_TRUE(response->hasOutFrom());
    EXPECT_EQ(response->tryGetOutFrom(), "#answering");
}

TEST(Message, ContinuationRunsWithTheHubAndTheMessageAndStaysSet)
{
    auto message = zqMethodMessage::create(std::make_shared<zqHubEmptyParticipant>());
    // Without a continuation, callContinuation returns the message itself.
    EXPECT_EQ(message->callContinuation(nullptr), message);

    auto other = zqMethodMessage::create(nullptr);
    int calls = 0;
    // The continuation receives the hub and the message, and its return value becomes
    // callContinuation's result; it stays set after running, so a second call runs it again.
    message->mContinuation = [&](const std::shared_ptr<zqHub>& hub, const std::shared_ptr<zqMethodMessage>& self) {
        ++calls;
        EXPECT_EQ(hub, nullptr);
        EXPECT_EQ(self, message);
        return other;
    };
    EXPECT_EQ(message->callContinuation(nullptr), other);
    EXPECT_EQ(message->callContinuation(nullptr), other);
    EXPECT_EQ(calls, 2);
}

// A continuation may clear or replace the message's continuation (to end a
// cycle through its own captures, or to wait for a further answer) while it
// still runs.
TEST(Message, ContinuationMayReplaceItselfWhileItRuns)
{
    auto message = zqMethodMessage::create(std::make_shared<zqHubEmptyParticipant>());
    const std::string captured(100, 'x');
    std::string seen;
    // The first continuation overwrites mContinuation and then reads its own capture, so
    // callContinuation must keep the running closure alive until that closure returns.
    message->mContinuation = [captured, &seen](const std::shared_ptr<zqHub>&,
                                               const std::shared_ptr<zqMethodMessage>& self) {
        // The replacement clears mContinuation when it runs, so no continuation is left after the
        // second call.
        self->mContinuation = [](const std::shared_ptr<zqHub>&, const std::shared_ptr<zqMethodMessage>& again) {
            again->mContinuation = nullptr;
            return again;
        };
        seen = captured;
        return self;
    };
    EXPECT_EQ(message->callContinuation(nullptr), message);
    EXPECT_EQ(seen, captured);
    EXPECT_TRUE(message->mContinuation);
    EXPECT_EQ(message->callContinuation(nullptr), message);
    EXPECT_FALSE(message->mContinuation);
}

TEST(Message, AnswerParticipantCanBeReplaced)
{
    auto first = std::make_shared<zqHubEmptyParticipant>();
    auto second = std::make_shared<zqHubDummyParticipant>();
    auto message = zqMethodMessage::create(first);
    EXPECT_EQ(message->getAnswer(), first);
    // setAnswer replaces the participant that getAnswer returns.
    message->setAnswer(second);
    EXPECT_EQ(message->getAnswer(), second);
}

} // namespace
