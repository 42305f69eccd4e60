#pragma once

#include "hub/zqJson.h"

namespace zqtest {

// True when the response carries "result" true; the other readers of a
// response are LineClient's memberOf, errorCodeOf and errorMessageOf.
bool isResultTrue(const zqJson::Value& response);

} // namespace zqtest
