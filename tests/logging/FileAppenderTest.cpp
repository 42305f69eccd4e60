/*
 * Checks FileAppender's file naming, its line writing and level filter, the file and directory
 * modes, rolling at kRollSize, and what happens when a roll cannot make its new file; it also
 * checks MultiAppender and TailAppender. The fixture installs a test environment so that
 * zqDirectories gives a logs directory, and makeAppender sets the base name before opening the
 * file. The rolling tests grow files with truncate, which makes sparse files, and then call
 * syncSize so that the appender's own size count matches the file. Short sleeps move the clock on,
 * because new log names are only unique to the millisecond.
 */
#include "env/zqDirectories.h"
#include "logging/FileAppender.h"
#include "logging/Logger.h"
#include "logging/MultiAppender.h"
#include "logging/zqLoggingManager.h"
#include "support/EnvInstallation.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

using zqtest::filesIn;

namespace {

class FileAppenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment must be initialised before getLogsDir can return a directory.
        mInstallation.init();
        mLogsDir = zqDirectories::getLogsDir();
        ASSERT_FALSE(mLogsDir.empty());
    }

    std::shared_ptr<FileAppender> makeAppender(const std::string& name)
    {
        auto appender = std::make_shared<FileAppender>();
        // The file name is built from mBaseName, so it must be set before openLogFile.
        appender->mBaseName = name;
        EXPECT_TRUE(appender->openLogFile());
        return appender;
    }

    zqtest::EnvInstallation mInstallation;
    fs::path mLogsDir;
};

TEST(FileAppenderName, IsBaseNameUnderscoreUtcTimeToTheMillisecondAndLogExtension)
{
    using boost::posix_time::time_from_string;
    // Milliseconds are cut, not rounded: .123999 gives 123, and .000999 gives 000.
    EXPECT_EQ(FileAppender::fileName("zqhub", time_from_string("2015-12-13 21:28:05.123999")),
              "zqhub_2015.12.13T21_28_05_123.log");
    EXPECT_EQ(FileAppender::fileName("out_1", time_from_string("2016-01-03 09:05:07.000999")),
              "out_1_2016.01.03T09_05_07_000.log");
}

TEST_F(FileAppenderTest, WritesEachLineFlushedAndDropsTrace)
{
    auto appender = makeAppender("zqhub");
    // Trace is dropped by the appender itself, so only the debug and error lines reach the file.
    appender->append(logging::LEVEL_TRACE, "trace line");
    appender->append(logging::LEVEL_DEBUG, "debug line");
    appender->append(logging::LEVEL_ERROR, "error line");
    const auto files = filesIn(mLogsDir);
    ASSERT_EQ(files.size(), 1u);
    // rfind with position 0 returning 0 tests that the name starts with "zqhub_".
    EXPECT_EQ(files[0].filename().string().rfind("zqhub_", 0), 0u);
    EXPECT_EQ(zqtest::readFile(files[0]), "debug line\nerror line\n");
}

