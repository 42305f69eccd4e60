#include "hub/zqJson.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Printable means 0x20 to 0x7E, so tab, newline and 0x7F all count as not printable.
bool isPrintableAscii(const std::string& text)
{
    for (unsigned char byte : text) {
        if (byte < 0x20 || byte > 0x7E)
            return false;
    }
    return true;
}

std::string utf8(unsigned code)
{
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

struct EscapeCase {
    std::string text;
    std::string escaped;
};

TEST(JsonEscape, EscapesEveryByteOutsidePrintableAscii)
{
    // Worked cases: "\xC4x" decodes as (0xC4&0x1F)<<6 | ('x'&0x3F) = 0x100|0x38 = U+0138. U+1F600
    // minus 0x10000 is 0xF600, which splits into 0xD800+0x3D and 0xDC00+0x200. "/" and "~" stay
    // unescaped.
    const std::vector<EscapeCase> cases = {
        {"plain text ~!", "plain text ~!"},
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"/", "/"},
        {"\t", "\\t"},
        {"\r", "\\r"},
        {"\n", "\\n"},
        {"\b", "\\b"},
        {"\f", "\\f"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x01", "\\u0001"},
        {"\x1F", "\\u001F"},
        {"\x7F", "\\u007F"},
        {"\xC4\x85", "\\u0105"},
        {"\xC3\xA9", "\\u00E9"},
        {"\xE2\x82\xAC", "\\u20AC"},
        {"a\xC3\xA9z", "a\\u00E9z"},
        // Continuation bytes are not checked and overlong forms decode.
        {"\xC0\x80", "\\u0000"},
        {"\xC4x", "\\u0138"},
        {"\xEF\xBF\xBF", "\\uFFFF"},
        // Beyond U+FFFF as a surrogate pair.
        {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
        {"\xF0\x90\x80\x80", "\\uD800\\uDC00"},
        {"\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF"},
    };
    for (const EscapeCase& c : cases)
        EXPECT_EQ(escapeJsonString(c.text, false), c.escaped) << c.escaped;
}

TEST(JsonEscape, RawFlagCopiesAllButTheTwoCharacterEscapes)
{
    // With raw true, multibyte and control bytes such as 0x01 are copied as they are, while quote,
    // newline and backslash are still escaped.
    EXPECT_EQ(escapeJsonString("\xC4\x85\x01", true), "\xC4\x85\x01");
    EXPECT_EQ(escapeJsonString("\"\n\\", true), "\\\"\\n\\\\");
}

TEST(JsonEscape, CutSequenceFailsWithIncorrectString)
{
    // Lead bytes missing one or more following bytes, plus a lone 0x80, all fail the same way.
    const std::vector<std::string> cases = {
        "\xC4", "ab\xC4", "\x80", "\xDF", "\xE2", "ab\xE2\x82", "\xEF\xBF", "\xF0\x9F\x98", "\xF0",
    };
    for (const std::string& text : cases) {
        try {
            escapeJsonString(text, false);
            ADD_FAILURE() << "no failure for a text of " << text.size() << " bytes";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "incorrect string");
        }
    }
}

TEST(JsonEscape, WriterFailsWithIncorrectStringForCutValueOrKey)
{
    // One object has a cut value and the other a cut key, so both the key path and the value path
    // of the writer must reject it.
    zqJson::Object withCutValue{{"a", zqJson::Value("x\xE2\x82")}};
    zqJson::Object withCutKey{{"\xC4", zqJson::Value(1)}};
    for (const zqJson::Value& value : {zqJson::Value(withCutValue), zqJson::Value(withCutKey)}) {
        try {
            zqJson::write(value);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "incorrect string");
        }
    }
}

// Every pair of bytes and a large set of random byte strings: whatever the
// writer accepts comes out as printable ASCII.
TEST(JsonEscape, SweepEveryWrittenTextIsPrintableAscii)
{
    std::vector<std::string> texts;
    // All 256 single bytes and all 65536 two-byte strings, then 50000 random strings of 0 to 24
    // bytes from a fixed seed, so every run tests the same set.
    for (int first = 0; first < 256; ++first) {
        texts.push_back(std::string(1, static_cast<char>(first)));
        for (int second = 0; second < 256; ++second)
            texts.push_back(std::string{static_cast<char>(first), static_cast<char>(second)});
    }
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 24);
    for (int i = 0; i < 50000; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n)
            text += static_cast<char>(byte(random));
        texts.push_back(text);
    }
    int written = 0;
    for (const std::string& text : texts) {
        std::string out;
        try {
            // The same text is used as both key and value, so each input goes through both writer
            // paths at once.
            out = zqJson::write(zqJson::Value(zqJson::Object{{text, zqJson::Value(text)}}));
        } catch (const std::runtime_error& e) {
            // Only the "incorrect string" failure may be skipped; any other message fails the
            // test.
            ASSERT_STREQ(e.what(), "incorrect string");
            continue;
        }
        ++written;
        ASSERT_TRUE(isPrintableAscii(out)) << out;
    }
    // A lower bound, so the sweep cannot pass by rejecting almost every input.
    EXPECT_GT(written, 60000);
}

// Each character of U+0000 to U+10FFFF, written and read back, is itself.
TEST(JsonEscape, EveryCharacterRoundTripsThroughWriterAndReader)
{
    std::string batch;
    // The range 0xD800 to 0xDFFF is skipped because those are surrogates, not characters. Text is
    // written in batches of about 4000 bytes, and the last partial batch is flushed when the code
    // reaches 0x10FFFF.
    for (unsigned code = 0; code <= 0x10FFFF; ++code) {
        if (code >= 0xD800 && code <= 0xDFFF)
            continue;
        batch += utf8(code);
        if (batch.size() < 4000 && code != 0x10FFFF)
            continue;
        std::string text = zqJson::write(zqJson::Value(batch));
        ASSERT_TRUE(isPrintableAscii(text)) << "up to U+" << std::hex << code;
        ASSERT_EQ(zqJson::read(text).getStr(), batch) << "up to U+" << std::hex << code;
        batch.clear();
    }
}

} // namespace
