#pragma once

#include "logging/Appender.h"

#include <sstream>
#include <string>

namespace boost { namespace posix_time { class ptime; } }

namespace logging {

// One per source file, a file-local static. A statement formats its whole
// line (time, thread number, level, category) and hands it to the appender;
// only leaf appenders filter by level.
class Logger {
public:
    explicit Logger(const std::string& category);
    Logger(const std::string& category, Appender* appender);

    bool beginRecord(int level, std::ostringstream& stream, const std::string& context);
    void commitRecord(int level, std::ostringstream& stream);

    const std::string& category() const { return mCategory; }

private:
    std::string mCategory;
    Appender* mAppender;
};

// The five-character text of a level, "UNKNOWN" for any other value.
const char* levelText(int level);

// The time field of a line: month, day and time of day to the millisecond,
// no year. Milliseconds are cut, not rounded.
std::string formatLineTime(const boost::posix_time::ptime& time);

} // namespace logging

// The one log statement of the system: ZQ_LOG(logger, level, a << b << c).
// ZQ_LOG_IN adds a context, such as a client's name, to the line.
#define ZQ_LOG_IN(logger, level, context, message)                            \
    do {                                                                      \
        std::ostringstream zqLogStream_;                                      \
        if ((logger).beginRecord((level), zqLogStream_, (context))) {         \
            zqLogStream_ << message;                                          \
            (logger).commitRecord((level), zqLogStream_);                     \
        }                                                                     \
    } while (0)

#define ZQ_LOG(logger, level, message) ZQ_LOG_IN(logger, level, std::string(), message)

#define ZQ_TRACE(logger, message) ZQ_LOG(logger, ::logging::LEVEL_TRACE, message)
#define ZQ_DEBUG(logger, message) ZQ_LOG(logger, ::logging::LEVEL_DEBUG, message)
#define ZQ_INFO(logger, message) ZQ_LOG(logger, ::logging::LEVEL_INFO, message)
#define ZQ_WARN(logger, message) ZQ_LOG(logger, ::logging::LEVEL_WARN, message)
#define ZQ_ERROR(logger, message) ZQ_LOG(logger, ::logging::LEVEL_ERROR, message)
