#pragma once

// The hub's JSON value, reader and writer. The value is the hub's own
// (objects are ordered maps, so members are written in byte order of their
// keys); the reader is built on nlohmann::json, whose API stays inside
// zqJson.cpp. Typed access fails like a dynamically typed value should: with
// std::runtime_error "value type is A not B" (type numbers below).

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace zqJson {

class Value;

// Byte order of the keys, as std::less<std::string> has it. Member names
// mostly differ in their first byte, which settles a comparison without a
// call to memcmp.
struct KeyOrder {
    bool operator()(const std::string& a, const std::string& b) const noexcept
    {
        if (!a.empty() && !b.empty() && a[0] != b[0])
            return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
        return a < b;
    }
};

using Object = std::map<std::string, Value, KeyOrder>;
using Array = std::vector<Value>;

enum Type { obj_type = 0, array_type = 1, str_type = 2, bool_type = 3, int_type = 4, real_type = 5, null_type = 6 };

class Value {
public:
    Value();  // null
    Value(std::nullptr_t);  // null
    Value(const char* text);
    Value(const std::string& text);
    Value(std::string&& text);
    Value(bool flag);
    Value(int number);
    Value(std::int64_t number);
    Value(std::uint64_t number);
    // Any other integer type (long long, unsigned, size_t, ...).
    template <typename T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value, int>::type = 0>
    Value(T number) : Value(fromIntegral(number)) {}
    Value(double number);
    Value(const Object& object);
    Value(Object&& object);
    Value(const Array& array);
    Value(Array&& array);

    Type type() const;
    bool isNull() const { return type() == null_type; }
    // Integers above the signed 64-bit range are kept as unsigned; both are int_type.
    bool isUInt64() const;

    const std::string& getStr() const;
    bool getBool() const;
    // A 32-bit read of an integer that does not fit a signed 32-bit int fails
    // with the type error rather than being cut to its low bits.
    int getInt() const;
    std::int64_t getInt64() const;
    std::uint64_t getUInt64() const;
    double getReal() const;  // integers convert
    const Object& getObj() const;
    Object& getObj();
    const Array& getArray() const;
    Array& getArray();

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

private:
    template <typename T>
    static Value fromIntegral(T number)
    {
        if (std::is_signed<T>::value)
            return Value(static_cast<std::int64_t>(number));
        return Value(static_cast<std::uint64_t>(number));
    }
    template <typename T> const T& as(Type expected) const;
    template <typename T> T& as(Type expected);

    // Alternatives 0 to 6 follow Type; the last holds only integers above
    // the signed 64-bit range, so every integer has one representation.
    std::variant<Object, Array, std::string, bool, std::int64_t, double, std::nullptr_t, std::uint64_t> mData;
};

// The member of that key, or a null value when the object has none: a missing
// member read through the typed accessors fails as null (type 6).
const Value& findValue(const Object& object, const std::string& key);

// Raised by read for every text that is not one well-formed JSON value.
// reason is fixed ASCII text of our own, never bytes of the input.
class ParseError : public std::exception {
public:
    ParseError(int line, int column, const std::string& reason);
    const char* what() const noexcept override { return mWhat.c_str(); }
    int line() const { return mLine; }
    int column() const { return mColumn; }
    const std::string& reason() const { return mReason; }

private:
    int mLine;
    int mColumn;
    std::string mReason;
    std::string mWhat;
};

// Parses one JSON text. Refuses input that is not well-formed UTF-8, raw
// control characters inside strings and nesting deeper than 512 levels.
Value read(const std::string& text);

// Compact text, members in byte order, strings through escapeJsonString.
// The whole text is built before it is returned; raises std::runtime_error
// ("incorrect string", or for NaN and infinity) and returns nothing on failure.
std::string write(const Value& value);

// The same text spread over lines for reading: one member or element per
// line, indented by four blanks a level, " : " after each key; failures as
// write. Meant for debug dumps, never for the wire.
std::string writePretty(const Value& value);

} // namespace zqJson

// The hub's escaping rule for every string and key the writer emits.
std::string escapeJsonString(const std::string& text, bool raw);
// The same appended to out; on failure out holds part of the text.
void appendEscapedJsonString(const std::string& text, bool raw, std::string& out);
