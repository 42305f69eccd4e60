/*
 * Tests zqXulProperties, which reads application.ini and reads and writes three files in the user
 * data directory: hub.ini with the token and port, installid.ini with App.InstallId, and
 * hubStorage.ini, a flat key=value map saved through hubStorageTmp.ini. The fixture initialises a
 * default installation and resolves the user data directory before each test, so every file is
 * looked for under mUser. Writes are checked for 0600 modes, for replacing a planted symlink
 * rather than writing through it, for leaving no temporary file, and for keeping the old file
 * whole when writing fails; the last test fills a small tmpfs to make it fail.
 */
#include "env/zqDirectories.h"
#include "env/zqXulProperties.h"
#include "hub/zqToken.h"
#include "support/EnvInstallation.h"
#include "support/LogCapture.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <map>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = boost::filesystem;

using zqtest::modeOf;
using zqtest::namesIn;

namespace {

class XulPropertiesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // init must come first: getUserDataDir derives its answer from the installation's layout.
        mInstallation.init();
        mUser = zqDirectories::getUserDataDir();
        // An ASSERT in SetUp stops the test before its body runs.
        ASSERT_TRUE(fs::is_directory(mUser));
    }

    // These names match the paths the getHubIniFile family returns.
    fs::path hubIni() const { return mUser / "hub.ini"; }
    fs::path installIdIni() const { return mUser / "installid.ini"; }
    fs::path storage() const { return mUser / "hubStorage.ini"; }
    fs::path storageTmp() const { return mUser / "hubStorageTmp.ini"; }

    zqtest::EnvInstallation mInstallation;
    fs::path mUser;
};

// application.ini

TEST_F(XulPropertiesTest, ApplicationIniIsReadOnceAndKept)
{
    // A reference to the kept tree: the file is parsed once and reused.
    const auto& tree = zqXulProperties::getApplicationIni();
    EXPECT_EQ(tree.get<std::string>("App.Name", ""), "Suite");
    EXPECT_EQ(tree.get<std::string>("App.Version", ""), "1.2.3");
    // A missing key gives the default passed in, here "".
    EXPECT_EQ(tree.get<std::string>("Crash Reporter.ServerURL", ""), "");

    zqtest::writeFile(mInstallation.bundle() / "Contents/Resources/application.ini", "[App]\nName=Changed\n");
    // The rewritten file is not seen, since the tree read first is kept.
    EXPECT_EQ(zqXulProperties::getApplicationIni().get<std::string>("App.Name", ""), "Suite");
}

TEST(XulProperties, MissingApplicationIniIsEmptyAndTriedAgainUntilItAppears)
{
    zqtest::EnvInstallation::Options options;
    options.applicationIni = false;
    zqtest::EnvInstallation installation(options);
    installation.init();
    const fs::path file = installation.bundle() / "Contents/Resources/application.ini";
    fs::create_directories(file.parent_path());
    zqtest::LogCapture capture;
    std::string readError = "untouched";
    // A missing file gives an empty tree and clears readError instead of filling it.
    EXPECT_TRUE(zqXulProperties::getApplicationIni(readError).empty());
    EXPECT_EQ(readError, "") << "a missing file is no read error";
    EXPECT_TRUE(zqXulProperties::getApplicationIni().empty());
    // Each call looks again and logs again, so two calls give two lines.
    EXPECT_EQ(capture.count("zqXulProperties::appendProfilePath: \"" + file.string() + "\" - file not found"), 2);

    zqtest::writeFile(file, "[App]\nVersion=4.5\n");
    // Once the file appears it is read; a missing file is not kept as empty.
    EXPECT_EQ(zqXulProperties::getApplicationIni().get<std::string>("App.Version", ""), "4.5");
}

