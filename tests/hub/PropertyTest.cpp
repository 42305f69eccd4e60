/*
 * Tests the zqJsonProperty helpers against one sample object holding a member of each JSON type,
 * including integers beyond 32 bits. Every failure is expected as a zqHubPropertyException with
 * code -32600 whose reason names the member. propertyErrorOf turns each call into that reason or
 * "no error", so cases compare as text. getProperty must leave its output unchanged on failure and
 * must cope with writing into the object it reads from.
 */
#include "hub/zqHubException.h"
#include "hub/zqJsonProperty.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using zqJson::Array;
using zqJson::Object;
using zqJson::Value;

// The text of the zqHubPropertyException the call raises, or "no error".
std::string propertyErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const zqHubPropertyException& e) {
        // Every property failure carries the same code; only the reason differs between cases.
        EXPECT_EQ(e.code, -32600);
        return e.reason;
    }
    // Exceptions of any other type are not caught here and reach gtest, which fails the test.
    return "no error";
}

Object sample()
{
    // big is 2^32 + 1 and huge is 2^64 - 1, both outside int; real is written as 2.0 so it parses
    // as a real, not an integer.
    return zqJson::read("{\"int\":7,\"big\":4294967297,\"huge\":18446744073709551615,\"real\":2.0,"
                        "\"text\":\"x\",\"flag\":false,\"none\":null,\"list\":[1],\"object\":{\"k\":1}}")
        .getObj();
}

TEST(Property, FindPropertyOnlyFindsMembersOfObjects)
{
    const Value object = sample();
    // The returned reference is the member inside the object itself, not a copy, as the address
    // comparison shows.
    EXPECT_EQ(&findProperty(object, "text"), &object.getObj().at("text"));
    EXPECT_EQ(findProperty(object.getObj(), "int").getInt(), 7);
    // An array holding "text" and a string equal to the key still fail, because only object
    // members are searched.
    const Value notObjects[] = {Value(Array{Value("text")}), Value("text"), Value(), Value(1)};
    for (const Value& value : notObjects)
        EXPECT_EQ(propertyErrorOf([&] { findProperty(value, "text"); }), "\"text\" property not found");
    EXPECT_EQ(propertyErrorOf([&] { findProperty(object, "missing"); }), "\"missing\" property not found");
    // Keys match exactly, letter case included.
    EXPECT_EQ(propertyErrorOf([&] { findProperty(object, "Text"); }), "\"Text\" property not found");
}

struct GetCase {
    std::string key;
    std::string expected;  // "no error", or the failure text
};

template <typename T>
void expectGetProperty(const std::vector<GetCase>& cases, const T& untouched)
{
    const Object object = sample();
    for (const GetCase& c : cases) {
        // Each case starts from a fresh copy of untouched, so a failure that wrote into out is
        // caught.
        T out = untouched;
        EXPECT_EQ(propertyErrorOf([&] { getProperty(out, object, c.key); }), c.expected) << c.key;
        if (c.expected != "no error") {
            EXPECT_TRUE(out == untouched) << "out changed on failure: " << c.key;
        }
    }
}

TEST(Property, GetPropertyForEachTypeNamesTheMissingOrWrongMember)
{
    const std::string notFound = "\"missing\" property not found";
    // int accepts only an integer member; the real 2.0 is refused like any other type.
    expectGetProperty<int>({{"int", "no error"},
                            {"missing", notFound},
                            {"real", "\"real\" property wrong type"},
                            {"text", "\"text\" property wrong type"},
                            {"flag", "\"flag\" property wrong type"},
                            {"none", "\"none\" property wrong type"},
                            {"list", "\"list\" property wrong type"},
                            {"object", "\"object\" property wrong type"}},
                           -5);
    expectGetProperty<std::string>({{"text", "no error"},
                                    {"missing", notFound},
                                    {"int", "\"int\" property wrong type"},
                                    {"none", "\"none\" property wrong type"},
                                    {"object", "\"object\" property wrong type"}},
                                   "before");
    expectGetProperty<bool>({{"flag", "no error"},
                             {"missing", notFound},
                             {"int", "\"int\" property wrong type"},
                             {"text", "\"text\" property wrong type"},
                             {"none", "\"none\" property wrong type"}},
                            true);
    expectGetProperty<Object>({{"object", "no error"},
                               {"missing", notFound},
                               {"list", "\"list\" property wrong type"},
                               {"none", "\"none\" property wrong type"},
                               {"text", "\"text\" property wrong type"}},
                              Object{{"old", Value(1)}});
    // Value takes any member, null included; only a missing key fails.
    expectGetProperty<Value>({{"none", "no error"}, {"list", "no error"}, {"missing", notFound}}, Value("old"));
}

