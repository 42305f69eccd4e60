#include "hub/zqJson.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <locale>
#include <sstream>

namespace zqJson {

namespace {

const int kMaxDepth = 512;

const char* const kReasonTooDeep = "nesting too deep";
const char* const kReasonNumberRange = "number out of range";
const char* const kReasonByteOrderMark = "invalid byte order mark";
const char kByteOrderMark[] = "\xEF\xBB\xBF";

std::runtime_error typeError(Type actual, Type expected)
{
    std::ostringstream text;
    text << "value type is " << actual << " not " << expected;
    return std::runtime_error(text.str());
}

} // namespace

// --- Value -----------------------------------------------------------------

Value::Value() : mData(nullptr) {}
Value::Value(std::nullptr_t) : mData(nullptr) {}
Value::Value(const char* text) : mData(std::string(text)) {}
Value::Value(const std::string& text) : mData(text) {}
Value::Value(std::string&& text) : mData(std::move(text)) {}
Value::Value(bool flag) : mData(flag) {}
Value::Value(int number) : mData(static_cast<std::int64_t>(number)) {}
Value::Value(std::int64_t number) : mData(number) {}
Value::Value(double number) : mData(number) {}
Value::Value(const Object& object) : mData(object) {}
Value::Value(Object&& object) : mData(std::move(object)) {}
Value::Value(const Array& array) : mData(array) {}
Value::Value(Array&& array) : mData(std::move(array)) {}

Value::Value(std::uint64_t number) : mData(nullptr)
{
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        mData = static_cast<std::int64_t>(number);
    else
        mData = number;
}

Type Value::type() const
{
    if (std::holds_alternative<std::uint64_t>(mData))
        return int_type;
    return static_cast<Type>(mData.index());
}

bool Value::isUInt64() const
{
    return std::holds_alternative<std::uint64_t>(mData);
}

template <typename T>
const T& Value::as(Type expected) const
{
    const T* held = std::get_if<T>(&mData);
    if (!held)
        throw typeError(type(), expected);
    return *held;
}

template <typename T>
T& Value::as(Type expected)
{
    T* held = std::get_if<T>(&mData);
    if (!held)
        throw typeError(type(), expected);
    return *held;
}

const std::string& Value::getStr() const { return as<std::string>(str_type); }
bool Value::getBool() const { return as<bool>(bool_type); }
const Object& Value::getObj() const { return as<Object>(obj_type); }
Object& Value::getObj() { return as<Object>(obj_type); }
const Array& Value::getArray() const { return as<Array>(array_type); }
Array& Value::getArray() { return as<Array>(array_type); }

std::int64_t Value::getInt64() const
{
    // An unsigned value above the signed range cannot be read as signed.
    return as<std::int64_t>(int_type);
}

int Value::getInt() const
{
    std::int64_t number = getInt64();
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        throw typeError(int_type, int_type);
    return static_cast<int>(number);
}

std::uint64_t Value::getUInt64() const
{
    if (const std::uint64_t* big = std::get_if<std::uint64_t>(&mData))
        return *big;
    std::int64_t number = as<std::int64_t>(int_type);
    if (number < 0)
        throw typeError(int_type, int_type);
    return static_cast<std::uint64_t>(number);
}

double Value::getReal() const
{
    if (const std::int64_t* number = std::get_if<std::int64_t>(&mData))
        return static_cast<double>(*number);
    if (const std::uint64_t* big = std::get_if<std::uint64_t>(&mData))
        return static_cast<double>(*big);
    return as<double>(real_type);
}

bool Value::operator==(const Value& other) const
{
    return mData == other.mData;
}

const Value& findValue(const Object& object, const std::string& key)
{
    static const Value null;
    Object::const_iterator member = object.find(key);
    return member == object.end() ? null : member->second;
}

// --- ParseError ------------------------------------------------------------

ParseError::ParseError(int line, int column, const std::string& reason)
    : mLine(line), mColumn(column), mReason(reason)
{
    std::ostringstream text;
    text << "parse error in line:" << line << " column:" << column << " reason: " << reason;
    mWhat = text.str();
}

// --- read ------------------------------------------------------------------

namespace {

// An integer literal the lexer had to turn into a real because it fits
// neither 64-bit type.
bool isOverflowedInteger(const std::string& literal)
{
    return literal.find_first_of(".eE") == std::string::npos;
}

bool integerFits(const std::string& literal)
{
    errno = 0;
    if (!literal.empty() && literal[0] == '-')
        std::strtoll(literal.c_str(), nullptr, 10);
    else
        std::strtoull(literal.c_str(), nullptr, 10);
    return errno != ERANGE;
}

// The library's messages quote input bytes, so only their kind is kept.
std::string reasonOf(const nlohmann::detail::exception& error)
{
    const std::string text = error.what();
    struct Kind {
        const char* marker;
        const char* reason;
    };
    static const Kind kinds[] = {
        {"ill-formed UTF-8", "invalid UTF-8"},
        {"control character", "control character in string"},
        {"surrogate", "invalid escape in string"},
        {"must be followed by 4 hex digits", "invalid escape in string"},
        {"forbidden character after backslash", "invalid escape in string"},
        {"missing closing quote", "missing closing quote"},
        {"invalid number", "invalid number"},
        {"invalid literal", "invalid literal"},
        {"invalid BOM", kReasonByteOrderMark},
        {"unexpected end of input", "unexpected end of input"},
    };
    if (error.id == 406)
        return kReasonNumberRange;
    for (const Kind& kind : kinds) {
        if (text.find(kind.marker) != std::string::npos)
            return kind.reason;
    }
    return "syntax error";
}

ParseError errorAt(const std::string& text, std::size_t offset, const std::string& reason)
{
    if (offset > text.size())
        offset = text.size();
    int line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return ParseError(line, static_cast<int>(offset - lineStart) + 1, reason);
}

// Finds where the builder gave up (too deep, or an integer beyond 64 bits).
// Everything before that point parsed, so a plain scan of the tokens is
// enough to find it again.
ParseError locateRefusal(const std::string& text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth)
                return errorAt(text, i, kReasonTooDeep);
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = text.find_first_not_of("+-0123456789.eE", i);
            if (end == std::string::npos)
                end = text.size();
            std::string literal = text.substr(i, end - i);
            if (isOverflowedInteger(literal) && !integerFits(literal))
                return errorAt(text, i, kReasonNumberRange);
            i = end - 1;
        }
    }
    return errorAt(text, text.size(), "syntax error");
}

