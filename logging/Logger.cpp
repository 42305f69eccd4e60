#include "logging/Logger.h"

#include "logging/CompositeAppender.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <memory>
#include <mutex>

namespace logging {

namespace {

const std::size_t kCategoryWidth = 14;
const std::size_t kMaxLineLength = 2048;

std::string fitCategory(const std::string& category)
{
    std::string fitted = category.substr(0, kCategoryWidth);
    fitted.resize(kCategoryWidth, ' ');
    return fitted;
}

std::mutex gThreadNumberMutex;
int gThreadCounter = 0;

// Numbers are handed out on a thread's first line and never reused.
int threadNumber()
{
    thread_local std::unique_ptr<int> slot;
    if (!slot) {
        std::lock_guard<std::mutex> lock(gThreadNumberMutex);
        slot.reset(new int(++gThreadCounter));
    }
    return *slot;
}

} // namespace

std::string formatLineTime(const boost::posix_time::ptime& now)
{
    const boost::gregorian::date day = now.date();
    const boost::posix_time::time_duration time = now.time_of_day();
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%02d %02d:%02d:%02d.%03d",
                  static_cast<int>(day.month()), static_cast<int>(day.day()),
                  static_cast<int>(time.hours()), static_cast<int>(time.minutes()),
                  static_cast<int>(time.seconds()),
                  static_cast<int>(time.fractional_seconds() * 1000000 / time.ticks_per_second() / 1000));
    return text;
}

const char* levelText(int level)
{
    switch (level) {
    case LEVEL_TRACE: return "TRACE";
    case LEVEL_DEBUG: return "DEBUG";
    case LEVEL_INFO: return "INFO ";
    case LEVEL_WARN: return "WARN ";
    case LEVEL_ERROR: return "ERROR";
    default: return "UNKNOWN";
    }
}

Logger::Logger(const std::string& category)
    : mCategory(fitCategory(category)), mAppender(getRootAppender())
{
}

Logger::Logger(const std::string& category, Appender* appender)
    : mCategory(fitCategory(category)), mAppender(appender)
{
}

bool Logger::beginRecord(int level, std::ostringstream& stream, const std::string& context)
{
    stream << formatLineTime(boost::posix_time::microsec_clock::universal_time())
           << " [" << std::hex << threadNumber() << std::dec << "] "
           << levelText(level) << " " << mCategory << " ";
    if (!context.empty())
        stream << "[" << context << "] ";
    return true;
}

void Logger::commitRecord(int level, std::ostringstream& stream)
{
    std::string text = stream.str();
    if (text.size() > kMaxLineLength) {
        text.resize(kMaxLineLength);
        text.replace(kMaxLineLength - 3, 3, "...");
    }
    for (char& c : text) {
        if (c == '\n')
            c = ' ';
    }
    mAppender->append(level, text);
}

} // namespace logging
