#pragma once

#include <string>

// The key of the access token, in the params of "clients.register" and in hub.ini.
const std::string kTokenKey = "token";

// Stands for a missing token in hub.ini: the text the hub.ini reader
// (zqXulProperties::getHubIni) hands back when the file has no token.
// Generated tokens are 8 characters long, so this can never equal a real one.
const std::string kTokenMissing = "zqx";
