#pragma once

// Reading members of requests and their params. Every missing or wrongly
// typed member becomes a zqHubPropertyException (-32600) whose text names the
// member, so a bad request is answered with an error a client can act on.

#include "hub/zqJson.h"

#include <string>

// The member of that key. A value that is not an object, or has no such
// member: '"key" property not found'.
const zqJson::Value& findProperty(const zqJson::Value& value, const std::string& key);
const zqJson::Value& findProperty(const zqJson::Object& object, const std::string& key);
// The member would not outlive a temporary holder: keep the holder first.
const zqJson::Value& findProperty(zqJson::Value&& value, const std::string& key) = delete;
const zqJson::Value& findProperty(zqJson::Object&& object, const std::string& key) = delete;

// Copy a member into out. Missing: '"key" property not found' (tested before
// the type); of another type: '"key" property wrong type'. out is left
// unchanged on failure.
void getProperty(zqJson::Value& out, const zqJson::Object& object, const std::string& key);
// An integer that does not fit a signed 32-bit int is of the wrong type; it is
// never cut to its low bits.
void getProperty(int& out, const zqJson::Object& object, const std::string& key);
void getProperty(std::string& out, const zqJson::Object& object, const std::string& key);
void getProperty(bool& out, const zqJson::Object& object, const std::string& key);
void getProperty(zqJson::Object& out, const zqJson::Object& object, const std::string& key);

// Checks that raise zqHubPropertyException with the caller's complete text.
void requireString(const zqJson::Value& value, const std::string& text);
void requireObject(const zqJson::Value& value, const std::string& text);
void requireInt(const zqJson::Value& value, const std::string& text);  // signed or unsigned
void requireBool(const zqJson::Value& value, const std::string& text);
void requireCondition(bool condition, const std::string& text);

bool isObject(const zqJson::Value& value);

// An integer that a signed 32-bit int holds exactly.
bool isInt32(const zqJson::Value& value);