TEST(XulProperties, UnreadableApplicationIniIsLoggedAndReadAsEmpty_MadeSafe)
{
    zqtest::EnvInstallation::Options options;
    options.applicationIniText = "[App]\nthis line has no equals sign\n";
    zqtest::EnvInstallation installation(options);
    installation.init();
    zqtest::LogCapture capture;
    std::string readError;
    // Nested in EXPECT_NO_THROW: a parse failure is logged and reported through readError, never
    // thrown.
    EXPECT_NO_THROW(EXPECT_TRUE(zqXulProperties::getApplicationIni(readError).empty()));
    EXPECT_TRUE(capture.contains(" ERROR zqHub.zqXulPro zqXulProperties::getApplicationIni: "));
    EXPECT_FALSE(readError.empty());
    // readError holds the same text that was logged.
    EXPECT_TRUE(capture.contains(readError)) << readError;

    // Mended later, it is read then, and no longer reported.
    zqtest::writeFile(installation.bundle() / "Contents/Resources/application.ini", "[App]\nName=Fixed\n");
    EXPECT_EQ(zqXulProperties::getApplicationIni(readError).get<std::string>("App.Name", ""), "Fixed");
    // A successful read clears readError.
    EXPECT_EQ(readError, "");
}

// hub.ini

TEST_F(XulPropertiesTest, HubIniHoldsExactlyTheTokenLineAndThePortLine)
{
    ASSERT_TRUE(zqXulProperties::saveOrReplaceHubIni(51234, "aB3dE6gH"));
    // Exactly two lines, token first, each ending in a newline.
    EXPECT_EQ(zqtest::readFile(hubIni()), "token=aB3dE6gH\nport=51234\n");

    int port = 0;
    std::string token;
    ASSERT_TRUE(zqXulProperties::getHubIni(port, token));
    EXPECT_EQ(port, 51234);
    EXPECT_EQ(token, "aB3dE6gH");

    ASSERT_TRUE(zqXulProperties::saveOrReplaceHubIni(-7, "x"));
    // The port is not checked on writing: -7 is stored as it is.
    EXPECT_EQ(zqtest::readFile(hubIni()), "token=x\nport=-7\n");
}

TEST_F(XulPropertiesTest, HubIniIsPrivateFromTheStartAndLeavesNoTemporaryFile_MadeSafe)
{
    ::umask(0);
    // An existing file with 0666 and a umask of 0 would let a file that kept its mode stay open to
    // all.
    zqtest::writeFile(hubIni(), "token=old\nport=1\n");
    fs::permissions(hubIni(), fs::perms(0666));
    ASSERT_TRUE(zqXulProperties::saveOrReplaceHubIni(2, "newtoken"));
    EXPECT_EQ(modeOf(hubIni()), 0600u);
    // Only hub.ini and logs remain, so whatever the write went through is gone.
    for (const std::string& name : namesIn(mUser))
        EXPECT_TRUE(name == "hub.ini" || name == "logs") << name;
}

