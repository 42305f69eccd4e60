// updateState.ini: what the state reader makes of the file's text, and what
// the writer leaves on disk.

#include "app/zqUpdaterConfig.h"
#include "support/EnvInstallation.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

using namespace zqtest;
namespace fs = boost::filesystem;

namespace {

// One row of the read table: the name also names the test, the file text (or no file), whether
// readState should succeed, and the state it should then hand back.
struct ReadCase {
    const char* name;
    const char* text;  // null: no file at all
    bool read;
    int state;
};

// gtest prints a failing parameter with this, so messages show the case name.
std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.name; }

class UpdateStateReadTest : public ::testing::TestWithParam<ReadCase> {};

// The path the tests expect readState and writeState to use and log.
fs::path stateFileOf(const EnvInstallation& installation) { return installation.userDataDir() / "updateState.ini"; }

} // namespace

// Each case gets a fresh installation and creates its user data directory. The file is written
// only when text is non-null, so NoFile and Empty differ only in whether the file exists.
TEST_P(UpdateStateReadTest, ReadsTheTopLevelIntegerOrKeepsTheCallersValue)
{
    const ReadCase& c = GetParam();
    EnvInstallation installation;
    installation.init();
    fs::create_directories(installation.userDataDir());
    if (c.text)
        writeFile(stateFileOf(installation), c.text);
    LogCapture log;

    // 42 is a marker: a failed read must leave the caller's variable as it was.
    int state = 42;
    EXPECT_EQ(zqUpdaterConfig::readState(state), c.read);
    // For example, TrailingLetter fails and state stays 42, while Negative succeeds and gives -1.
    EXPECT_EQ(state, c.read ? c.state : 42);
    if (c.read)
        EXPECT_TRUE(log.contains("zqUpdaterConfig::readState: state: " + std::to_string(c.state) + ", file: \""
                                 + stateFileOf(installation).string() + "\""));
    else
        EXPECT_TRUE(log.contains("zqUpdaterConfig::readState: got exception: "));
}

// Only a single top-level state key with a whole integer value reads. Blanks around '=' and a
// minus sign are accepted; a section header, a repeated key, an empty value, trailing letters or a
// line without '=' all make the read fail.
INSTANTIATE_TEST_SUITE_P(
    Files, UpdateStateReadTest,
    ::testing::Values(ReadCase{"NoFile", nullptr, false, 0}, ReadCase{"Empty", "", false, 0},
                      ReadCase{"Three", "state=3\n", true, 3}, ReadCase{"BlanksAroundEquals", "state = 3\n", true, 3},
                      ReadCase{"TrailingLetter", "state=3x\n", false, 0}, ReadCase{"NoValue", "state=\n", false, 0},
                      ReadCase{"InsideASection", "[update]\nstate=3\n", false, 0},
                      ReadCase{"TwiceTheKey", "state=1\nstate=2\n", false, 0},
                      ReadCase{"NotIni", "state\n", false, 0}, ReadCase{"Negative", "state=-1\n", true, -1},
                      ReadCase{"Seven", "state=7\n", true, 7}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The writer leaves exactly one line, drops every other key and section, logs the value with the
// quoted path, and a read afterwards sees the new value.
TEST(UpdateStateWriteTest, ReplacesTheWholeFileWithTheOneLine)
{
    EnvInstallation installation;
    installation.init();
    fs::create_directories(installation.userDataDir());
    // The other key and the section are present so that any merge with the old content would show
    // in the file.
    writeFile(stateFileOf(installation), "other=1\nstate=1\n[section]\nkey=value\n");
    LogCapture log;

    EXPECT_TRUE(zqUpdaterConfig::writeState(2));
    EXPECT_EQ(readFile(stateFileOf(installation)), "state=2\n");
    EXPECT_TRUE(log.contains("zqUpdaterConfig::writeState: 2 - file: \"" + stateFileOf(installation).string() + "\""));
    // Nothing of the temporary file stays behind.
    EXPECT_EQ(namesIn(installation.userDataDir()), std::vector<std::string>{"updateState.ini"});

    // Reading back through readState checks that what the writer leaves is in the format the
    // reader accepts.
    int state = 0;
    EXPECT_TRUE(zqUpdaterConfig::readState(state));
    EXPECT_EQ(state, 2);
}

// Written atomically: a write that cannot complete leaves the earlier file,
// and says so, instead of a truncated file that would read as no state.
TEST(UpdateStateWriteTest, SaferAFailedWriteReturnsFalseAndLeavesTheFileAsItWas)
{
    EnvInstallation installation;
    installation.init();
    // A directory in the file's place: nothing can be renamed over it.
    fs::create_directories(stateFileOf(installation) / "blocker");
    LogCapture log;

    // A failed write reports false, and the directory that stands in the file's place is still
    // there afterwards.
    EXPECT_FALSE(zqUpdaterConfig::writeState(3));
    EXPECT_TRUE(fs::is_directory(stateFileOf(installation) / "blocker"));
    EXPECT_TRUE(log.contains("zqUpdaterConfig::writeState: 3 - file: "));
    // The failure is logged as a second line, after the attempt, with the quoted path and the text
    // "file not found".
    EXPECT_TRUE(log.contains("zqUpdaterConfig::writeState: \"" + stateFileOf(installation).string()
                             + "\" - file not found"));
    // Only the blocking directory is left, and no temporary file remains beside it.
    EXPECT_EQ(namesIn(installation.userDataDir()), std::vector<std::string>{"updateState.ini"});
}

TEST(UpdateStateWriteTest, APathWithAQuoteOrAmpersandIsLoggedWithAnAmpersandBeforeEach)
{
    EnvInstallation::Options options;
    // The Profile value names the directory under dataHome that holds the state file; here it
    // contains a quote and an ampersand.
    options.applicationIniText = "[App]\nName=Suite\nVendor=Vendor\nVersion=1.2.3\nProfile=Ven\"d&or\n";
    EnvInstallation installation(options);
    installation.init();
    LogCapture log;

    EXPECT_TRUE(zqUpdaterConfig::writeState(0));
    // In the log line each '"' and '&' gets an '&' before it, so Ven"d&or becomes Ven&"d&&or.
    const std::string logged = (installation.dataHome() / "Ven&\"d&&or" / "updateState.ini").string();
    EXPECT_TRUE(log.contains("zqUpdaterConfig::writeState: 0 - file: \"" + logged + "\""));
}
