#include "logging/Logger.h"

#include "logging/CompositeAppender.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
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

// What a thread keeps between its lines: its number as the line shows it,
// the time text of the current second, and the stream lines are built in.
struct ThreadLineState {
    std::string number;             // " [n] ", n in hexadecimal
    time_t second = -1;
    char time[64] = {};             // "MM.DD HH:MM:SS." of that second, room to spare for snprintf
    LineStream stream;
    bool streamBusy = false;
};

// Numbers are handed out on a thread's first line and never reused.
ThreadLineState& threadState()
{
    thread_local ThreadLineState state;
    if (state.number.empty()) {
        int number;
        {
            std::lock_guard<std::mutex> lock(gThreadNumberMutex);
            number = ++gThreadCounter;
        }
        char text[24];
        std::snprintf(text, sizeof text, " [%x] ", number);
        state.number = text;
    }
    return state;
}

// The time field up to its milliseconds, "MM.DD HH:MM:SS.", from the UTC
// calendar fields of one second: 15 characters.
const std::size_t kSecondTextLength = 15;
void formatSecond(const tm& fields, char (&text)[64])
{
    std::snprintf(text, sizeof text, "%02d.%02d %02d:%02d:%02d.", fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                  fields.tm_min, fields.tm_sec);
}

void appendMillis(int millis, std::string& line)
{
    const char digits[3] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                            static_cast<char>('0' + millis % 10)};
    line.append(digits, 3);
}

// The time field of a line, rebuilt through the calendar only when the second
// changes: most lines of a busy hub share their second with the one before.
void appendLineTime(ThreadLineState& state, std::string& line)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != state.second) {
        tm fields;
        gmtime_r(&now.tv_sec, &fields);
        formatSecond(fields, state.time);
        state.second = now.tv_sec;
    }
    line.append(state.time, kSecondTextLength);
    appendMillis(static_cast<int>(now.tv_nsec / 1000000), line);
}

} // namespace

std::string formatLineTime(const boost::posix_time::ptime& now)
{
    char second[64];
    formatSecond(boost::posix_time::to_tm(now), second);
    std::string text(second, kSecondTextLength);
    const boost::posix_time::time_duration time = now.time_of_day();
    appendMillis(static_cast<int>(time.fractional_seconds() * 1000000 / time.ticks_per_second() / 1000), text);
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

bool Logger::beginRecord(int level, LineStream& stream, const std::string& context)
{
    ThreadLineState& state = threadState();
    std::string& line = stream.text;
    appendLineTime(state, line);
    line += state.number;
    line += levelText(level);
    line += ' ';
    line += mCategory;
    line += ' ';
    if (!context.empty()) {
        line += '[';
        line += context;
        line += "] ";
    }
    return true;
}

void Logger::commitRecord(int level, LineStream& stream)
{
    std::string& text = stream.text;
    if (text.size() > kMaxLineLength) {
        text.resize(kMaxLineLength);
        text.replace(kMaxLineLength - 3, 3, "...");
    }
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        text[at] = ' ';
    mAppender->append(level, text);
}

void LineStream::reset()
{
    text.clear();
    clear();
    flags(std::ios_base::dec | std::ios_base::skipws);
    width(0);
    precision(6);
    fill(' ');
}

// A line is cut at kMaxLineLength when it is committed, so one character more
// than that tells all the cut needs: a client's overlong name in a message
// costs neither its copy nor, kept by the thread's stream, its storage.
std::streambuf::int_type LineStream::overflow(std::streambuf::int_type c)
{
    using traits = std::streambuf::traits_type;
    if (!traits::eq_int_type(c, traits::eof()) && text.size() <= kMaxLineLength)
        text.push_back(traits::to_char_type(c));
    return traits::not_eof(c);
}

std::streamsize LineStream::xsputn(const char* s, std::streamsize n)
{
    const std::size_t room = kMaxLineLength + 1 - std::min(text.size(), kMaxLineLength + 1);
    text.append(s, std::min(static_cast<std::size_t>(n), room));
    return n;
}

LineRecord::LineRecord()
{
    ThreadLineState& state = threadState();
    mOwned = state.streamBusy;
    if (mOwned) {
        mStream = new LineStream;
    } else {
        state.streamBusy = true;
        mStream = &state.stream;
        mStream->reset();
    }
}

LineRecord::~LineRecord()
{
    if (mOwned) {
        delete mStream;
        return;
    }
    threadState().streamBusy = false;
}

} // namespace logging
