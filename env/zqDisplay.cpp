#include "env/zqDisplay.h"

#include "logging/Logger.h"

#include <cstdio>

static logging::Logger sLogger("zqHub.zqDispaly");

void zqDisplay::error(const std::string& text)
{
    ZQ_ERROR(sLogger, "zqDisplay::error: " << text);
    message(text);
}

void zqDisplay::message(const std::string& text)
{
    // Nothing to do about a standard error that cannot be written.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
