/*
 * Tests how zqLoggingManager names stream appenders' log files, how the main appender pairs a file
 * child with the process-wide tail appender, how a log file that cannot be created is reported,
 * and which entries cleaning the logs directory removes. Each fixture test starts from a fresh
 * EnvInstallation, and the logs directory is read only after init. Tests that break the logs
 * directory before anything is created build their own installation. File names are checked
 * through namesIn and hasNameStartingWith, and error output through LogCapture or the per-level
 * message count.
 */
#include "env/zqDirectories.h"
#include "logging/CompositeAppender.h"
#include "logging/Logger.h"
#include "logging/MultiAppender.h"
#include "logging/zqLoggingManager.h"
#include "support/EnvInstallation.h"
#include "support/LogCapture.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace fs = boost::filesystem;

using zqtest::namesIn;

namespace {

// True when some name starts with prefix and is exactly prefix plus stampLength plus four
// characters long, the four being ".log". With the default 23, prefix "out_" wants a 31-character
// name, so "out_" does not also match an "out_1_" name, which is 33 characters.
bool hasNameStartingWith(const std::vector<std::string>& names, const std::string& prefix, std::size_t stampLength = 23)
{
    // prefix, then "YYYY.MM.DDThh_mm_ss_mmm.log"
    for (const std::string& name : names) {
        // rfind from position 0 succeeds only at the start, so this is a starts-with test.
        if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + stampLength + 4)
            return true;
    }
    return false;
}

class LoggingManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // init comes first; the logs directory is only asked for afterwards, and an empty path
        // stops the test before any name check.
        mInstallation.init();
        mLogsDir = zqDirectories::getLogsDir();
        ASSERT_FALSE(mLogsDir.empty());
    }

    zqtest::EnvInstallation mInstallation;
    fs::path mLogsDir;
};

TEST_F(LoggingManagerTest, AppendersOfTheSameNameAreNumbered)
{
    // Three appenders under one name get out_, out_1_ and out_2_ files, and each file exists
    // without anything being appended.
    auto a = zqLoggingManager::createStreamAppender("out", true);
    auto b = zqLoggingManager::createStreamAppender("out", true);
    auto c = zqLoggingManager::createStreamAppender("out", true);
    const auto names = namesIn(mLogsDir);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_TRUE(hasNameStartingWith(names, "out_"));
    EXPECT_TRUE(hasNameStartingWith(names, "out_1_"));
    EXPECT_TRUE(hasNameStartingWith(names, "out_2_"));
}