TEST_F(XulPropertiesTest, APlantedSymlinkIsReplacedNotFollowed_MadeSafe)
{
    const fs::path victim = mInstallation.root() / "victim";
    zqtest::writeFile(victim, "precious");
    // hub.ini is a link to a file outside the user directory.
    fs::create_symlink(victim, hubIni());
    ASSERT_TRUE(zqXulProperties::saveOrReplaceHubIni(3, "tok"));
    // The victim keeps its content, and hub.ini becomes a regular file of its own.
    EXPECT_EQ(zqtest::readFile(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(hubIni()));
    EXPECT_EQ(zqtest::readFile(hubIni()), "token=tok\nport=3\n");
}

TEST_F(XulPropertiesTest, HubIniThatCannotBeWrittenIsNotPublishedAndReportsFalse_MadeSafe)
{
    ASSERT_TRUE(zqXulProperties::saveOrReplaceHubIni(4, "before"));
    // The user data directory is gone: nothing can be created in it.
    fs::remove_all(mUser);
    zqtest::LogCapture capture;
    EXPECT_FALSE(zqXulProperties::saveOrReplaceHubIni(5, "after"));
    EXPECT_TRUE(capture.contains("zqXulProperties::saveOrReplaceHubIni: \"" + hubIni().string() + "\" - file not found"));
    // The failed save does not make the user data directory again.
    EXPECT_FALSE(fs::exists(mUser));
}

// One hub.ini text with the return value, outputs and log messages it must give.
struct HubIniCase {
    const char* name;
    std::string content;
    bool result;
    int port;
    const char* token;
    // Message prefixes, in the order they must be logged.
    std::vector<std::string> errors;
};

// A case shows as its name in test lists and failure messages, not as bytes.
void PrintTo(const HubIniCase& c, std::ostream* os)
{
    *os << c.name;
}

class HubIniReader : public XulPropertiesTest, public ::testing::WithParamInterface<HubIniCase> {};

TEST_P(HubIniReader, ReadsPortAndTokenAndNamesWhatIsMissing)
{
    const HubIniCase& c = GetParam();
    zqtest::writeFile(hubIni(), c.content);
    zqtest::LogCapture capture;
    // The sentinels show which outputs the reader wrote; the NotIni case leaves both as they were.
    int port = -99;
    std::string token = "untouched";
    EXPECT_EQ(zqXulProperties::getHubIni(port, token), c.result);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(token, c.token);
    std::vector<std::string> errors;
    for (const auto& line : capture.lines())
        errors.push_back(zqtest::messageOf(line.second));
    ASSERT_EQ(errors.size(), c.errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i)
        EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
}

const std::string kNoPort = "zqXulProperties::getHubIni:  - no port saved in .ini file";
const std::string kNoToken = "zqXulProperties::getHubIni:  - no token saved in .ini file";

// The port must be a whole positive number that fits: 0, text, trailing text or overflow give port
// 0 and false. Blanks around keys and values are trimmed. A missing token sets kTokenMissing and
// false, an empty token is accepted, and a token equal to kTokenMissing counts as missing. One
// failing field does not stop the other from being set.
INSTANTIATE_TEST_SUITE_P(Cases, HubIniReader, ::testing::Values(
    HubIniCase{"Valid", "token=abcdefgh\nport=4000\n", true, 4000, "abcdefgh", {}},
    HubIniCase{"OnlyPort", "port=4000\n", false, 4000, kTokenMissing.c_str(), {kNoToken}},
    HubIniCase{"PortZero", "token=t\nport=0\n", false, 0, "t", {kNoPort}},
    HubIniCase{"PortNotANumber", "token=t\nport=abc\n", false, 0, "t", {kNoPort}},
    HubIniCase{"PortWithTrailingText", "token=t\nport=80x\n", false, 0, "t", {kNoPort}},
    HubIniCase{"PortOutOfRange", "token=t\nport=99999999999\n", false, 0, "t", {kNoPort}},
    HubIniCase{"NoPortNoToken", "other=1\n", false, 0, kTokenMissing.c_str(), {kNoPort, kNoToken}},
    HubIniCase{"BlanksAroundPort", "token=t\nport =  4001  \n", true, 4001, "t", {}},
    HubIniCase{"EmptyToken", "token=\nport=4002\n", true, 4002, "", {}},
    HubIniCase{"PlaceholderToken", "token=" + kTokenMissing + "\nport=4003\n",
               false, 4003, kTokenMissing.c_str(), {kNoToken}},
    HubIniCase{"NotIni", "token=t\njust words\n", false, -99, "untouched", {"zqXulProperties::getHubIni: exception:"}}),
    [](const ::testing::TestParamInfo<HubIniCase>& info) { return std::string(info.param.name); });

TEST_F(XulPropertiesTest, HubIniRetriesThreeTimesAHundredMillisecondsApart)
{
    zqtest::LogCapture capture;
    int port = 7;
    std::string token = "keep";
    const auto start = std::chrono::steady_clock::now();
    // Each of the three tries logs file not found, and port and token keep 7 and "keep".
    EXPECT_FALSE(zqXulProperties::getHubIniWithRetries(port, token, 3));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    // The upper bound catches waits far longer than 100 ms per try.
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    EXPECT_EQ(capture.count("zqXulProperties::getHubIni: \"" + hubIni().string() + "\" - file not found"), 3);
    EXPECT_EQ(port, 7);
    EXPECT_EQ(token, "keep");

    // Zero tries reports false.
    EXPECT_FALSE(zqXulProperties::getHubIniWithRetries(port, token, 0));
    ASSERT_TRUE(zqXulProperties::saveOrReplaceHubIni(9, "tok"));
    // A file that exists is read and the outputs are set.
    EXPECT_TRUE(zqXulProperties::getHubIniWithRetries(port, token, 3));
    EXPECT_EQ(port, 9);
}

// installid.ini

TEST_F(XulPropertiesTest, AFreshInstallIdFileHoldsTheAppSectionAndTheIdOnly)
{
    const std::string id = "0123456789abcdef0123456789abcdef";
    // No installid.ini yet, so an id is needed.
    EXPECT_TRUE(zqXulProperties::needGenerateInstallId());
    zqtest::LogCapture capture;
    EXPECT_TRUE(zqXulProperties::generateInstallId(id));
    // A new file holds only the App section and the id.
    EXPECT_EQ(zqtest::readFile(installIdIni()), "[App]\nInstallId=" + id + "\n");
    EXPECT_FALSE(zqXulProperties::needGenerateInstallId());
    // Exactly one info line, naming the id and the file.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{
        "zqXulProperties::generateInstallId: writing new installId: " + id + " to: \"" + installIdIni().string() + "\""});
}