// Builds the value without recursion: a stack of the open containers, each
// pointing into its parent, which does not change while the child is open.
class Builder : public nlohmann::json_sax<nlohmann::json> {
public:
    Value mRoot;
    bool mRefused = false;
    bool mFailed = false;
    std::size_t mErrorOffset = 0;
    std::string mErrorReason;

    bool null() override { return add(Value()); }
    bool boolean(bool flag) override { return add(Value(flag)); }
    bool number_integer(number_integer_t number) override { return add(Value(static_cast<std::int64_t>(number))); }
    bool number_unsigned(number_unsigned_t number) override { return add(Value(static_cast<std::uint64_t>(number))); }

    bool number_float(number_float_t number, const string_t& literal) override
    {
        if (isOverflowedInteger(literal))
            return refuse();
        return add(Value(static_cast<double>(number)));
    }

    bool string(string_t& text) override { return add(Value(std::move(text))); }
    bool binary(binary_t&) override { return refuse(); }

    bool start_object(std::size_t) override { return open(Value(Object())); }
    bool key(string_t& name) override
    {
        mKeys.back() = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }

    bool start_array(std::size_t) override { return open(Value(Array())); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override
    {
        mFailed = true;
        // The position counts the characters read, the failing one included.
        mErrorOffset = position > 0 ? position - 1 : 0;
        mErrorReason = reasonOf(error);
        return false;
    }

private:
    std::vector<Value*> mOpen;
    std::vector<std::string> mKeys;

    bool refuse()
    {
        mRefused = true;
        return false;
    }

    Value* place(Value&& value)
    {
        if (mOpen.empty()) {
            mRoot = std::move(value);
            return &mRoot;
        }
        Value& parent = *mOpen.back();
        if (parent.type() == array_type) {
            Array& array = parent.getArray();
            array.push_back(std::move(value));
            return &array.back();
        }
        // A repeated key keeps the last value. The key is moved into the
        // member: it is read nowhere else.
        Value& member = parent.getObj().try_emplace(std::move(mKeys.back())).first->second;
        member = std::move(value);
        return &member;
    }

    bool add(Value&& value)
    {
        place(std::move(value));
        return true;
    }

    bool open(Value&& container)
    {
        if (static_cast<int>(mOpen.size()) >= kMaxDepth)
            return refuse();
        mOpen.push_back(place(std::move(container)));
        mKeys.emplace_back();
        return true;
    }

    bool close()
    {
        mOpen.pop_back();
        mKeys.pop_back();
        return true;
    }
};

// The texts the hub carries are nearly all plain: ASCII strings without
// escapes, integers, shallow nesting. Those are read here directly into the
// value, without the library's token buffers. Anything else (an escape, a
// byte outside printable ASCII, a real or long number, deep nesting, any
// fault) makes it give up, and the library reads the text from the start, so
// every error and every unusual value is decided in one place.
class PlainReader {
public:
    explicit PlainReader(const std::string& text)
        : mNext(text.data()), mEnd(text.data() + text.size())
    {
    }

