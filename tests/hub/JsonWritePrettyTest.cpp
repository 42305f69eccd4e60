/*
 * Checks zqJson::writePretty: each member and element on its own line, indented four spaces per
 * level, with " : " after a key and no trailing newline. Scalars, empty containers and string
 * escaping must match zqJson::write exactly.
 */
#include "hub/zqJson.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using zqJson::Array;
using zqJson::Object;
using zqJson::Value;

TEST(JsonWritePretty, OneMemberOrElementALineIndentedByLevel)
{
    Object inner;
    inner["list"] = Array{Value(1), Value("two"), Value(Object())};
    inner["empty"] = Array();
    Object message;
    message["params"] = inner;
    message["id"] = 5;
    message["from"] = "#zqhub";
    // Keys come out in byte order ("from", "id", "params") whatever the insertion order, and an
    // empty array stays "[]" on its key's line.
    EXPECT_EQ(zqJson::writePretty(message),
              "{\n"
              "    \"from\" : \"#zqhub\",\n"
              "    \"id\" : 5,\n"
              "    \"params\" : {\n"
              "        \"empty\" : [],\n"
              "        \"list\" : [\n"
              "            1,\n"
              "            \"two\",\n"
              "            {}\n"
              "        ]\n"
              "    }\n"
              "}");
}

TEST(JsonWritePretty, ScalarsAndEscapingAreTheCompactWritersOwn)
{
    for (const Value& value : {Value(), Value(true), Value(-7), Value(1.5), Value("a\"b\n\xC3\xA9"), Value(Object()),
                               Value(Array())})
        EXPECT_EQ(zqJson::writePretty(value), zqJson::write(value));
    // A key is escaped like a value; a line break never splits the text inside a string.
    EXPECT_EQ(zqJson::writePretty(Object{{"k\n", Value("v\r")}}), "{\n    \"k\\n\" : \"v\\r\"\n}");
}

TEST(JsonWritePretty, AStringCutInsideACharacterFailsLikeTheCompactWriter)
{
    try {
        // The string stops partway through a multibyte character; the error must surface from two
        // levels down with the compact writer's message.
        zqJson::writePretty(Object{{"k", Value(Array{Value("\xE2\x82")})}});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "incorrect string");
    }
}

} // namespace
