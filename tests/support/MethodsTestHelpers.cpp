#include "support/MethodsTestHelpers.h"

namespace zqtest {

zqJson::Value member(const zqJson::Value& message, const std::string& key)
{
    if (message.type() != zqJson::obj_type)
        return zqJson::Value();
    const auto found = message.getObj().find(key);
    return found == message.getObj().end() ? zqJson::Value() : found->second;
}

bool isResultTrue(const zqJson::Value& response)
{
    return member(response, "result") == zqJson::Value(true);
}

int errorCode(const zqJson::Value& response)
{
    const zqJson::Value code = member(member(response, "error"), "code");
    return code.type() == zqJson::int_type ? code.getInt() : 0;
}

std::string errorMessage(const zqJson::Value& response)
{
    const zqJson::Value text = member(member(response, "error"), "message");
    return text.type() == zqJson::str_type ? text.getStr() : std::string();
}

} // namespace zqtest
