#include "logging/CompositeAppender.h"

namespace logging {

void CompositeAppender::setLevel(int level)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& child : mChildren)
        child->setLevel(level);
}

void CompositeAppender::append(int level, const std::string& line)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& child : mChildren)
        child->append(level, line);
    // Levels outside 0..4 are delivered but not counted: there is no slot for them.
    if (level >= LEVEL_TRACE && level <= LEVEL_ERROR)
        ++mMessageCount[level];
}

void CompositeAppender::addAppender(const std::shared_ptr<Appender>& appender)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mChildren.push_back(appender);
}

std::uint64_t CompositeAppender::getMessageCount(int level)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (level < LEVEL_TRACE || level > LEVEL_ERROR)
        return 0;
    return mMessageCount[level];
}

// A function-local static: loggers of other files may be built before this
// file's statics, and they only need the root's address.
static CompositeAppender& root()
{
    static CompositeAppender instance;
    return instance;
}

Appender* getRootAppender() { return &root(); }
std::mutex& getRootLock() { return root().lock(); }
void addAppender(const std::shared_ptr<Appender>& appender) { root().addAppender(appender); }
void setLevel(int level) { root().setLevel(level); }
std::uint64_t getMessageCount(int level) { return root().getMessageCount(level); }

} // namespace logging