    bool read(Value& out)
    {
        return value(out, 0) && (skipBlanks(), mNext == mEnd);
    }

private:
    static const int kMaxPlainDepth = 64;

    const char* mNext;
    const char* mEnd;

    void skipBlanks()
    {
        while (mNext != mEnd && (*mNext == ' ' || *mNext == '\n' || *mNext == '\r' || *mNext == '\t'))
            ++mNext;
    }

    // Skips blanks, then the byte c when it comes next.
    bool take(char c)
    {
        skipBlanks();
        if (mNext == mEnd || *mNext != c)
            return false;
        ++mNext;
        return true;
    }

    bool literal(const char* word, std::size_t length)
    {
        if (static_cast<std::size_t>(mEnd - mNext) < length || std::memcmp(mNext, word, length) != 0)
            return false;
        mNext += length;
        return true;
    }

    bool string(std::string& out)
    {
        const char* begin = ++mNext;  // past the opening quote
        while (mNext != mEnd) {
            const unsigned char byte = static_cast<unsigned char>(*mNext);
            if (byte == '"') {
                out.assign(begin, mNext);
                ++mNext;
                return true;
            }
            if (byte == '\\' || byte < 0x20 || byte >= 0x80)
                return false;
            ++mNext;
        }
        return false;
    }

    // -?(0|[1-9][0-9]*) of at most 18 digits, which int64 always holds.
    bool integer(Value& out)
    {
        const bool negative = *mNext == '-';
        if (negative)
            ++mNext;
        const char* digits = mNext;
        std::int64_t number = 0;
        while (mNext != mEnd && *mNext >= '0' && *mNext <= '9') {
            if (mNext - digits == 18)
                return false;
            number = number * 10 + (*mNext++ - '0');
        }
        const std::ptrdiff_t count = mNext - digits;
        if (count == 0 || (*digits == '0' && count > 1))
            return false;
        if (mNext != mEnd && (*mNext == '.' || *mNext == 'e' || *mNext == 'E'))
            return false;
        out = Value(negative ? -number : number);
        return true;
    }

    bool value(Value& out, int depth)
    {
        skipBlanks();
        if (mNext == mEnd)
            return false;
        switch (*mNext) {
        case '{': return object(out, depth + 1);
        case '[': return array(out, depth + 1);
        case '"': {
            std::string text;
            if (!string(text))
                return false;
            out = Value(std::move(text));
            return true;
        }
        case 't': out = Value(true); return literal("true", 4);
        case 'f': out = Value(false); return literal("false", 5);
        case 'n': out = Value(); return literal("null", 4);
        default: return integer(out);
        }
    }

