#include "logging/MultiAppender.h"

#include <exception>

void MultiAppender::setLevel(int level)
{
    for (const auto& child : mChildren)
        child->setLevel(level);
}

void MultiAppender::append(int level, const std::string& line)
{
    for (const auto& child : mChildren) {
        try {
            child->append(level, line);
        } catch (const std::exception&) {
            // Logging from here would take the root's lock again.
        }
    }
}
