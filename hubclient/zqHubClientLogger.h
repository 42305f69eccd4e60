#pragma once

#include <string>

// The client library's log line on the standard error stream:
//   "[" category " debug" | " info " | " error" "] obj: " address ": " text "\n"
// with the category cut or padded to 20 characters. The library is used
// outside the hub (a second instance of the program), so it has no level
// filter and does not go through the hub's logging.
class zqHubClientLogger {
public:
    enum Level { kDebug, kInfo, kError };

    explicit zqHubClientLogger(const std::string& name);

    void log(Level level, const void* object, const std::string& text) const;
    void debug(const void* object, const std::string& text) const { log(kDebug, object, text); }
    void info(const void* object, const std::string& text) const { log(kInfo, object, text); }
    void error(const void* object, const std::string& text) const { log(kError, object, text); }

    const std::string& category() const { return mCategory; }

private:
    std::string mCategory;
};
