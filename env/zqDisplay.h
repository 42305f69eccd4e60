#pragma once

#include <string>

// How the hub tells the user about an error: it has no window, so the text
// goes to the log and to standard error.
class zqDisplay {
public:
    static void error(const std::string& text);
    static void message(const std::string& text);
};
