#pragma once

#include "hub/zqJson.h"

#include <string>

namespace zqtest {

// Readers of a response as a test sees it; a missing member reads as null.
zqJson::Value member(const zqJson::Value& message, const std::string& key);
bool isResultTrue(const zqJson::Value& response);
int errorCode(const zqJson::Value& response);
std::string errorMessage(const zqJson::Value& response);

} // namespace zqtest
