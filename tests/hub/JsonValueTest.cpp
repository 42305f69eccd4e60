/*
 * Checks the accessors of zqJson::Value. A typed read of the wrong kind throws a
 * std::runtime_error whose text names the held type number and the wanted one, and the integer
 * readers refuse values outside their range with the same message. typeErrorOf turns each access
 * into "no error" or that text. The type numbers seen here are object 0, array 1, string 2, bool
 * 3, integer 4, real 5 and null 6.
 */
#include "hub/zqJson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using zqJson::Array;
using zqJson::Object;
using zqJson::Value;

// Only std::runtime_error is caught; any other exception leaves the test.
std::string typeErrorOf(const std::function<void()>& access)
{
    try {
        access();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(JsonValue, TypedAccessOfTheWrongTypeFailsWithBothTypeNumbers)
{
    // One sample per type, in type-number order from 0 to 6.
    const Value samples[] = {Value(Object()), Value(Array()), Value("text"), Value(true),
                             Value(5), Value(2.5), Value()};
    struct Accessor {
        int expected;
        std::function<void(const Value&)> read;
    };
    // All three integer readers expect type 4.
    const std::vector<Accessor> accessors = {
        {0, [](const Value& v) { v.getObj(); }},
        {1, [](const Value& v) { v.getArray(); }},
        {2, [](const Value& v) { v.getStr(); }},
        {3, [](const Value& v) { v.getBool(); }},
        {4, [](const Value& v) { v.getInt(); }},
        {4, [](const Value& v) { v.getInt64(); }},
        {4, [](const Value& v) { v.getUInt64(); }},
    };
    for (const Value& sample : samples) {
        for (const Accessor& accessor : accessors) {
            const int actual = sample.type();
            const std::string error = typeErrorOf([&] { accessor.read(sample); });
            if (actual == accessor.expected)
                EXPECT_EQ(error, "no error");
            else
                EXPECT_EQ(error, "value type is " + std::to_string(actual) + " not " +
                                     std::to_string(accessor.expected));
        }
    }
}

TEST(JsonValue, RealAccessTakesIntegersAndRefusesTheRest)
{
    // getReal also takes integers; the uint64 maximum converts to 2^64, the same double the
    // literal rounds to.
    EXPECT_EQ(Value(3).getReal(), 3.0);
    EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).getReal(), 18446744073709551615.0);
    EXPECT_EQ(typeErrorOf([] { Value("1.5").getReal(); }), "value type is 2 not 5");
    EXPECT_EQ(typeErrorOf([] { Value().getReal(); }), "value type is 6 not 5");
}

TEST(JsonValue, MissingMemberReadsAsNull)
{
    Object object{{"a", Value(1)}};
    // findValue gives a null value for a missing key, so a typed read afterwards fails with type
    // 6.
    EXPECT_TRUE(zqJson::findValue(object, "b").isNull());
    EXPECT_EQ(typeErrorOf([&] { zqJson::findValue(object, "b").getStr(); }), "value type is 6 not 2");
    EXPECT_EQ(zqJson::findValue(object, "a").getInt(), 1);
}

// A 32-bit read used to keep only the low 32 bits, so 2^32 + 1 read as 1.
TEST(JsonValue, IntReadOutside32BitsRefused_Mended)
{
    EXPECT_EQ(Value(std::numeric_limits<int>::max()).getInt(), std::numeric_limits<int>::max());
    EXPECT_EQ(Value(std::numeric_limits<int>::min()).getInt(), std::numeric_limits<int>::min());
    // 2^32 + 1, INT_MAX + 1, INT_MIN - 1 and the uint64 maximum; each still has type 4, so the
    // message reads "4 not 4".
    const Value outside[] = {Value(std::int64_t(4294967297)), Value(std::int64_t(2147483648)),
                             Value(std::int64_t(-2147483649)), Value(std::numeric_limits<std::uint64_t>::max())};
    for (const Value& value : outside)
        EXPECT_EQ(typeErrorOf([&] { value.getInt(); }), "value type is 4 not 4");
}

TEST(JsonValue, UnsignedKeptOnlyAboveTheSignedRange)
{
    Value small(std::uint64_t(7));
    EXPECT_FALSE(small.isUInt64());
    EXPECT_EQ(small, Value(7));
    Value big(std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(big.isUInt64());
    EXPECT_EQ(big.type(), zqJson::int_type);
    EXPECT_EQ(big.getUInt64(), std::numeric_limits<std::uint64_t>::max());
    // The unsigned maximum is beyond int64 and -1 is below zero, so each reader refuses its value.
    EXPECT_EQ(typeErrorOf([&] { big.getInt64(); }), "value type is 4 not 4");
    EXPECT_EQ(typeErrorOf([] { Value(-1).getUInt64(); }), "value type is 4 not 4");
    EXPECT_EQ(Value(std::size_t(3)), Value(3));
    EXPECT_EQ(Value(3LL), Value(3));
    EXPECT_TRUE(Value(nullptr).isNull());
}

TEST(JsonValue, EqualityComparesTypeAndContent)
{
    EXPECT_EQ(Value(Object{{"a", Value(Array{Value(1), Value("x")})}}),
              Value(Object{{"a", Value(Array{Value(1), Value("x")})}}));
    // Equality needs the same type: integer 1 differs from real 1.0 and from true, and an empty
    // string differs from null.
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value(""), Value());
    EXPECT_NE(Value(Object{{"a", Value(1)}}), Value(Object{{"a", Value(2)}}));
}

TEST(JsonValue, ObjectsAndArraysAreEditableInPlace)
{
    Value value = Object();
    // getObj and operator[] on a non-const Value give references, so the new member and its
    // element land inside value itself.
    value.getObj()["list"] = Array();
    value.getObj()["list"].getArray().push_back(Value("x"));
    EXPECT_EQ(zqJson::write(value), "{\"list\":[\"x\"]}");
}

} // namespace
