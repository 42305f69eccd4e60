#pragma once

#include "hub/zqJson.h"

#include <chrono>

namespace zqtest {

// How long a test waits for what a timer, a dropped connection or a child
// process sets off: a loaded machine may be slow, and a wait that ends early
// is a false failure. Only a failing test waits this long.
constexpr std::chrono::milliseconds kEventWait{20000};

// True when the response carries "result" true; the other readers of a
// response are LineClient's memberOf, errorCodeOf and errorMessageOf.
bool isResultTrue(const zqJson::Value& response);

} // namespace zqtest