TEST_F(LoggingManagerTest, AnAppenderWithoutFileMakesNoFileAndUsesNoNumber)
{
    auto none = zqLoggingManager::createStreamAppender("out", false);
    none->append(logging::LEVEL_ERROR, "dropped");
    EXPECT_TRUE(namesIn(mLogsDir).empty());
    // The returned appender is a MultiAppender; without a file it has no children, so the error
    // line above went nowhere.
    EXPECT_TRUE(std::dynamic_pointer_cast<MultiAppender>(none)->mChildren.empty());

    // The file-less appender used no number, so this first file-backed one gets the plain out_
    // name and not out_1_.
    auto withFile = zqLoggingManager::createStreamAppender("out", true);
    withFile->append(logging::LEVEL_INFO, "kept");
    const auto names = namesIn(mLogsDir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(hasNameStartingWith(names, "out_"));
    EXPECT_EQ(zqtest::readFile(mLogsDir / *names.begin()), "kept\n");
}

TEST_F(LoggingManagerTest, TheMainAppenderFeedsItsFileAndTheProcessWideTail)
{
    auto main = std::dynamic_pointer_cast<MultiAppender>(zqLoggingManager::createAppender("zqhub", true));
    // With a file the main appender has two children: the file, then the tail shared by the whole
    // process.
    ASSERT_EQ(main->mChildren.size(), 2u);
    EXPECT_EQ(main->mChildren[1], zqLoggingManager::getTailAppender());

    EXPECT_EQ(zqLoggingManager::getLogTail(), "");
    // The out-parameter overload replaces the string's content, so "not empty" becomes the empty
    // tail.
    std::string before = "not empty";
    zqLoggingManager::getLogTail(before);
    EXPECT_EQ(before, "");
    logging::addAppender(main);
    logging::Logger logger("zqHub.zqHubMain");
    ZQ_INFO(logger, "Hub terminating");
    ZQ_TRACE(logger, "not kept");

    const std::string tail = zqLoggingManager::getLogTail();
    // The level is padded and the logger name shows only its first 14 characters,
    // "zqHub.zqHubMai".
    EXPECT_NE(tail.find(" INFO  zqHub.zqHubMai Hub terminating\n"), std::string::npos) << tail;
    EXPECT_EQ(tail.find("not kept"), std::string::npos);
    std::string copy;
    zqLoggingManager::getLogTail(copy);
    EXPECT_EQ(copy, tail);
    const auto names = namesIn(mLogsDir);
    ASSERT_EQ(names.size(), 1u);
    // The file holds exactly the tail's text, so both children receive the same formatted line.
    EXPECT_EQ(zqtest::readFile(mLogsDir / *names.begin()), tail);
}

TEST_F(LoggingManagerTest, TheMainAppenderWithoutFileHoldsOnlyTheTail)
{
    auto main = std::dynamic_pointer_cast<MultiAppender>(zqLoggingManager::createAppender("zqhub", false));
    // Without a file only the tail child remains.
    ASSERT_EQ(main->mChildren.size(), 1u);
    EXPECT_EQ(main->mChildren[0], zqLoggingManager::getTailAppender());
}

TEST(LoggingManager, ALogFileThatCannotBeCreatedLeavesAnAppenderWithoutFileAndUsesUpTheName)
{
    zqtest::EnvInstallation installation;
    installation.init();
    const fs::path logs = zqDirectories::getLogsDir();
    ASSERT_FALSE(logs.empty());
    // Counting ERROR messages beforehand lets the test require exactly two new ones.
    const std::uint64_t errorsBefore = logging::getMessageCount(logging::LEVEL_ERROR);
    // The logs directory goes away after it was decided.
    fs::remove_all(logs);
    // A plain file in the directory's place makes creating any log file inside it fail.
    zqtest::writeFile(logs, "not a directory");

    auto appender = std::dynamic_pointer_cast<MultiAppender>(zqLoggingManager::createStreamAppender("out", true));
    EXPECT_TRUE(appender->mChildren.empty());
    // "Can't create log file" and "can't create FileAppender"; the root has no child yet.
    EXPECT_EQ(logging::getMessageCount(logging::LEVEL_ERROR), errorsBefore + 2);

    // Once the directory is back, the next appender gets out_1_: the failed attempt still used up
    // the plain out_ name.
    fs::remove(logs);
    fs::create_directory(logs);
    auto next = zqLoggingManager::createStreamAppender("out", true);
    EXPECT_TRUE(hasNameStartingWith(namesIn(logs), "out_1_"));
}

TEST(LoggingManager, ErrorLinesNameTheFailures)
{
    zqtest::EnvInstallation installation;
    installation.init();
    const fs::path logs = zqDirectories::getLogsDir();
    fs::remove_all(logs);
    zqtest::writeFile(logs, "not a directory");
    zqtest::LogCapture capture;
    zqLoggingManager::createAppender("zqhub", true);
    // The captured lines come in this order: the file failure first, then createAppender's own
    // error.
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{
        "Can't create log file", "zqLoggingManager::createAppender: can't create FileAppender"}));
}

// Runs after the statics that were made later than its registration are gone,
// as a crash during the process's exit would.
void readTailLate()
{
    // _Exit ends the process at once without running further handlers, so its code is the verdict:
    // 0 only when the tail still holds the line.
    const bool kept = zqLoggingManager::getLogTail() == "late line\n";
    std::fputs(kept ? "tail kept" : "tail lost", stderr);
    std::_Exit(kept ? 0 : 1);
}

void logAndExit()
{
    // Registered before the tail is first used, so this handler runs after the statics made later
    // are destroyed, as exit runs handlers and destructors in reverse order.
    std::atexit(readTailLate);
    zqLoggingManager::getTailAppender()->append(logging::LEVEL_INFO, "late line");
    std::exit(0);
}

TEST(LoggingManager, TheTailOutlivesTheStaticsForACrashDuringExit)
{
    // A fresh process: the tail must first be made after the handler was registered.
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(logAndExit(), ::testing::ExitedWithCode(0), "tail kept");
}