TEST_F(XulPropertiesTest, InstallIdFilesArePrivateAndReplacedWhole_MadeSafe)
{
    ::umask(0);
    zqtest::writeFile(installIdIni(), "[App]\nInstallId=short\n");
    fs::permissions(installIdIni(), fs::perms(0644));
    // A 0644 file is replaced with a 0600 one even though the umask allows more.
    EXPECT_TRUE(zqXulProperties::generateInstallId(std::string(32, 'a')));
    EXPECT_EQ(modeOf(installIdIni()), 0600u);
    // Only installid.ini and logs remain, so nothing is left from the write.
    for (const std::string& name : namesIn(mUser))
        EXPECT_TRUE(name == "installid.ini" || name == "logs") << name;
}

TEST_F(XulPropertiesTest, InstallIdNeedsExactlyThirtyTwoCharacters)
{
    // Only the length of App.InstallId counts: 32 '#' are accepted, while 31 or 33, a key outside
    // [App], another section or an unreadable file all need a new id.
    const struct { std::string content; bool need; } cases[] = {
        {"[App]\nInstallId=" + std::string(31, 'a') + "\n", true},
        {"[App]\nInstallId=" + std::string(33, 'a') + "\n", true},
        {"[App]\nInstallId=" + std::string(32, '#') + "\n", false},
        {"InstallId=" + std::string(32, 'a') + "\n", true},
        {"[Other]\nInstallId=" + std::string(32, 'a') + "\n", true},
        {"[App]\nno equals sign\n", true},
    };
    for (const auto& c : cases) {
        zqtest::writeFile(installIdIni(), c.content);
        EXPECT_EQ(zqXulProperties::needGenerateInstallId(), c.need) << c.content;
    }
}

TEST_F(XulPropertiesTest, AnOldInstallIdFileKeepsItsOtherEntriesInOrder)
{
    zqtest::writeFile(installIdIni(),
        "top=1\n; a comment\n[App]\nFirst = a\nInstallId=old\nLast=z\n[Other]\nKey=v\n");
    // Other entries keep their order, blanks around '=' are dropped, the comment is lost and
    // InstallId is replaced where it stood.
    EXPECT_TRUE(zqXulProperties::generateInstallId(std::string(32, 'b')));
    EXPECT_EQ(zqtest::readFile(installIdIni()),
        "top=1\n[App]\nFirst=a\nInstallId=" + std::string(32, 'b') + "\nLast=z\n[Other]\nKey=v\n");

    zqtest::writeFile(installIdIni(), "[Other]\nKey=v\n");
    // Without an App section one is added at the end.
    EXPECT_TRUE(zqXulProperties::generateInstallId(std::string(32, 'c')));
    EXPECT_EQ(zqtest::readFile(installIdIni()), "[Other]\nKey=v\n[App]\nInstallId=" + std::string(32, 'c') + "\n");
}

