/*
 * Checks the line logging::Logger builds, which is a time, a thread number in hex, the level text,
 * a category of 14 characters and then the message. It also covers cutting at 2048 characters with
 * "...", newlines turned into blanks, a context in brackets, and the root appender reached through
 * addAppender with its per-level counts. RecordingAppender captures each delivered level and line
 * in order. prefixLength measures the fixed part of a line so that tests can compare only the
 * message.
 */
#include "logging/CompositeAppender.h"
#include "logging/Logger.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Records each (level, line) pair in arrival order; setLevel has no effect.
class RecordingAppender : public logging::Appender {
public:
    void setLevel(int) override {}
    void append(int level, const std::string& line) override { lines.push_back({level, line}); }
    std::vector<std::pair<int, std::string>> lines;
};

// The length of "MM.DD hh:mm:ss.mmm [1] INFO  <14 characters> ".
std::size_t prefixLength(const std::string& line) { return line.find("] ") + 2 + 5 + 1 + 14 + 1; }

TEST(Logger, LineHasTimeThreadLevelAndFourteenCharacterCategory)
{
    RecordingAppender appender;
    // A logger given an appender writes to it directly; the category "zqHub.zqHubMain" is cut to
    // "zqHub.zqHubMai".
    logging::Logger logger("zqHub.zqHubMain", &appender);
    ZQ_INFO(logger, "Hub terminating " << 42);
    ASSERT_EQ(appender.lines.size(), 1u);
    // The two spaces after INFO come from the level text being padded to five characters.
    EXPECT_TRUE(std::regex_match(appender.lines[0].second,
        std::regex(R"(\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d \[[0-9a-f]+\] INFO  zqHub\.zqHubMai Hub terminating 42)")))
        << appender.lines[0].second;
}

TEST(Logger, CategoryIsCutOrPaddedToFourteenCharacters)
{
    // Shorter categories are padded with blanks and longer ones cut, so an empty category becomes
    // 14 blanks.
    const struct { const char* given; const char* stored; } cases[] = {
        {"zqHub.zqHubMain", "zqHub.zqHubMai"},
        {"zqHub.zqDirectories", "zqHub.zqDirect"},
        {"zqHub.zqLoggingManager", "zqHub.zqLoggin"},
        {"zqHub.zqHubMa", "zqHub.zqHubMa "},
        {"zqHub.tcpS", "zqHub.tcpS    "},
        {"", "              "},
    };
    for (const auto& c : cases) {
        logging::Logger logger(c.given);
        EXPECT_EQ(logger.category(), c.stored) << c.given;
    }
}

TEST(Logger, LevelTextsAndUnknownLevels)
{
    // Levels 0 to 4 have texts of five characters; any other level, such as 5 or -1, prints
    // UNKNOWN.
    const struct { int level; const char* text; } cases[] = {
        {0, "TRACE"}, {1, "DEBUG"}, {2, "INFO "}, {3, "WARN "}, {4, "ERROR"}, {5, "UNKNOWN"}, {-1, "UNKNOWN"},
    };
    for (const auto& c : cases) {
        RecordingAppender appender;
        logging::Logger logger("zqHub.test", &appender);
        ZQ_LOG(logger, c.level, "x");
        ASSERT_EQ(appender.lines.size(), 1u);
        EXPECT_NE(appender.lines[0].second.find(std::string("] ") + c.text + " zqHub.test     x"), std::string::npos)
            << appender.lines[0].second;
        EXPECT_EQ(appender.lines[0].first, c.level);
    }
}

TEST(Logger, LinesLongerThan2048CharactersAreCutWithEllipsis)
{
    RecordingAppender appender;
    logging::Logger logger("zqHub.test", &appender);
    // An empty message gives a line that is all prefix, which is used to size the later messages.
    ZQ_INFO(logger, "");
    const std::size_t prefix = prefixLength(appender.lines[0].second);

    // total is the length of the whole line. 2049 and 5000 are both cut to 2048, with the last
    // four characters being "m...", taken from offset 2044.
    const struct { std::size_t total; std::size_t delivered; bool cut; } cases[] = {
        {2047, 2047, false}, {2048, 2048, false}, {2049, 2048, true}, {5000, 2048, true},
    };
    for (const auto& c : cases) {
        appender.lines.clear();
        // The message is sized so that prefix plus message comes to exactly total.
        ZQ_INFO(logger, std::string(c.total - prefix, 'm'));
        const std::string& line = appender.lines.at(0).second;
        EXPECT_EQ(line.size(), c.delivered) << c.total;
        if (c.cut)
            EXPECT_EQ(line.substr(2044), "m...") << c.total;
        else
            EXPECT_EQ(line.back(), 'm') << c.total;
    }
}