TEST_F(FileAppenderTest, LogFilesAndTheLogsDirectoryArePrivate_MadeSafe)
{
    ::umask(022);
    auto appender = makeAppender("zqhub");
    appender->append(logging::LEVEL_INFO, "line");
    struct stat info;
    ASSERT_EQ(::stat(filesIn(mLogsDir).at(0).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(mLogsDir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(mInstallation.userDataDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(FileAppenderTest, RollsOnlyWhenALineTakesTheFilePastTheLimit)
{
    auto appender = makeAppender("zqhub");
    const fs::path first = filesIn(mLogsDir).at(0);
    // A sparse file stands in for 128 MiB of lines.
    const std::string line(99, 'x');
    // The file is set to kRollSize - 100; the 99 characters plus a newline bring it to exactly
    // kRollSize, which must not roll.
    ASSERT_EQ(::truncate(first.c_str(), FileAppender::kRollSize - 100), 0);
    appender->syncSize();
    appender->append(logging::LEVEL_INFO, line);
    EXPECT_EQ(fs::file_size(first), static_cast<std::uintmax_t>(FileAppender::kRollSize));
    ASSERT_EQ(filesIn(mLogsDir).size(), 1u);

    // Log file names are to the millisecond: let the clock move on.
    ::usleep(2000);
    // "over\n" adds 5 bytes, giving kRollSize + 5, which is past the limit. The line still goes to
    // the old file, followed by the rolling note with that size, and only then is the new file
    // opened.
    appender->append(logging::LEVEL_INFO, "over");
    const auto files = filesIn(mLogsDir);
    ASSERT_EQ(files.size(), 2u);
    const std::string rolling = "logging::FileAppender::append: rolling log files, size: "
        + std::to_string(FileAppender::kRollSize + 5) + "\n";
    // The buffer is sized for exactly "over\n" plus the rolling note that follows it at offset
    // kRollSize.
    std::string tail(5 + rolling.size(), '\0');
    {
        std::ifstream in(first.string(), std::ios::binary);
        in.seekg(FileAppender::kRollSize);
        in.read(&tail[0], tail.size());
    }
    EXPECT_EQ(tail, "over\n" + rolling);

    appender->append(logging::LEVEL_INFO, "in the new file");
    // The new file holds only the lines written after the roll.
    EXPECT_EQ(zqtest::readFile(files[1]), "in the new file\n");
}

TEST_F(FileAppenderTest, AFailedRollKeepsTheOldFileWritingAndStopsRollingEverywhere_Mended)
{
    auto appender = makeAppender("zqhub");
    auto other = makeAppender("other");
    // Index 1 is taken; the ASSERT below checks that it is the zqhub file and not the other
    // appender's file.
    const fs::path first = filesIn(mLogsDir).at(1);
    ASSERT_EQ(first.filename().string().rfind("zqhub_", 0), 0u);
    // At exactly kRollSize, the next append takes the file past the limit.
    ASSERT_EQ(::truncate(first.c_str(), FileAppender::kRollSize), 0);
    appender->syncSize();

    // The logs directory turns into a file: no new log file can be made there.
    const fs::path moved = mLogsDir.string() + ".moved";
    fs::rename(mLogsDir, moved);
    // A plain file now sits at the logs path, so the roll cannot create its new file.
    zqtest::writeFile(mLogsDir, "not a directory");
    ::usleep(2000);
    // This append triggers the failed roll; the line and the rolling note still land in the old
    // file, which stays open after the rename.
    appender->append(logging::LEVEL_INFO, "last before the roll");
    appender->append(logging::LEVEL_INFO, "still written");

    // The rename moved the old file together with its directory, so it is read from the moved
    // path.
    const fs::path oldFile = moved / first.filename();
    std::string tail(200, '\0');
    {
        std::ifstream in(oldFile.string(), std::ios::binary);
        in.seekg(FileAppender::kRollSize);
        in.read(&tail[0], tail.size());
        tail.resize(in.gcount());
    }
    EXPECT_NE(tail.find("last before the roll\nlogging::FileAppender::append: rolling log files"), std::string::npos);
    EXPECT_NE(tail.find("\nstill written\n"), std::string::npos) << tail;

    // Back to a working directory: still no appender rolls again.
    fs::remove(mLogsDir);
    fs::rename(moved, mLogsDir);
    const fs::path otherFile = filesIn(mLogsDir).at(0);
    ASSERT_EQ(otherFile.filename().string().rfind("other_", 0), 0u);
    // At kRollSize + 10, other would roll on its next line; after the earlier failure it must not,
    // so the file count stays 2.
    ASSERT_EQ(::truncate(otherFile.c_str(), FileAppender::kRollSize + 10), 0);
    other->syncSize();
    ::usleep(2000);
    other->append(logging::LEVEL_INFO, "no roll");
    EXPECT_EQ(filesIn(mLogsDir).size(), 2u);
}

TEST_F(FileAppenderTest, ARollOntoAnExistingFileKeepsTheOldFileAndStopsRolling_Mended)
{
    auto appender = makeAppender("zqhub");
    const fs::path first = filesIn(mLogsDir).at(0);
    // Every name the roll may pick in the next few seconds is already taken,
    // as after the clock was set back.
    using boost::posix_time::microsec_clock;
    using boost::posix_time::milliseconds;
    const boost::posix_time::ptime start = microsec_clock::universal_time();
    const boost::posix_time::ptime windowEnd = start + milliseconds(5000);
    // Creates an empty file for every millisecond over the next 5 s, so each name a roll could
    // choose is taken.
    for (auto t = start; t < windowEnd; t += milliseconds(1)) {
        const int fd = ::open((mLogsDir / FileAppender::fileName("zqhub", t)).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const std::size_t before = filesIn(mLogsDir).size();
    ASSERT_EQ(::truncate(first.c_str(), FileAppender::kRollSize), 0);
    appender->syncSize();
    // If less than a second of taken names remains, the roll might find a free name, so the test
    // is skipped.
    if (microsec_clock::universal_time() + milliseconds(1000) > windowEnd)
        GTEST_SKIP() << "the machine is too busy to take every name before the clock reaches it";

    // "rolls\n" adds 6 bytes, hence kRollSize + 6 in the note below.
    appender->append(logging::LEVEL_INFO, "rolls");
    appender->append(logging::LEVEL_INFO, "still here");
    appender->append(logging::LEVEL_INFO, "and no second roll");

    EXPECT_EQ(filesIn(mLogsDir).size(), before);
    for (const fs::path& file : filesIn(mLogsDir)) {
        if (file != first) {
            // The taken files stay empty: nothing is written over them.
            EXPECT_EQ(fs::file_size(file), 0u) << file;
        }
    }
    std::string tail(300, '\0');
    {
        std::ifstream in(first.string(), std::ios::binary);
        in.seekg(FileAppender::kRollSize);
        in.read(&tail[0], tail.size());
        tail.resize(in.gcount());
    }
    const std::string rolling = "logging::FileAppender::append: rolling log files, size: "
        + std::to_string(FileAppender::kRollSize + 6) + "\n";
    // Only one rolling note appears; every later line keeps going to the first file.
    EXPECT_EQ(tail, "rolls\n" + rolling + "still here\nand no second roll\n");
}

TEST(FileAppenderWithoutLogsDir, CreatesTheFileUnderItsBareNameInTheCurrentDirectory)
{
    // A file where the vendor directory should be: the user data directory cannot be made.
    zqtest::EnvInstallation installation;
    fs::create_directories(installation.dataHome());
    // A file where the Vendor directory should be stops the user data directory from being made,
    // so getLogsDir returns empty.
    zqtest::writeFile(installation.dataHome() / "Vendor", "in the way");
    installation.init();
    ASSERT_EQ(zqDirectories::getLogsDir(), "");

    const fs::path cwd = installation.root() / "cwd";
    fs::create_directories(cwd);
    const fs::path before = fs::current_path();
    // With no logs directory, the file is made relative to the working directory; the old one is
    // restored before the checks.
    fs::current_path(cwd);
    FileAppender appender;
    appender.mBaseName = "zqhub";
    EXPECT_TRUE(appender.openLogFile());
    appender.append(logging::LEVEL_INFO, "here");
    fs::current_path(before);
    const auto files = filesIn(cwd);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(zqtest::readFile(files[0]), "here\n");
}

// Throwing throws on every append, to test how MultiAppender copes.
class Throwing : public logging::Appender {
public:
    void setLevel(int) override {}
    void append(int, const std::string&) override { throw std::runtime_error("broken"); }
};

class Recording : public logging::Appender {
public:
    void setLevel(int level) override { this->level = level; }
    void append(int, const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
    int level = -1;
};

TEST(MultiAppender, AChildThatThrowsDoesNotKeepTheLineFromTheNext)
{
    MultiAppender multi;
    auto recording = std::make_shared<Recording>();
    multi.mChildren.push_back(std::make_shared<Throwing>());
    multi.mChildren.push_back(recording);
    // Throwing comes first; Recording must still get the line, and setLevel must still reach it.
    multi.append(logging::LEVEL_INFO, "line");
    multi.setLevel(2);
    EXPECT_EQ(recording->lines, std::vector<std::string>{"line"});
    EXPECT_EQ(recording->level, 2);
}

TEST(TailAppender, KeepsTheLastFiftyLinesOldestFirst)
{
    zqLoggingManager::TailAppender tail;
    EXPECT_EQ(tail.getLines(), "");
    std::string expected;
    for (int i = 1; i <= 51; ++i) {
        tail.append(logging::LEVEL_INFO, "line " + std::to_string(i));
        if (i >= 2)
            expected += "line " + std::to_string(i) + "\n";
    }
    // A trace line is not stored, so it neither shows nor pushes out an older line.
    tail.append(logging::LEVEL_TRACE, "trace is not kept");
    EXPECT_EQ(tail.getLines(), expected);
}

TEST(TailAppender, KeepsDebugAndAboveOnly)
{
    zqLoggingManager::TailAppender tail;
    tail.append(logging::LEVEL_TRACE, "t");
    tail.append(logging::LEVEL_DEBUG, "d");
    tail.append(logging::LEVEL_ERROR, "e");
    EXPECT_EQ(tail.getLines(), "d\ne\n");
}

} // namespace