TEST_F(XulPropertiesTest, AnInstallIdFileTheReaderRefusesIsReplacedByTheIdAlone)
{
    zqtest::writeFile(installIdIni(), "[App]\nno equals sign\n");
    zqtest::LogCapture capture;
    EXPECT_TRUE(zqXulProperties::generateInstallId(std::string(32, 'd')));
    EXPECT_EQ(zqtest::readFile(installIdIni()), "[App]\nInstallId=" + std::string(32, 'd') + "\n");
    // The unreadable file is reported at INFO level and replaced by the id alone.
    EXPECT_TRUE(capture.contains(" INFO  zqHub.zqXulPro zqXulProperties::generateInstallId: read exception:"));
}

TEST_F(XulPropertiesTest, AnInstallIdTreeTheWriterRefusesLeavesTheOldFileAndReportsFalse_Mended)
{
    // A top-level key that the id's section would have to share its name with.
    const std::string old = "App=value\n";
    zqtest::writeFile(installIdIni(), old);
    zqtest::LogCapture capture;
    // The writer throws internally; generateInstallId logs it at ERROR level and returns false.
    EXPECT_FALSE(zqXulProperties::generateInstallId(std::string(32, 'e')));
    EXPECT_TRUE(capture.contains(" ERROR zqHub.zqXulPro zqXulProperties::generateInstallId: write exception:"));
    // The old file is left as it was.
    EXPECT_EQ(zqtest::readFile(installIdIni()), old);
}

// hubStorage.ini

TEST_F(XulPropertiesTest, StorageKeysStayWholeDotsIncluded)
{
    // Dots in keys do not make sections: "client.window.x" is written and read as one key.
    const std::map<std::string, std::string> entries = {
        {"autostart", "/profiles/a"}, {"client.window.x", "10"}, {"zeta", ""},
    };
    ASSERT_TRUE(zqXulProperties::saveHubStorage(entries));
    // Lines follow the map's key order, and an empty value gives "zeta=".
    EXPECT_EQ(zqtest::readFile(storage()), "autostart=/profiles/a\nclient.window.x=10\nzeta=\n");

    std::map<std::string, std::string> read = {{"stale", "x"}};
    // Reading replaces the map's contents: the stale entry is gone.
    EXPECT_TRUE(zqXulProperties::tryReadHubStorage(read));
    EXPECT_EQ(read, entries);
}

TEST_F(XulPropertiesTest, StorageValuesKeepEqualsSignsAndInnerBlanks)
{
    const std::map<std::string, std::string> entries = {
        {"json", "{\"a\":1,\"b\":\"x=y\"}"}, {"k;mid", "a b  c"}, {"w]", "[v]"},
    };
    ASSERT_TRUE(zqXulProperties::saveHubStorage(entries));
    std::map<std::string, std::string> read;
    EXPECT_TRUE(zqXulProperties::tryReadHubStorage(read));
    EXPECT_EQ(read, entries);
}

TEST_F(XulPropertiesTest, FirstStorageSaveLogsNothingLaterSavesGoThroughTheTemporaryFile)
{
    {
        zqtest::LogCapture capture;
        ASSERT_TRUE(zqXulProperties::saveHubStorage({{"a", "1"}}));
        // The first save finds no file and logs nothing.
        EXPECT_TRUE(capture.lines().empty());
    }
    zqtest::LogCapture capture;
    ASSERT_TRUE(zqXulProperties::saveHubStorage({{"a", "2"}}));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"zqXulProperties::saveHubStorage saving to temp file first"});
    // Later saves go through the temporary file, which is gone once the save ends.
    EXPECT_FALSE(fs::exists(storageTmp()));
    EXPECT_EQ(zqtest::readFile(storage()), "a=2\n");
}

