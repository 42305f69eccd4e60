#pragma once

#include "logging/Appender.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace logging {

// The process-wide root: forwards every line, under one lock, to its children
// in the order they were added and counts the lines per level. The lock is
// not recursive, so nothing reached from a child's append may log.
class CompositeAppender : public Appender {
public:
    void setLevel(int level) override;
    void append(int level, const std::string& line) override;

    void addAppender(const std::shared_ptr<Appender>& appender);
    std::uint64_t getMessageCount(int level);
    std::mutex& lock() { return mMutex; }

private:
    std::mutex mMutex;
    std::vector<std::shared_ptr<Appender>> mChildren;
    std::uint64_t mMessageCount[5] = {0, 0, 0, 0, 0};
};

Appender* getRootAppender();
// The lock every line is written under. The crash handler's thread only ever
// tries it for a bounded time: the crashed thread may be the one holding it.
std::mutex& getRootLock();
void addAppender(const std::shared_ptr<Appender>& appender);
void setLevel(int level);
std::uint64_t getMessageCount(int level);

} // namespace logging
