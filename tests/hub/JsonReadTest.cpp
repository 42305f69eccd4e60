/*
 * Exercises zqJson::read on texts it must accept or refuse, checking the kinds of value it builds
 * and, for a refused text, the ParseError's line, column and reason. expectRefused drives most
 * refusal tables: each ReadErrorCase gives a text and the position where reading must stop, and
 * what() must be built from those same three fields. nested and nestedObjects build texts of a
 * chosen depth to probe the 512-level limit. Columns are 1-based byte counts, and a column one
 * past the last byte marks an error at the end of input.
 */
#include "hub/zqJson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zqJson::Value;

// One refused text, with the 1-based line and column where the reader must stop and the reason it
// must give.
struct ReadErrorCase {
    std::string text;
    int line;
    int column;
    std::string reason;
};

// Depth openers followed by as many closers, so nested(2) is "[[]]" with its innermost array at
// depth 2.
std::string nested(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// Each level adds the 5-byte prefix {"a": so level k opens at column 5(k-1)+1, and the 513th level
// opens at 512 * 5 + 1 = 2561.
std::string nestedObjects(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
}

// Each text is refused with its line, column and reason.
void expectRefused(const std::vector<ReadErrorCase>& cases)
{
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ReadErrorCase& c = cases[i];
        // The trace names a case by its index and byte count rather than printing the text, which
        // keeps million-byte and non-UTF-8 texts out of the failure report.
        SCOPED_TRACE("case " + std::to_string(i) + ", a text of " + std::to_string(c.text.size()) + " bytes");
        try {
            zqJson::read(c.text);
            // Reached only when read returns instead of throwing.
            ADD_FAILURE() << "accepted";
        } catch (const zqJson::ParseError& e) {
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.column(), c.column);
            // what() is checked against the same fields, so the message text and the three
            // accessors cannot drift apart.
            EXPECT_EQ(std::string(e.what()), "parse error in line:" + std::to_string(c.line) + " column:" +
                                                  std::to_string(c.column) + " reason: " + c.reason);
        }
    }
}

TEST(JsonRead, ReadsEveryKindOfValue)
{
    Value value = zqJson::read("{\"s\":\"x\\u00e9\\n\",\"t\":true,\"n\":null,\"i\":-7,\"u\":18446744073709551615,"
                               "\"r\":1.0,\"e\":1e2,\"a\":[1,[]],\"o\":{}}");
    const zqJson::Object& object = value.getObj();
    EXPECT_EQ(object.at("s").getStr(), "x\xC3\xA9\n");
    EXPECT_TRUE(object.at("t").getBool());
    EXPECT_TRUE(object.at("n").isNull());
    EXPECT_EQ(object.at("i").getInt(), -7);
    // 18446744073709551615 is above the signed range yet keeps int_type; only isUInt64 tells it
    // apart from a signed integer.
    EXPECT_EQ(object.at("u").type(), zqJson::int_type);
    EXPECT_TRUE(object.at("u").isUInt64());
    // A fraction or an exponent makes a real, never an integer.
    EXPECT_EQ(object.at("r").type(), zqJson::real_type);
    EXPECT_EQ(object.at("e").type(), zqJson::real_type);
    EXPECT_EQ(object.at("a").getArray().size(), 2u);
    EXPECT_TRUE(object.at("o").getObj().empty());
}