TEST_F(XulPropertiesTest, StorageFilesArePrivate_MadeSafe)
{
    ::umask(0);
    ASSERT_TRUE(zqXulProperties::saveHubStorage({{"a", "1"}}));
    EXPECT_EQ(modeOf(storage()), 0600u);
    // A widened mode on the existing file is not kept by the next save.
    fs::permissions(storage(), fs::perms(0644));
    ASSERT_TRUE(zqXulProperties::saveHubStorage({{"a", "2"}}));
    EXPECT_EQ(modeOf(storage()), 0600u);
}

TEST_F(XulPropertiesTest, AnEmptyMapWritesAnEmptyFileThatReadsAsEmpty)
{
    ASSERT_TRUE(zqXulProperties::saveHubStorage({}));
    EXPECT_EQ(zqtest::readFile(storage()), "");
    std::map<std::string, std::string> read = {{"x", "y"}};
    // An empty file reads as an empty map and returns true, clearing what the map held.
    EXPECT_TRUE(zqXulProperties::tryReadHubStorage(read));
    EXPECT_TRUE(read.empty());
}

TEST_F(XulPropertiesTest, ASectionInTheStorageFileReadsAsItsNameWithAnEmptyValue)
{
    zqtest::writeFile(storage(), "a=1\n[section]\ninner=2\n");
    std::map<std::string, std::string> read;
    EXPECT_TRUE(zqXulProperties::tryReadHubStorage(read));
    // A section header becomes a key with an empty value; the keys under it are not read.
    EXPECT_EQ(read, (std::map<std::string, std::string>{{"a", "1"}, {"section", ""}}));
}