TEST(Property, GetPropertyStoresTheMember)
{
    const Object object = sample();
    int number = 0;
    std::string text;
    bool flag = true;
    Object member;
    Value any;
    getProperty(number, object, "int");
    getProperty(text, object, "text");
    getProperty(flag, object, "flag");
    getProperty(member, object, "object");
    getProperty(any, object, "list");
    EXPECT_EQ(number, 7);
    EXPECT_EQ(text, "x");
    EXPECT_FALSE(flag);
    EXPECT_EQ(member.at("k").getInt(), 1);
    EXPECT_EQ(any, Value(Array{Value(1)}));
}

// Reading a member into the object that holds it (params = params["inner"])
// must copy the member before the holder is overwritten.
TEST(Property, GetPropertyIntoItsOwnHolder)
{
    const std::string text = "{\"inner\":{\"a\":[1,2,3],\"b\":\"a text longer than any short-string buffer\"}}";
    // inner comes from a separate parse, giving an expected value untouched by the self-assignment
    // below.
    const Value inner = zqJson::read(text).getObj().at("inner");

    Object object = zqJson::read(text).getObj();
    // Source and destination are the same object: out is the holder of the member being read.
    getProperty(object, object, "inner");
    EXPECT_EQ(Value(object), inner);

    Value value = zqJson::read(text);
    // The same case with a Value destination whose object is the source.
    getProperty(value, value.getObj(), "inner");
    EXPECT_EQ(value, inner);
}

// An int member used to be cut to its low 32 bits: 2^32 + 1 was stored as 1.
TEST(Property, GetPropertyIntOutside32BitsIsWrongType_Mended)
{
    expectGetProperty<int>({{"big", "\"big\" property wrong type"}, {"huge", "\"huge\" property wrong type"}}, -5);
}

struct RequireCase {
    std::string name;
    // Called with the value to check and the text it must raise on refusal.
    std::function<void(const Value&, const std::string&)> check;
    std::vector<Value> accepted;
    std::vector<Value> refused;
};

TEST(Property, RequireChecksRaiseTheCallersText)
{
    // Each check accepts only its own type and raises the caller's text unchanged as the reason;
    // requireInt accepts 2^64 - 1, unlike getProperty into an int, while refusing the real 2.0,
    // the string "1" and true.
    const std::vector<RequireCase> cases = {
        {"requireString", requireString, {Value(""), Value("x")}, {Value(), Value(1), Value(Array()), Value(Object())}},
        {"requireObject", requireObject, {Value(Object())}, {Value(), Value(Array()), Value("{}")}},
        {"requireInt",
         requireInt,
         {Value(0), Value(-1), Value(std::uint64_t(18446744073709551615ull))},
         {Value(2.0), Value("1"), Value(true), Value()}},
        {"requireBool", requireBool, {Value(true), Value(false)}, {Value(0), Value("true"), Value()}},
    };
    for (const RequireCase& c : cases) {
        for (const Value& value : c.accepted)
            EXPECT_EQ(propertyErrorOf([&] { c.check(value, "text of " + c.name); }), "no error") << c.name;
        for (const Value& value : c.refused)
            EXPECT_EQ(propertyErrorOf([&] { c.check(value, "text of " + c.name); }), "text of " + c.name);
    }
    // requireCondition raises its text only when the condition is false.
    EXPECT_EQ(propertyErrorOf([] { requireCondition(true, "never"); }), "no error");
    EXPECT_EQ(propertyErrorOf([] { requireCondition(false, "\"jsonrpc\" != \"2.0\""); }), "\"jsonrpc\" != \"2.0\"");
}

TEST(Property, IsObjectTellsObjectsFromEverythingElse)
{
    EXPECT_TRUE(isObject(Value(Object())));
    // Every other kind, including an empty array and false, is not an object.
    for (const Value& value : {Value(), Value(Array()), Value("x"), Value(1), Value(1.5), Value(false)})
        EXPECT_FALSE(isObject(value));
}

} // namespace
