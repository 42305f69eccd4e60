/*
 * Each function in this file checks a member of a request or a value and turns any failure into a
 * zqHubPropertyException whose text names that member. Both findProperty overloads and every
 * getProperty go through member, so a missing key is reported before any type test. The require
 * functions all end in requireCondition, and getProperty for int relies on isInt32.
 */
#include "hub/zqJsonProperty.h"

#include "hub/zqHubException.h"

#include <limits>

namespace {

std::string quoted(const std::string& key)
{
    return "\"" + key + "\"";
}

zqHubPropertyException notFound(const std::string& key)
{
    return zqHubPropertyException(quoted(key) + " property not found");
}

zqHubPropertyException wrongType(const std::string& key)
{
    return zqHubPropertyException(quoted(key) + " property wrong type");
}

// Throws the not-found error when the key is absent; the returned reference is valid only while
// object lives.
const zqJson::Value& member(const zqJson::Object& object, const std::string& key)
{
    zqJson::Object::const_iterator found = object.find(key);
    if (found == object.end())
        throw notFound(key);
    return found->second;
}

} // namespace

const zqJson::Value& findProperty(const zqJson::Value& value, const std::string& key)
{
    // A holder that is not an object gets the same not-found text as a missing member.
    if (value.type() != zqJson::obj_type)
        throw notFound(key);
    return member(value.getObj(), key);
}

const zqJson::Value& findProperty(const zqJson::Object& object, const std::string& key)
{
    return member(object, key);
}

void getProperty(zqJson::Value& out, const zqJson::Object& object, const std::string& key)
{
    const zqJson::Value& value = member(object, key);
    // Copied aside first: out may be the value that holds the member.
    zqJson::Value copy;
    // Any std::exception raised while copying is reported as this key's wrong-type error.
    try {
        copy = value;
    } catch (const std::exception&) {
        throw wrongType(key);
    }
    // out is assigned only after the copy succeeded, so a failure leaves it unchanged.
    out = std::move(copy);
}

void getProperty(int& out, const zqJson::Object& object, const std::string& key)
{
    const zqJson::Value& value = member(object, key);
    // Testing isInt32 first keeps getInt from raising its own type error, for example for
    // 3000000000.
    if (!isInt32(value))
        throw wrongType(key);
    out = value.getInt();
}

void getProperty(std::string& out, const zqJson::Object& object, const std::string& key)
{
    const zqJson::Value& value = member(object, key);
    if (value.type() != zqJson::str_type)
        throw wrongType(key);
    out = value.getStr();
}

void getProperty(bool& out, const zqJson::Object& object, const std::string& key)
{
    const zqJson::Value& value = member(object, key);
    if (value.type() != zqJson::bool_type)
        throw wrongType(key);
    out = value.getBool();
}

void getProperty(zqJson::Object& out, const zqJson::Object& object, const std::string& key)
{
    const zqJson::Value& value = member(object, key);
    if (value.type() != zqJson::obj_type)
        throw wrongType(key);
    // The copy is made before out is touched, so a throwing copy leaves out as it was.
    zqJson::Object copy = value.getObj();
    out = std::move(copy);
}

void requireString(const zqJson::Value& value, const std::string& text)
{
    requireCondition(value.type() == zqJson::str_type, text);
}

void requireObject(const zqJson::Value& value, const std::string& text)
{
    requireCondition(value.type() == zqJson::obj_type, text);
}

void requireInt(const zqJson::Value& value, const std::string& text)
{
    // int_type covers both signed and unsigned integers, so values above the signed 64-bit range
    // also pass.
    requireCondition(value.type() == zqJson::int_type, text);
}

void requireBool(const zqJson::Value& value, const std::string& text)
{
    requireCondition(value.type() == zqJson::bool_type, text);
}

void requireCondition(bool condition, const std::string& text)
{
    if (!condition)
        throw zqHubPropertyException(text);
}

bool isObject(const zqJson::Value& value)
{
    return value.type() == zqJson::obj_type;
}

bool isInt32(const zqJson::Value& value)
{
    // Values kept as unsigned lie above the signed 64-bit range, so none of them fits in an int.
    if (value.type() != zqJson::int_type || value.isUInt64())
        return false;
    std::int64_t number = value.getInt64();
    // For example, -2147483648 passes and 2147483648 fails.
    return number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max();
}
