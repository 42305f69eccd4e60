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

void HubLogCapture::append(int, const std::string& line)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
    }
    mChanged.notify_all();
}

std::vector<std::string> HubLogCapture::lines()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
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
        if (line.find(text) != std::string::npos)
            ++found;
    }
    return found;
}

bool HubLogCapture::waitFor(const std::string& text, std::chrono::milliseconds wait)
{
    return waitForCount(text, 1, wait);
}

bool HubLogCapture::waitForCount(const std::string& text, std::size_t count, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, wait, [&] {
        std::size_t found = 0;
        for (const auto& line : mLines) {
            if (line.find(text) != std::string::npos && ++found >= count)
                return true;
        }
        return false;
    });
}

std::string HubLogCapture::dump()
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::string all;
    for (const auto& line : mLines)
        all += line + "\n";
    return all;
}

} // namespace zqtest