TEST_F(XulPropertiesTest, ASectionTheStorageCouldNeverWriteBackIsLeftOutWithAWarningNamingIt_MadeSound)
{
    const struct {
        const char* header;
        const char* warned;  // the entry's name as the warning quotes it
    } cases[] = {
        {"[a=b]", "\"a=b\""}, {"[]", "\"\""}, {"[;x]", "\";x\""}, {"[#x]", "\"#x\""}, {"[ [y ]", "\"[y\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string text = std::string("keep=1\n") + c.header + "\nc=v\n[later]\nd=2\n";
        zqtest::writeFile(storage(), text);
        zqtest::LogCapture capture;
        std::map<std::string, std::string> read;
        EXPECT_TRUE(zqXulProperties::tryReadHubStorage(read));
        // The bad header and the entry under it are left out, while the later section is still
        // read.
        EXPECT_EQ(read, (std::map<std::string, std::string>{{"keep", "1"}, {"later", ""}}));
        // Exactly one line: the warning naming the entry left out.
        EXPECT_EQ(capture.lines().size(), 1u);
        EXPECT_TRUE(capture.contains(std::string(" WARN  zqHub.zqXulPro zqXulProperties::tryReadHubStorage: "
                                                 "leaving out an entry that the storage file cannot hold: ")
                                     + c.warned));
        // Reading changes nothing; the next save writes what the table holds.
        EXPECT_EQ(zqtest::readFile(storage()), text);
        ASSERT_TRUE(zqXulProperties::saveHubStorage(read));
        // Saving what was read writes only the two entries kept.
        EXPECT_EQ(zqtest::readFile(storage()), "keep=1\nlater=\n");
    }
}

TEST_F(XulPropertiesTest, AMissingOrBrokenStorageFileReadsAsEmpty)
{
    std::map<std::string, std::string> read = {{"x", "y"}};
    {
        zqtest::LogCapture capture;
        // A missing file gives false, an empty map and an info line.
        EXPECT_FALSE(zqXulProperties::tryReadHubStorage(read));
        EXPECT_TRUE(read.empty());
        EXPECT_EQ(capture.messages(),
                  std::vector<std::string>{"zqXulProperties::tryReadHubStorage storage file not found, first run?"});
    }
    zqtest::writeFile(storage(), "a=1\nbroken line\n");
    // The temporary file holds b=2, yet it is not used in place of the broken file.
    zqtest::writeFile(storageTmp(), "b=2\n");
    zqtest::LogCapture capture;
    read = {{"x", "y"}};
    EXPECT_FALSE(zqXulProperties::tryReadHubStorage(read));
    EXPECT_TRUE(read.empty());
    // A broken file also gives false and an empty map, with the exception logged at ERROR level.
    EXPECT_TRUE(capture.contains(" ERROR zqHub.zqXulPro zqXulProperties::tryReadHubStorage exception: "));
}

TEST_F(XulPropertiesTest, ALeftoverTemporaryFileIsReplacedAndNeverRead)
{
    ASSERT_TRUE(zqXulProperties::saveHubStorage({{"a", "1"}}));
    zqtest::writeFile(storageTmp(), "leftover=1\n");
    std::map<std::string, std::string> read;
    // The temporary file left over is not read; only hubStorage.ini counts.
    EXPECT_TRUE(zqXulProperties::tryReadHubStorage(read));
    EXPECT_EQ(read, (std::map<std::string, std::string>{{"a", "1"}}));
    ASSERT_TRUE(zqXulProperties::saveHubStorage({{"b", "2"}}));
    // The next save replaces the leftover and removes it.
    EXPECT_FALSE(fs::exists(storageTmp()));
    EXPECT_EQ(zqtest::readFile(storage()), "b=2\n");
}

TEST_F(XulPropertiesTest, ASymlinkPlantedAtTheTemporaryNameIsNotFollowed_MadeSafe)
{
    ASSERT_TRUE(zqXulProperties::saveHubStorage({{"a", "1"}}));
    const fs::path victim = mInstallation.root() / "victim";
    zqtest::writeFile(victim, "precious");
    // A link at the temporary name points to a file outside the user directory.
    fs::create_symlink(victim, storageTmp());
    ASSERT_TRUE(zqXulProperties::saveHubStorage({{"a", "2"}}));
    // The victim is untouched and the save still goes into hubStorage.ini.
    EXPECT_EQ(zqtest::readFile(victim), "precious");
    EXPECT_EQ(zqtest::readFile(storage()), "a=2\n");
}

TEST_F(XulPropertiesTest, AnUnreadableStorageFileIsMovedAsideBeforeTheNextSave_Mended)
{
    const std::string broken = "a=1\nbroken line\n";
    zqtest::writeFile(storage(), broken);
    zqtest::LogCapture capture;
    // Before saving, the file that cannot be read is moved aside under a name starting
    // "hubStorage.ini.unreadable-".
    ASSERT_TRUE(zqXulProperties::saveHubStorage({{"b", "2"}}));
    EXPECT_EQ(zqtest::readFile(storage()), "b=2\n");
    EXPECT_TRUE(capture.contains(" ERROR zqHub.zqXulPro zqXulProperties::saveHubStorage: unreadable storage file "));

    std::vector<fs::path> aside;
    for (fs::directory_iterator it(mUser), end; it != end; ++it) {
        if (it->path().filename().string().rfind("hubStorage.ini.unreadable-", 0) == 0)
            aside.push_back(it->path());
    }
    // Exactly one such file, holding the broken text unchanged.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(zqtest::readFile(aside[0]), broken);
    // Logged before it is replaced.
    const auto messages = capture.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].rfind("zqXulProperties::saveHubStorage: unreadable storage file ", 0), 0u);
}

