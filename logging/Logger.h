#pragma once

#include "logging/Appender.h"

#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace boost { namespace posix_time { class ptime; } }

namespace logging {

// The text of one line while it is built: an ostream that appends to a
// string. One lives per thread and is used again for every line, so a line
// costs neither a stream nor a locale of its own.
class LineStream : private std::streambuf, public std::ostream {
public:
    LineStream() : std::ostream(static_cast<std::streambuf*>(this)) {}

    // Back to an empty text and a fresh stream's formatting.
    void reset();

    std::string text;

private:
    std::streambuf::int_type overflow(std::streambuf::int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
};

// One per source file, a file-local static. A statement formats its whole
// line (time, thread number, level, category) and hands it to the appender;
// only leaf appenders filter by level.
class Logger {
public:
    explicit Logger(const std::string& category);
    Logger(const std::string& category, Appender* appender);

    bool beginRecord(int level, LineStream& stream, const std::string& context);
    void commitRecord(int level, LineStream& stream);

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

// Lends the calling thread's line stream to one log statement; a statement
// made while another is being built on the same thread (a value whose output
// logs) gets a stream of its own.
class LineRecord {
public:
    LineRecord();
    ~LineRecord();
    LineRecord(const LineRecord&) = delete;
    LineRecord& operator=(const LineRecord&) = delete;

    LineStream& stream() { return *mStream; }

private:
    LineStream* mStream;
    bool mOwned;
};

} // namespace logging

// The one log statement of the system: ZQ_LOG(logger, level, a << b << c).
// ZQ_LOG_IN adds a context, such as a client's name, to the line.
#define ZQ_LOG_IN(logger, level, context, message)                            \
    do {                                                                      \
        ::logging::LineRecord zqLogRecord_;                                   \
        ::logging::LineStream& zqLogStream_ = zqLogRecord_.stream();          \
        if ((logger).beginRecord((level), zqLogStream_, (context))) {         \
            static_cast<std::ostream&>(zqLogStream_) << message;              \
            (logger).commitRecord((level), zqLogStream_);                     \
        }                                                                     \
    } while (0)

#define ZQ_LOG(logger, level, message) ZQ_LOG_IN(logger, level, std::string(), message)

#define ZQ_TRACE(logger, message) ZQ_LOG(logger, ::logging::LEVEL_TRACE, message)
#define ZQ_DEBUG(logger, message) ZQ_LOG(logger, ::logging::LEVEL_DEBUG, message)
#define ZQ_INFO(logger, message) ZQ_LOG(logger, ::logging::LEVEL_INFO, message)
#define ZQ_WARN(logger, message) ZQ_LOG(logger, ::logging::LEVEL_WARN, message)
#define ZQ_ERROR(logger, message) ZQ_LOG(logger, ::logging::LEVEL_ERROR, message)
