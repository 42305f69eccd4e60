#include "hub/zqJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using zqJson::Array;
using zqJson::Object;
using zqJson::Value;

TEST(JsonWrite, MembersComeOutInByteOrderOfTheirKeys)
{
    Object message;
    message["target"] = "#zqhub";
    message["id"] = 5;
    message["jsonrpc"] = "2.0";
    EXPECT_EQ(zqJson::write(message), "{\"id\":5,\"jsonrpc\":\"2.0\",\"target\":\"#zqhub\"}");

    // Upper case before underscore before lower case, non-ASCII after ASCII.
    Object keys;
    for (const char* key : {"\xC3\xA9", "b", "a", "_", "B", "aa"})
        keys[key] = 1;
    EXPECT_EQ(zqJson::write(keys), "{\"B\":1,\"_\":1,\"a\":1,\"aa\":1,\"b\":1,\"\\u00E9\":1}");

    // The empty key first; a shared first byte is settled by the rest.
    Object shared;
    for (const char* key : {"params", "p", "", "pa\xC3\xA9", "paz"})
        shared[key] = 1;
    // "p" comes before "params" as its prefix, "params" before "paz" since r < z, and "pa"
    // followed by C3 comes last because C3 is above z.
    EXPECT_EQ(zqJson::write(shared), "{\"\":1,\"p\":1,\"params\":1,\"paz\":1,\"pa\\u00E9\":1}");
}

struct WriteCase {
    Value value;
    std::string text;
};

TEST(JsonWrite, ScalarsIntegersAndRealsInTheirFixedForm)
{
    // Reals carry 17 significant digits: 1.5 gets 16 decimals, 100.0 only 14, and 0.1 shows its
    // nearest double, 0.10000000000000001. Very large (1e21) and very small (1e-7) values switch
    // to exponent form.
    const std::vector<WriteCase> cases = {
        {Value(), "null"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(0), "0"},
        {Value(-1), "-1"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Value(std::uint64_t(9223372036854775808ull)), "9223372036854775808"},
        {Value(1.5), "1.5000000000000000"},
        {Value(-2.5), "-2.5000000000000000"},
        {Value(0.0), "0.0000000000000000"},
        {Value(100.0), "100.00000000000000"},
        {Value(0.1), "0.10000000000000001"},
        {Value(1e21), "1.0000000000000000e+21"},
        {Value(1e-7), "9.9999999999999995e-08"},
        {Value(""), "\"\""},
        {Value(Object()), "{}"},
        {Value(Array()), "[]"},
        {Value(Array{Value(1), Value("a"), Value(Array{Value()}), Value(Object{{"k", Value(false)}})}),
         "[1,\"a\",[null],{\"k\":false}]"},
    };
    for (const WriteCase& c : cases)
        EXPECT_EQ(zqJson::write(c.value), c.text);
}

// With 17 digits before the point the fixed form used to end in a bare point
// ("10000000000000000."), which no JSON reader takes; a zero now follows it.
TEST(JsonWrite, RealsWithSeventeenIntegerDigitsStayJson_Mended)
{
    // 1e16 has 17 integer digits, using up all 17 significant digits, so ".0" is appended; 1e17
    // would need 18 and takes exponent form instead; 1e15 keeps one real decimal.
    const std::vector<WriteCase> cases = {
        {Value(1e16), "10000000000000000.0"},
        {Value(-2.5e16), "-25000000000000000.0"},
        {Value(99999999999999984.0), "99999999999999984.0"},
        {Value(1e17), "1.0000000000000000e+17"},
        {Value(1e15), "1000000000000000.0"},
    };
    for (const WriteCase& c : cases)
        EXPECT_EQ(zqJson::write(c.value), c.text);
}

// Every written real is a JSON number that reads back as the same double.
TEST(JsonWrite, RealsOfEveryMagnitudeReadBackUnchanged)
{
    // 629 exponents × 4 mantissas × 2 signs. The third mantissa lands near the smallest normal
    // double at exponent -308, exponents below that give subnormals, and products above the double
    // range become infinite and are skipped.
    for (int exponent = -320; exponent <= 308; ++exponent) {
        for (double mantissa : {1.0, 1.5, 2.2250738585072014, 9.999999999999998}) {
            for (double sign : {1.0, -1.0}) {
                const double number = sign * mantissa * std::pow(10.0, exponent);
                if (!std::isfinite(number))
                    continue;
                const std::string text = zqJson::write(Value(number));
                // A '.' or 'e' is required so that the text reads back as a real and not as an
                // integer.
                EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
                Value read;
                ASSERT_NO_THROW(read = zqJson::read(text)) << text;
                EXPECT_EQ(read.type(), zqJson::real_type) << text;
                EXPECT_EQ(read.getReal(), number) << text;
            }
        }
    }
}

TEST(JsonWrite, BigIntegersSurviveReadAndWrite)
{
    // The text must come back byte for byte, so the unsigned maximum and 2^32 + 1 both keep their
    // exact digits.
    for (const char* text : {"[18446744073709551615,-9223372036854775808,9223372036854775807,4294967297]"})
        EXPECT_EQ(zqJson::write(zqJson::read(text)), text);
}

TEST(JsonWrite, NaNAndInfinityAreRefusedAndNothingIsWritten)
{
    const double refused[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    for (double number : refused) {
        std::string out = "untouched";
        // The non-finite value is in the second member; out keeping its old text shows that write
        // threw before any assignment took place.
        EXPECT_THROW(out = zqJson::write(Value(Object{{"a", Value(1)}, {"b", Value(number)}})), std::runtime_error);
        EXPECT_EQ(out, "untouched");
    }
}

TEST(JsonWrite, OutputIsCompactWithoutWhiteSpace)
{
    Value value = zqJson::read(" { \"b\" : [ 1 , 2 ] ,\n \"a\" : { } } ");
    EXPECT_EQ(zqJson::write(value), "{\"a\":{},\"b\":[1,2]}");
}

} // namespace