class CleanLogDirectoryTest : public LoggingManagerTest {
protected:
    fs::path fileAged(const std::string& name, std::time_t ageSeconds)
    {
        const fs::path file = mLogsDir / name;
        zqtest::writeFile(file, "x");
        // The modification time is set ageSeconds before now.
        fs::last_write_time(file, std::time(nullptr) - ageSeconds);
        return file;
    }
};

TEST_F(CleanLogDirectoryTest, RemovesEntriesNamedLogOlderThanTenDays)
{
    // 864000 seconds is ten days. Judging by these cases, an entry goes when it is older than that
    // and its name contains ".log" anywhere, as in server.logs.txt or a.log.1, while log.txt and
    // notes stay.
    const struct { const char* name; std::time_t age; bool removed; } cases[] = {
        {"zqhub_2015.12.13T21_28_05_123.log", 864000 - 5, false},
        {"zqhub_2015.12.01T21_28_05_123.log", 864000 + 1, true},
        {"server.logs.txt", 864000 + 100, true},
        {"a.log.1", 2000000, true},
        {"log.txt", 2000000, false},
        {"notes", 2000000, false},
    };
    for (const auto& c : cases)
        fileAged(c.name, c.age);
    zqLoggingManager::cleanLogDirectoryPath();
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(mLogsDir / c.name), !c.removed) << c.name;
}

TEST_F(CleanLogDirectoryTest, ExactlyTenDaysOldStaysOneSecondMoreGoes)
{
    const fs::path edge = mLogsDir / "edge.log";
    const fs::path older = mLogsDir / "older.log";
    // Ages are whole seconds: only a run that stays within one second counts.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::time_t now = std::time(nullptr);
        zqtest::writeFile(edge, "x");
        fs::last_write_time(edge, now - 864000);
        zqtest::writeFile(older, "x");
        fs::last_write_time(older, now - 864001);
        zqLoggingManager::cleanLogDirectoryPath();
        if (std::time(nullptr) == now)
            break;
    }
    EXPECT_TRUE(fs::exists(edge));
    EXPECT_FALSE(fs::exists(older));
}

TEST_F(CleanLogDirectoryTest, GoesOnPastAnEntryItCannotRemove_Mended)
{
    // A directory whose name contains ".log" is removed when empty. The full one cannot be
    // removed: its failure is logged once as an ignored exception, and the other entries are still
    // removed.
    const fs::path emptyDir = mLogsDir / "empty.log.d";
    const fs::path fullDir = mLogsDir / "full.log.d";
    fs::create_directory(emptyDir);
    fs::create_directory(fullDir);
    zqtest::writeFile(fullDir / "inside", "x");
    fs::last_write_time(emptyDir, std::time(nullptr) - 3000000);
    fs::last_write_time(fullDir, std::time(nullptr) - 2000000);
    const fs::path oldest = fileAged("oldest.log", 4000000);

    zqtest::LogCapture capture;
    zqLoggingManager::cleanLogDirectoryPath();
    EXPECT_TRUE(fs::exists(fullDir / "inside"));
    EXPECT_FALSE(fs::exists(emptyDir));
    EXPECT_FALSE(fs::exists(oldest));
    ASSERT_EQ(capture.count("zqLoggingManager::cleanLogDirectoryPath: ignoring exception: "), 1);
}

TEST_F(CleanLogDirectoryTest, GoesOnPastAnEntryWhoseTimeItCannotRead_Mended)
{
    // A symlink to a missing target has no readable time; it is left alone while the other files
    // are still judged by age.
    fs::create_symlink(mLogsDir / "gone", mLogsDir / "dangling.log");
    const fs::path old = fileAged("old.log", 2000000);
    const fs::path young = fileAged("young.log", 100);

    zqLoggingManager::cleanLogDirectoryPath();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::is_symlink(mLogsDir / "dangling.log"));
}

TEST(CleanLogDirectory, DoesNothingWithoutALogsDirectory)
{
    zqtest::EnvInstallation installation;
    fs::create_directories(installation.dataHome());
    // With a plain file at dataHome/Vendor before init, there is no logs directory; cleaning must
    // then log nothing that mentions itself.
    zqtest::writeFile(installation.dataHome() / "Vendor", "in the way");
    installation.init();
    zqtest::LogCapture capture;
    zqLoggingManager::cleanLogDirectoryPath();
    EXPECT_EQ(capture.count("cleanLogDirectoryPath"), 0);
}

} // namespace
