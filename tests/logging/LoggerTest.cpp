#include "logging/CompositeAppender.h"
#include "logging/Logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <vector>

namespace {

class RecordingAppender : public logging::Appender {
public:
    void setLevel(int) override {}
    void append(int level, const std::string& line) override { lines.push_back({level, line}); }
    std::vector<std::pair<int, std::string>> lines;
};

TEST(Logger, LineHasTimeThreadLevelAndFourteenCharacterCategory)
{
    RecordingAppender appender;
    logging::Logger logger("zqHub.zqHubMain", &appender);
    ZQ_INFO(logger, "Hub terminating " << 42);
    ASSERT_EQ(appender.lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(appender.lines[0].second,
        std::regex(R"(\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d \[[0-9a-f]+\] INFO  zqHub\.zqHubMai Hub terminating 42)")))
        << appender.lines[0].second;
}

} // namespace
