#pragma once

#include <string>

namespace logging {

enum Level { LEVEL_TRACE = 0, LEVEL_DEBUG = 1, LEVEL_INFO = 2, LEVEL_WARN = 3, LEVEL_ERROR = 4 };

// The sink of finished log lines. Leaf appenders keep a line when its level
// reaches their threshold; appenders with children pass setLevel on.
class Appender {
public:
    virtual void setLevel(int level) = 0;
    virtual void append(int level, const std::string& line) = 0;
    virtual ~Appender() = default;
};

} // namespace logging