    bool object(Value& out, int depth)
    {
        if (depth > kMaxPlainDepth)
            return false;
        ++mNext;
        out = Value(Object());
        Object& members = out.getObj();
        if (take('}'))
            return true;
        for (;;) {
            skipBlanks();
            std::string key;
            if (mNext == mEnd || *mNext != '"' || !string(key) || !take(':'))
                return false;
            // A repeated key keeps the last value, as the library's reading does.
            Value& member = members.try_emplace(std::move(key)).first->second;
            if (!value(member, depth))
                return false;
            if (take('}'))
                return true;
            if (!take(','))
                return false;
        }
    }

    bool array(Value& out, int depth)
    {
        if (depth > kMaxPlainDepth)
            return false;
        ++mNext;
        out = Value(Array());
        Array& elements = out.getArray();
        if (take(']'))
            return true;
        for (;;) {
            elements.emplace_back();
            if (!value(elements.back(), depth))
                return false;
            if (take(']'))
                return true;
            if (!take(','))
                return false;
        }
    }
};

} // namespace

Value read(const std::string& text)
{
    Value plain;
    if (PlainReader(text).read(plain))
        return plain;
    // The library skips a leading byte-order mark; JSON texts carry none.
    if (text.compare(0, sizeof kByteOrderMark - 1, kByteOrderMark) == 0)
        throw errorAt(text, 0, kReasonByteOrderMark);
    Builder builder;
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (const nlohmann::json::exception&) {
        // The library reports through the handler when it has one, but no
        // failure of it may travel as anything but a parse error.
        throw errorAt(text, 0, "syntax error");
    }
    if (parsed) {
        // The library's lexer takes a NUL byte for the end of the input, so
        // "{...}\0 junk" would pass as "{...}". A NUL inside a string is
        // already refused as a control character; one that is left here
        // stands outside the value, and so does everything after it.
        const std::size_t nul = text.find('\0');
        if (nul != std::string::npos)
            throw errorAt(text, nul, "syntax error");
        return std::move(builder.mRoot);
    }
    if (builder.mFailed)
        throw errorAt(text, builder.mErrorOffset, builder.mErrorReason);
    if (builder.mRefused)
        throw locateRefusal(text);
    throw errorAt(text, text.size(), "syntax error");
}

// --- write -----------------------------------------------------------------

namespace {

void writeReal(double number, std::string& out)
{
    if (!std::isfinite(number))
        throw std::runtime_error("value is not a finite number");
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::showpoint;
    text.precision(17);
    text << number;
    // With 17 digits before the point (1e16 up to 1e17) the stream leaves a
    // bare trailing point, which is no JSON number.
    std::string written = text.str();
    if (written.back() == '.')
        written += '0';
    out += written;
}

void writeString(const std::string& text, std::string& out)
{
    out += '"';
    appendEscapedJsonString(text, false, out);
    out += '"';
}

void writeValue(const Value& value, std::string& out)
{
    switch (value.type()) {
    case obj_type: {
        out += '{';
        bool first = true;
        for (const auto& member : value.getObj()) {
            if (!first)
                out += ',';
            first = false;
            writeString(member.first, out);
            out += ':';
            writeValue(member.second, out);
        }
        out += '}';
        return;
    }
    case array_type: {
        out += '[';
        bool first = true;
        for (const Value& element : value.getArray()) {
            if (!first)
                out += ',';
            first = false;
            writeValue(element, out);
        }
        out += ']';
        return;
    }
    case str_type:
        writeString(value.getStr(), out);
        return;
    case bool_type:
        out += value.getBool() ? "true" : "false";
        return;
    case int_type: {
        char digits[24];
        const std::to_chars_result end = value.isUInt64()
            ? std::to_chars(digits, digits + sizeof digits, value.getUInt64())
            : std::to_chars(digits, digits + sizeof digits, value.getInt64());
        out.append(digits, end.ptr);
        return;
    }
    case real_type:
        writeReal(value.getReal(), out);
        return;
    case null_type:
        out += "null";
        return;
    }
}

void writeIndent(int level, std::string& out)
{
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 4, ' ');
}