// Plain texts and texts with something unusual in them read to the same
// kind of value, whichever way the reader takes.
TEST(JsonRead, PlainAndUnusualTextsReadAlike)
{
    // Each case compares by Value equality; the plain object lists its keys in a different order
    // than the text, so member order in the text does not matter.
    const struct {
        const char* name;
        std::string text;
        Value expected;
    } cases[] = {
        {"plain object", "{\"b\":[1,-2,0,true,false,null,\"x\"],\"a\":{}}",
         Value(zqJson::Object{{"a", Value(zqJson::Object())},
                              {"b", Value(zqJson::Array{1, -2, 0, true, false, Value(), "x"})}})},
        {"blanks everywhere", " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
         Value(zqJson::Object{{"a", Value(zqJson::Array{1, 2})}})},
        {"escaped string", "[\"a\\\"b\"]", Value(zqJson::Array{"a\"b"})},
        {"non-ASCII string", "[\"\xC3\xA9\"]", Value(zqJson::Array{"\xC3\xA9"})},
        {"18 digits", "123456789012345678", Value(std::int64_t(123456789012345678))},
        {"19 digits", "-1234567890123456789", Value(std::int64_t(-1234567890123456789))},
        {"negative zero", "-0", Value(0)},
        {"real", "[2.5]", Value(zqJson::Array{2.5})},
        {"repeated key, last kept", "{\"a\":[1],\"a\":2}", Value(zqJson::Object{{"a", 2}})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zqJson::read(c.text), c.expected) << c.name;
    // A trailing blank after 100 levels is accepted; 100 is far below the depth limit tested
    // further down.
    EXPECT_EQ(zqJson::read(nested(100) + " ").type(), zqJson::array_type);

    // In order: a leading zero, a missing comma, a trailing comma, bytes after the value, a bare
    // minus, a point without digits, a cut literal, a key without a value and a raw tab inside a
    // string.
    for (const char* text : {"01", "[1 2]", "{\"a\":1,}", "[1]x", "-", "1.", "[tru]", "{\"a\"}", "\"\t\""})
        EXPECT_THROW(zqJson::read(text), zqJson::ParseError) << text;
}

TEST(JsonRead, RepeatedKeyKeepsTheLastValue)
{
    // The later value replaces the earlier one even when its type differs, an integer here and
    // then an object.
    EXPECT_EQ(zqJson::read("{\"a\":1,\"a\":{\"b\":2}}").getObj().at("a").getObj().at("b").getInt(), 2);
}

TEST(JsonRead, TextsThatAreNotOneJsonValueFailWithPositionAndReason)
{
    const std::vector<ReadErrorCase> cases = {
        {"", 1, 1, "unexpected end of input"},
        {"{", 1, 2, "unexpected end of input"},
        {"{\"a\":", 1, 6, "unexpected end of input"},
        {"[1,]", 1, 4, "syntax error"},
        {"{\"a\" 1}", 1, 6, "syntax error"},
        {"[1] [2]", 1, 5, "syntax error"},
        {"tru", 1, 4, "invalid literal"},
        {"[1, x]", 1, 5, "invalid literal"},
        {"\"abc", 1, 5, "missing closing quote"},
        {"-", 1, 2, "invalid number"},
        {"[1,\n2,\nx]", 3, 1, "invalid literal"},
        {"\"\\x\"", 1, 3, "invalid escape in string"},
        {"\"\\ud800\"", 1, 8, "invalid escape in string"},
        {"\"\\udc00\"", 1, 7, "invalid escape in string"},
    };
    expectRefused(cases);
}

// Arbitrary bytes were taken as they came; input that is not well-formed
// UTF-8, or that carries raw control characters inside a string, is now
// refused before anything reads it.
TEST(JsonRead, BadUtf8AndRawControlCharactersRefused_MadeSafe)
{
    // A bad lead byte is reported at its own column (2); a bad or missing continuation byte is
    // reported at that byte's column (3). The NUL case uses the length-taking constructor so the
    // NUL and the bytes after it stay in the text. Outside a string, non-ASCII bytes cannot start
    // a value and count as an invalid literal.
    const std::vector<ReadErrorCase> cases = {
        {"\"\xC3\x28\"", 1, 3, "invalid UTF-8"},
        {"\"\xC4\"", 1, 3, "invalid UTF-8"},
        {"\"\x80\"", 1, 2, "invalid UTF-8"},
        {"\"\xC0\x80\"", 1, 2, "invalid UTF-8"},          // overlong
        {"\"\xED\xA0\x80\"", 1, 3, "invalid UTF-8"},      // a surrogate
        {"\"\xF4\x90\x80\x80\"", 1, 3, "invalid UTF-8"},  // beyond U+10FFFF
        {"\"\xF5\x80\x80\x80\"", 1, 2, "invalid UTF-8"},
        {"\"\xFF\"", 1, 2, "invalid UTF-8"},
        {"\"a\x01\"", 1, 3, "control character in string"},
        {"\"a\nb\"", 1, 3, "control character in string"},
        {"\"\t\"", 1, 2, "control character in string"},
        {std::string("\"a\0b\"", 5), 1, 3, "control character in string"},
        {"\xC3\xA9", 1, 1, "invalid literal"},
    };
    expectRefused(cases);
}

// The reader took a NUL byte for the end of the text, so a valid text with a
// NUL and any bytes after it was read as the text alone.
TEST(JsonRead, TheWholeTextIsReadByItsLengthANulByteIncluded_Mended)
{
    // A complete, valid request object; each case below adds bytes before or after it.
    const std::string ping = R"({"jsonrpc":"2.0","id":31,"method":"ping","target":"#zqhub"})";
    const std::vector<ReadErrorCase> cases = {
        {ping + std::string("\0 }}}{{{", 8), 1, static_cast<int>(ping.size()) + 1, "syntax error"},
        {ping + std::string("\0", 1), 1, static_cast<int>(ping.size()) + 1, "syntax error"},
        {std::string("\0", 1) + ping, 1, 1, "syntax error"},
        {std::string("[1,\0 2]", 7), 1, 4, "syntax error"},
        {ping + " x", 1, static_cast<int>(ping.size()) + 2, "invalid literal"},
    };
    // Only the throw is checked here; the column serves as the trace label for each case.
    for (const ReadErrorCase& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_THROW(zqJson::read(c.text), zqJson::ParseError);
    }
    // Blanks after the value are no bytes of another value.
    EXPECT_EQ(zqJson::read(ping + " \r\n\t").getObj().at("id").getInt(), 31);
}

// The library's reader skipped a leading byte-order mark; a text that
// starts with one is no JSON text, whichever way the reader takes it.
TEST(JsonRead, LeadingByteOrderMarkRefused)
{
    const std::string mark = "\xEF\xBB\xBF";
    // The mark is refused at column 1 even when nothing follows it or a second mark follows; after
    // a blank, the same bytes are an ordinary invalid literal at column 2.
    const std::vector<ReadErrorCase> cases = {
        {mark + R"({"jsonrpc":"2.0","id":1,"method":"ping","target":"#zqhub"})", 1, 1, "invalid byte order mark"},
        {mark + R"({"a":1.5,"b":"\u00e9"})", 1, 1, "invalid byte order mark"},
        {mark + "1", 1, 1, "invalid byte order mark"},
        {mark, 1, 1, "invalid byte order mark"},
        {mark + mark + "{}", 1, 1, "invalid byte order mark"},
        {" " + mark + "{}", 1, 2, "invalid literal"},
    };
    expectRefused(cases);
    // Inside a string the same bytes are an ordinary character.
    EXPECT_EQ(zqJson::read("[\"" + mark + "\"]").getArray().at(0).getStr(), mark);
}

TEST(JsonRead, NestingBeyond512Refused_MadeSafe)
{
    // 512 levels are the deepest accepted, for arrays and for objects alike.
    EXPECT_NO_THROW(zqJson::read(nested(512)));
    EXPECT_NO_THROW(zqJson::read(nestedObjects(512)));
    // The million-bracket text is refused at column 513, long before its end, so depth is checked
    // as each level opens. Brackets inside the string do not count: the 8-byte prefix holds depth
    // 1, nested(600) starts at column 9 at depth 2, and depth 513 is reached at column 520.
    const std::vector<ReadErrorCase> cases = {
        {nested(513), 1, 513, "nesting too deep"},
        {nestedObjects(513), 1, 512 * 5 + 1, "nesting too deep"},
        {std::string(1000000, '['), 1, 513, "nesting too deep"},
        {"[\"[[[[\"," + nested(600), 1, 520, "nesting too deep"},
    };
    expectRefused(cases);
}

TEST(JsonRead, NumbersBeyondTheirRangeRefused)
{
    // INT64_MIN and UINT64_MAX are the outermost integers that still read.
    EXPECT_EQ(zqJson::read("-9223372036854775808").getInt64(), INT64_MIN);
    EXPECT_EQ(zqJson::read("18446744073709551615").getUInt64(), UINT64_MAX);
    // An integer out of range is reported at its first byte (columns 1, 4 and 7); a real out of
    // range is reported at its last digit, column 5 in "1e400" and column 7 in "[-1e400]".
    const std::vector<ReadErrorCase> cases = {
        {"18446744073709551616", 1, 1, "number out of range"},
        {"[1,-9223372036854775809]", 1, 4, "number out of range"},
        {"{\"id\":123456789012345678901234567890}", 1, 7, "number out of range"},
        {"1e400", 1, 5, "number out of range"},
        {"[-1e400]", 1, 7, "number out of range"},
    };
    expectRefused(cases);
}

TEST(JsonRead, ReasonNeverCarriesInputBytes)
{
    // The marker pairs an invalid UTF-8 sequence with the plain bytes zz, so the test can see
    // whether any input bytes reach what().
    const std::string marker = "q\xC3\x28zz";
    // The marker sits inside an array, inside a string, inside a key and at the top level.
    for (const std::string& text : {"[" + marker + "]", "\"" + marker + "\x01\"", "{\"" + marker + "\" 1}", marker}) {
        try {
            zqJson::read(text);
            ADD_FAILURE() << "accepted";
        } catch (const zqJson::ParseError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.find("zz"), std::string::npos) << what;
            // Every byte of what() must be printable ASCII, 0x20 to 0x7E.
            for (unsigned char byte : what)
                EXPECT_TRUE(byte >= 0x20 && byte <= 0x7E) << what;
        }
    }
}

TEST(JsonRead, ParseErrorIsCatchableApartFromOtherFailures)
{
    bool caughtAsParseError = false;
    // ParseError is listed before std::exception, so the flag is set only when read throws that
    // type or one derived from it.
    try {
        zqJson::read("{");
    } catch (const zqJson::ParseError&) {
        caughtAsParseError = true;
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(caughtAsParseError);
}

} // namespace
