/*
 * Checks a response for a "result" equal to boolean true; an absent member compares unequal and
 * gives false.
 */
#include "support/MethodsTestHelpers.h"

#include "support/LineClient.h"

namespace zqtest {

bool isResultTrue(const zqJson::Value& response)
{
    return memberOf(response, "result") == zqJson::Value(true);
}

} // namespace zqtest