TEST(Logger, AMessageOfManyPiecesIsCutLikeOneAndTheThreadsNextLineIsWhole)
{
    RecordingAppender appender;
    logging::Logger logger("zqHub.test", &appender);
    // The first 3000 'a' characters alone pass the limit, so the cut line ends in "a..." and the
    // later pieces never show.
    ZQ_INFO(logger, std::string(3000, 'a') << 'b' << std::string(1 << 20, 'c') << 42);
    const std::string& cut = appender.lines.at(0).second;
    EXPECT_EQ(cut.size(), 2048u);
    EXPECT_EQ(cut.substr(2044), "a...");

    ZQ_INFO(logger, "short " << 7);
    const std::string& next = appender.lines.at(1).second;
    // The next line from the same thread starts clean, with none of the cut message carried over.
    EXPECT_EQ(next.substr(prefixLength(next)), "short 7");
}

TEST(Logger, NewlinesBecomeBlanks)
{
    RecordingAppender appender;
    logging::Logger logger("zqHub.test", &appender);
    // Each newline becomes one blank: "\n\n" gives two blanks, and the trailing newline gives a
    // trailing blank.
    ZQ_WARN(logger, "one\ntwo\n\nthree\n");
    const std::string& line = appender.lines.at(0).second;
    EXPECT_EQ(line.substr(prefixLength(line)), "one two  three ");
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(Logger, NumbersInTheMessagePrintInDecimal)
{
    RecordingAppender appender;
    logging::Logger logger("zqHub.test", &appender);
    ZQ_INFO(logger, 255 << " " << 16);
    const std::string& line = appender.lines.at(0).second;
    EXPECT_EQ(line.substr(prefixLength(line)), "255 16");
}

TEST(Logger, ContextIsBracketedAfterTheCategoryWhenGiven)
{
    RecordingAppender appender;
    logging::Logger logger("zqHub.test", &appender);
    logging::LineStream stream;
    // beginRecord returns true when the record is to be written; the context "ctx" shows as
    // "[ctx]" before the text once commitRecord delivers it.
    ASSERT_TRUE(logger.beginRecord(logging::LEVEL_INFO, stream, "ctx"));
    stream << "text";
    logger.commitRecord(logging::LEVEL_INFO, stream);
    const std::string& line = appender.lines.at(0).second;
    EXPECT_EQ(line.substr(prefixLength(line)), "[ctx] text");
}

TEST(Logger, TimeFieldIsMonthDayAndTimeWithMillisecondsCut)
{
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    const struct { const char* time; const char* field; } cases[] = {
        {"2016-01-03 09:05:07.000999", "01.03 09:05:07.000"},
        {"2015-12-13 21:28:05.123999", "12.13 21:28:05.123"},
        {"2020-02-29 23:59:59.999999", "02.29 23:59:59.999"},
        {"2021-07-04 00:00:00.001000", "07.04 00:00:00.001"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logging::formatLineTime(time_from_string(c.time)), c.field) << c.time;
}

int threadNumberOf(const std::string& line)
{
    const std::size_t open = line.find('[');
    // Reads the text between the first '[' and the first ']' as hex.
    return std::stoi(line.substr(open + 1, line.find(']') - open - 1), nullptr, 16);
}

TEST(Logger, EachThreadGetsTheNextNumberInHexadecimal)
{
    RecordingAppender appender;
    logging::Logger logger("zqHub.test", &appender);
    ZQ_INFO(logger, "main");
    ZQ_INFO(logger, "main again");
    const int first = threadNumberOf(appender.lines.at(0).second);
    EXPECT_EQ(threadNumberOf(appender.lines.at(1).second), first);

    // One after the other, so the order of numbering is known.
    for (int i = 1; i <= 16; ++i) {
        std::thread([&] { ZQ_INFO(logger, "thread"); ZQ_INFO(logger, "thread again"); }).join();
        std::ostringstream expected;
        // Formatted in hex, so for example first = 1 and i = 9 give "[a]".
        expected << "[" << std::hex << first + i << "]";
        EXPECT_NE(appender.lines.at(2 * i).second.find(expected.str()), std::string::npos) << appender.lines[2 * i].second;
        EXPECT_NE(appender.lines.at(2 * i + 1).second.find(expected.str()), std::string::npos);
    }
}

TEST(Logger, MainThreadOfAFreshProcessIsNumberOneAndTheTenthThreadShowsA)
{
    // Each test runs in a process of its own; only this test logs here before the threads.
    RecordingAppender appender;
    logging::Logger logger("zqHub.test", &appender);
    ZQ_INFO(logger, "main");
    std::thread([&] { ZQ_INFO(logger, "thread"); }).join();
    // If main is not thread 1 and the first new thread not thread 2, numbers were already handed
    // out in this process, so the test is skipped.
    if (appender.lines.at(0).second.find(" [1] ") == std::string::npos
        || appender.lines.at(1).second.find(" [2] ") == std::string::npos)
        GTEST_SKIP() << "other tests logged in this process first";
    for (int i = 3; i <= 16; ++i)
        std::thread([&] { ZQ_INFO(logger, "thread"); }).join();
    EXPECT_NE(appender.lines.at(9).second.find(" [a] "), std::string::npos);
    EXPECT_NE(appender.lines.at(15).second.find(" [10] "), std::string::npos);
}

TEST(RootAppender, ForwardsToChildrenInOrderAndCountsPerLevel)
{
    // The counts are shared across the whole process, so only the increase is checked.
    const std::uint64_t warnBefore = logging::getMessageCount(logging::LEVEL_WARN);
    const std::uint64_t errorBefore = logging::getMessageCount(logging::LEVEL_ERROR);
    logging::Logger logger("zqHub.test");
    // This warning is logged before any child is added, and it is still counted.
    ZQ_WARN(logger, "before any child");

    auto first = std::make_shared<RecordingAppender>();
    auto second = std::make_shared<RecordingAppender>();
    // Both children get the same line, in the order they were added.
    logging::addAppender(first);
    logging::addAppender(second);
    ZQ_ERROR(logger, "after");

    EXPECT_EQ(logging::getMessageCount(logging::LEVEL_WARN), warnBefore + 1);
    EXPECT_EQ(logging::getMessageCount(logging::LEVEL_ERROR), errorBefore + 1);
    ASSERT_EQ(first->lines.size(), 1u);
    ASSERT_EQ(second->lines.size(), 1u);
    EXPECT_NE(first->lines[0].second.find("after"), std::string::npos);
    EXPECT_EQ(first->lines[0], second->lines[0]);
}

TEST(RootAppender, LevelsOutsideZeroToFourAreDeliveredWithoutIndexingOutOfBounds_MadeSafe)
{
    auto child = std::make_shared<RecordingAppender>();
    logging::addAppender(child);
    std::uint64_t before[5];
    for (int level = 0; level < 5; ++level)
        before[level] = logging::getMessageCount(level);

    logging::Logger logger("zqHub.test");
    // Levels outside 0 to 4 are still delivered to children, but they change no count, and asking
    // for their count gives 0.
    ZQ_LOG(logger, 5, "five");
    ZQ_LOG(logger, -1, "minus one");
    ZQ_LOG(logger, 1000000, "far out");

    EXPECT_EQ(child->lines.size(), 3u);
    for (int level = 0; level < 5; ++level)
        EXPECT_EQ(logging::getMessageCount(level), before[level]);
    EXPECT_EQ(logging::getMessageCount(7), 0u);
    EXPECT_EQ(logging::getMessageCount(-3), 0u);
}

TEST(RootAppender, SetLevelReachesEveryChild)
{
    struct LevelAppender : logging::Appender {
        void setLevel(int level) override { this->level = level; }
        void append(int, const std::string&) override {}
        int level = -1;
    };
    auto a = std::make_shared<LevelAppender>();
    auto b = std::make_shared<LevelAppender>();
    logging::addAppender(a);
    logging::addAppender(b);
    // Setting the level on the root passes it to each child.
    logging::setLevel(3);
    EXPECT_EQ(a->level, 3);
    EXPECT_EQ(b->level, 3);
}

TEST(RootAppender, ManyThreadsLoggingAtOnceEachDeliverWholeLines)
{
    auto child = std::make_shared<RecordingAppender>();
    logging::addAppender(child);
    logging::Logger logger("zqHub.test");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { for (int i = 0; i < 200; ++i) ZQ_INFO(logger, "line " << i); });
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(child->lines.size(), 800u);
    for (const auto& line : child->lines)
        EXPECT_TRUE(std::regex_search(line.second, std::regex(R"(zqHub\.test     line \d+$)"))) << line.second;
}

} // namespace
