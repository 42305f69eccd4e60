#pragma once

#include "logging/Appender.h"

#include <memory>
#include <vector>

// Passes each line on to its children in order; a child that fails with a
// std::exception does not keep the line from the others.
class MultiAppender : public logging::Appender {
public:
    void setLevel(int level) override;
    void append(int level, const std::string& line) override;

    std::vector<std::shared_ptr<logging::Appender>> mChildren;
};
