/*
 * Implements LogCapture through a Recorder appender that the capture and the root appender share
 * via shared_ptr, so the recorder outlives the capture. Destruction only mutes it, and each query
 * copies the recorded lines under its mutex.
 */
#include "support/LogCapture.h"

#include "logging/Appender.h"
#include "logging/CompositeAppender.h"

#include <mutex>

namespace zqtest {

class LogCapture::Recorder : public logging::Appender {
public:
    void setLevel(int) override {}
    // Logging can come from any thread, so each append takes the recorder's mutex.
    void append(int level, const std::string& line) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mRecording)
            mLines.emplace_back(level, line);
    }

    mutable std::mutex mMutex;
    bool mRecording = true;
    std::vector<std::pair<int, std::string>> mLines;
};

LogCapture::LogCapture() : mRecorder(std::make_shared<Recorder>())
{
    logging::addAppender(mRecorder);
}

// Muting instead of detaching: from here on, lines are dropped while the recorder stays registered
// with the root.
LogCapture::~LogCapture()
{
    std::lock_guard<std::mutex> lock(mRecorder->mMutex);
    mRecorder->mRecording = false;
}

std::vector<std::pair<int, std::string>> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mRecorder->mMutex);
    return mRecorder->mLines;
}

std::vector<std::string> LogCapture::messages() const
{
    std::vector<std::string> result;
    for (const auto& line : lines())
        result.push_back(messageOf(line.second));
    return result;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

int LogCapture::count(const std::string& text) const
{
    int n = 0;
    for (const auto& line : lines()) {
        if (line.second.find(text) != std::string::npos)
            ++n;
    }
    return n;
}

// For example, when "] " is found at position p, the level starts at p+2 and is 5 characters wide,
// or 7 for "UNKNOWN". The message therefore starts at p+2+5+1+14+1 = p+23.
std::string messageOf(const std::string& line)
{
    // "MM.DD hh:mm:ss.mmm [n] LEVEL category(14) message"
    const std::size_t bracket = line.find("] ");
    if (bracket == std::string::npos)
        return std::string();
    const std::size_t level = bracket + 2;
    const std::size_t levelEnd = line.compare(level, 7, "UNKNOWN") == 0 ? level + 7 : level + 5;
    const std::size_t start = levelEnd + 1 + 14 + 1;
    // A line with no "] ", or one too short to reach the message, gives an empty string.
    return start <= line.size() ? line.substr(start) : std::string();
}

std::vector<std::string> messagesOf(const std::vector<std::string>& lines)
{
    std::vector<std::string> messages;
    for (const std::string& line : lines)
        messages.push_back(messageOf(line));
    return messages;
}

// This is a prefix match, not a substring search; an empty text matches the first message, if
// there is one.
int indexOf(const std::vector<std::string>& messages, const std::string& text)
{
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].compare(0, text.size(), text) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace zqtest
