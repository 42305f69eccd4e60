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

private:
    std::mutex mMutex;
    std::vector<std::shared_ptr<Appender>> mChildren;
    std::uint64_t mMessageCount[5] = {0, 0, 0, 0, 0};
};

Appender* getRootAppender();
void addAppender(const std::shared_ptr<Appender>& appender);
void setLevel(int level);
std::uint64_t getMessageCount(int level);

} // namespace logging