// Only containers differ from the compact form; a scalar, its escaping
// included, is written by the compact writer itself.
void writePrettyValue(const Value& value, int level, std::string& out)
{
    const Type type = value.type();
    if (type == obj_type && !value.getObj().empty()) {
        out += '{';
        bool first = true;
        for (const auto& member : value.getObj()) {
            if (!first)
                out += ',';
            first = false;
            writeIndent(level + 1, out);
            writeString(member.first, out);
            out += " : ";
            writePrettyValue(member.second, level + 1, out);
        }
        writeIndent(level, out);
        out += '}';
        return;
    }
    if (type == array_type && !value.getArray().empty()) {
        out += '[';
        bool first = true;
        for (const Value& element : value.getArray()) {
            if (!first)
                out += ',';
            first = false;
            writeIndent(level + 1, out);
            writePrettyValue(element, level + 1, out);
        }
        writeIndent(level, out);
        out += ']';
        return;
    }
    writeValue(value, out);
}

} // namespace

std::string write(const Value& value)
{
    // Most texts on the wire are short: one allocation covers them.
    std::string out;
    out.reserve(256);
    writeValue(value, out);
    return out;
}

std::string writePretty(const Value& value)
{
    std::string out;
    writePrettyValue(value, 0, out);
    return out;
}

} // namespace zqJson

namespace {

void appendUnicodeEscape(unsigned code, std::string& out)
{
    static const char digits[] = "0123456789ABCDEF";
    out += "\\u";
    out += digits[(code >> 12) & 0xF];
    out += digits[(code >> 8) & 0xF];
    out += digits[(code >> 4) & 0xF];
    out += digits[code & 0xF];
}

unsigned continuation(const std::string& text, std::size_t index)
{
    return static_cast<unsigned char>(text[index]) & 0x3F;
}

// The bytes that leave unchanged: printable ASCII but the quote and the
// backslash, and in raw mode everything but the named escapes.
bool isPlain(unsigned char byte, bool raw)
{
    if (byte == '"' || byte == '\\')
        return false;
    if (byte >= 0x20 && byte <= 0x7E)
        return true;
    return raw && byte != '\b' && byte != '\f' && byte != '\n' && byte != '\r' && byte != '\t';
}

} // namespace

// Every byte outside 0x20 to 0x7E leaves as an escape, so a written text is
// one line of printable ASCII, which the line framing of the connections
// relies on. Continuation bytes are not checked: their low six bits are used
// whatever they are. Runs of plain bytes are appended at once: most strings
// on the wire have nothing to escape.
void appendEscapedJsonString(const std::string& text, bool raw, std::string& out)
{
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        std::size_t plainEnd = i;
        while (plainEnd < size && isPlain(static_cast<unsigned char>(text[plainEnd]), raw))
            ++plainEnd;
        if (plainEnd > i) {
            out.append(text, i, plainEnd - i);
            i = plainEnd;
            if (i == size)
                return;
        }
        unsigned char byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (byte < 0x80) {
            appendUnicodeEscape(byte, out);
            continue;
        }
        if (byte <= 0xDF) {
            if (i + 1 >= size)
                throw std::runtime_error("incorrect string");
            appendUnicodeEscape(((byte & 0x1Fu) << 6) | continuation(text, i + 1), out);
            i += 1;
            continue;
        }
        if (byte >= 0xF0 && byte <= 0xF4) {
            // Beyond U+FFFF: a surrogate pair keeps the text printable ASCII.
            if (i + 3 >= size)
                throw std::runtime_error("incorrect string");
            unsigned code = ((byte & 0x07u) << 18) | (continuation(text, i + 1) << 12) |
                            (continuation(text, i + 2) << 6) | continuation(text, i + 3);
            i += 3;
            if (code <= 0xFFFF) {
                appendUnicodeEscape(code, out);
                continue;
            }
            code -= 0x10000;
            appendUnicodeEscape(0xD800 + ((code >> 10) & 0x3FF), out);
            appendUnicodeEscape(0xDC00 + (code & 0x3FF), out);
            continue;
        }
        if (i + 2 >= size)
            throw std::runtime_error("incorrect string");
        appendUnicodeEscape(((byte & 0x0Fu) << 12) | (continuation(text, i + 1) << 6) | continuation(text, i + 2), out);
        i += 2;
    }
}

std::string escapeJsonString(const std::string& text, bool raw)
{
    std::string out;
    out.reserve(text.size());
    appendEscapedJsonString(text, raw, out);
    return out;
}
