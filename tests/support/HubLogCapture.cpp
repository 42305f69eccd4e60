/*
 * Collects every log line the hub emits, with its level, into a list shared by logging threads and
 * the test under one mutex. append notifies mChanged, so waitFor and waitForCount can block until
 * enough matching lines have arrived; all queries match by substring.
 */
#include "support/HubLogCapture.h"

#include "logging/CompositeAppender.h"

#include <memory>

namespace zqtest {

HubLogCapture& HubLogCapture::instance()
{
    // The root keeps its own reference, so the capture outlives every logger.
    static HubLogCapture* capture = [] {
        std::shared_ptr<HubLogCapture> made(new HubLogCapture());
        logging::addAppender(made);
        return made.get();
    }();
    return *capture;
}

void HubLogCapture::append(int level, const std::string& line)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.emplace_back(level, line);
    }
    // Notifying after the lock is released lets woken waiters take the mutex at once.
    mChanged.notify_all();
}

std::vector<std::string> HubLogCapture::lines()
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> texts;
    for (const auto& line : mLines)
        texts.push_back(line.second);
    return texts;
}

void HubLogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
}

std::size_t HubLogCapture::count(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::size_t found = 0;
    for (const auto& line : mLines) {
        if (line.second.find(text) != std::string::npos)
            ++found;
    }
    return found;
}

bool HubLogCapture::contains(int level, const std::string& text)
{
    return find(level, text) >= 0;
}

// Gives the index of the first line at exactly that level containing text, or -1; contains tests
// this for >= 0.
int HubLogCapture::find(int level, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (std::size_t i = 0; i < mLines.size(); ++i) {
        if (mLines[i].first == level && mLines[i].second.find(text) != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

bool HubLogCapture::waitFor(const std::string& text, std::chrono::milliseconds wait)
{
    return waitForCount(text, 1, wait);
}

bool HubLogCapture::waitForCount(const std::string& text, std::size_t count, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate rescans the whole list on each wake, so lines logged before the wait count
    // too: with one earlier match and count 2, one more matching line ends the wait; clear resets
    // this.
    return mChanged.wait_for(lock, wait, [&] {
        std::size_t found = 0;
        for (const auto& line : mLines) {
            if (line.second.find(text) != std::string::npos && ++found >= count)
                return true;
        }
        return false;
    });
}

std::string HubLogCapture::dump()
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::string all;
    // Each line ends with a newline, so a dump of two lines holds two.
    for (const auto& line : mLines)
        all += line.second + "\n";
    return all;
}

} // namespace zqtest