TEST_F(XulPropertiesTest, EntriesTheIniFormatCannotHoldAreRefusedWithoutTouchingTheFile_MadeSafe)
{
    ASSERT_TRUE(zqXulProperties::saveHubStorage({{"kept", "1"}}));
    // Keys must be non-empty, hold no '=' or line breaks, not start with ';', '#' or '[' even
    // after a leading form feed, and carry no blank at either end; values must hold no line breaks
    // and no blank at either end.
    const struct { const char* name; std::string key; std::string value; } cases[] = {
        {"empty key", "", "v"},
        {"empty key and value", "", ""},
        {"equals in key", "a=b", "v"},
        {"line feed in key", "a\nb", "v"},
        {"carriage return in key", "a\rb", "v"},
        {"leading semicolon", ";a", "v"},
        {"leading hash", "#a", "v"},
        {"leading bracket", "[a", "v"},
        {"leading blank", " a", "v"},
        {"trailing blank", "a ", "v"},
        {"trailing tab", "a\t", "v"},
        {"trailing vertical tab", "a\v", "v"},
        {"leading form feed before a semicolon", "\f;a", "v"},
        {"line feed in value", "a", "one\ntwo"},
        {"carriage return in value", "a", "one\rtwo"},
        {"leading blank in value", "a", " spaced"},
        {"trailing tab in value", "a", "spaced\t"},
    };
    for (const auto& c : cases) {
        // A valid entry beside the bad one shows that one bad entry refuses the whole map.
        const std::map<std::string, std::string> entries = {{"fine", "1"}, {c.key, c.value}};
        EXPECT_THROW(zqXulProperties::saveHubStorage(entries), std::exception) << c.name;
        // The refusal comes before anything is written: the old file and no temporary file remain.
        EXPECT_EQ(zqtest::readFile(storage()), "kept=1\n") << c.name;
        EXPECT_FALSE(fs::exists(storageTmp())) << c.name;
    }
}

TEST_F(XulPropertiesTest, AStorageFileThatCannotBeCreatedReportsFalseAndKeepsTheOld)
{
    ASSERT_TRUE(zqXulProperties::saveHubStorage({{"a", "1"}}));
    // A directory at the temporary name cannot be replaced by a file.
    fs::create_directory(storageTmp());
    zqtest::writeFile(storageTmp() / "inside", "x");
    zqtest::LogCapture capture;
    EXPECT_FALSE(zqXulProperties::saveHubStorage({{"a", "2"}}));
    // The save reports false and the old content stays.
    EXPECT_EQ(zqtest::readFile(storage()), "a=1\n");
    EXPECT_TRUE(capture.contains("zqXulProperties::saveHubStorage: \"" + storageTmp().string()
                                 + "\" - file not found (could not be created)"));
}

} // namespace

namespace {

TEST_F(XulPropertiesTest, AFullDiskKeepsTheOldFilesWhole_MadeSafe)
{
    const fs::path user = mUser;
    const int verdict = zqtest::runInPrivateMountNamespace([&] {
        // A 64k tmpfs over the user directory inside a private namespace; each non-zero return
        // names the check that failed.
        if (::mount("tmpfs", user.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            return zqtest::kCannotIsolate;
        // The three files are first written while there is still room.
        if (!zqXulProperties::saveOrReplaceHubIni(1, "oldtoken") || !zqXulProperties::saveHubStorage({{"k", "old"}})
            || !zqXulProperties::generateInstallId(std::string(32, 'a')))
            return 1;
        std::ofstream filler((user / "filler").string(), std::ios::binary);
        const std::string block(4096, 'f');
        // Flushing after each block makes a full disk fail the stream, which ends the loop.
        while (filler.write(block.data(), block.size()))
            filler.flush();

        // 200000 characters, far more than the 64k mount can hold, so each write must fail.
        const std::string big(200000, 'v');
        if (zqXulProperties::saveOrReplaceHubIni(2, big))
            return 2;
        // saveHubStorage reports a failed write by throwing, while the other two return false.
        try {
            zqXulProperties::saveHubStorage({{"k", big}});
            return 3;
        } catch (const std::exception&) {
        }
        if (zqXulProperties::generateInstallId(big))
            return 4;
        if (zqtest::readFile(user / "hub.ini") != "token=oldtoken\nport=1\n")
            return 5;
        if (zqtest::readFile(user / "hubStorage.ini") != "k=old\n")
            return 6;
        if (zqtest::readFile(user / "installid.ini") != "[App]\nInstallId=" + std::string(32, 'a') + "\n")
            return 7;
        // Nothing half-written is left beside them.
        for (fs::directory_iterator it(user), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            if (name != "filler" && name != "hub.ini" && name != "hubStorage.ini" && name != "installid.ini")
                return 8;
        }
        return 0;
    });
    if (verdict == zqtest::kCannotIsolate)
        GTEST_SKIP() << "no private mount namespace for this user";
    EXPECT_EQ(verdict, 0);
}

} // namespace
