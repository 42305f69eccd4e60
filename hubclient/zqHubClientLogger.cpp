#include "hubclient/zqHubClientLogger.h"

#include <iostream>
#include <sstream>

namespace {

const std::string::size_type kCategoryWidth = 20;

const char* levelWord(zqHubClientLogger::Level level)
{
    switch (level) {
    case zqHubClientLogger::kDebug: return " debug";
    case zqHubClientLogger::kInfo: return " info ";
    case zqHubClientLogger::kError: return " error";
    }
    return " error";
}

} // namespace

zqHubClientLogger::zqHubClientLogger(const std::string& name) : mCategory(name.substr(0, kCategoryWidth))
{
    mCategory.resize(kCategoryWidth, ' ');
}

// The line is put together first and written in one piece, so lines that
// threads write at the same time do not mix inside a line.
void zqHubClientLogger::log(Level level, const void* object, const std::string& text) const
{
    std::ostringstream line;
    line << '[' << mCategory << levelWord(level) << "] obj: " << object << ": " << text << '\n';
    const std::string written = line.str();
    std::cerr.write(written.data(), static_cast<std::streamsize>(written.size()));
    std::cerr.flush();
}
