// Starting the main client application as the hub's start-up does: the
// autostart list of the storage, the default profile, and the hub's own
// "run.zqClient" requests with real child processes.

#include "methods/ClientAppHub.h"
#include "methods/zqStartUpClient.h"

#include "env/zqDirectories.h"
#include "hub/zqHubException.h"
#include "support/HubLogCapture.h"
#include "support/MethodsTestHelpers.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>

#include <chrono>
#include <string>
#include <vector>

using namespace zqtest;
namespace fs = boost::filesystem;
using std::chrono::milliseconds;

namespace {

// The log line written once for each profile the start-up begins; tests count it per directory.
std::string profileLine(const std::string& dir) { return "runFirstZQClient: starting profile: " + dir; }

class StartUpClientTest : public ClientAppHub {
protected:
    StartUpClientTest()
    {
        // Each test gets two empty profile directories and one regular file, and starts with a
        // cleared log so that counts see only its own start-ups.
        fs::create_directory(dirA());
        fs::create_directory(dirB());
        writeFile(regularFile(), "not a profile");
        HubLogCapture::instance().clear();
    }

    fs::path dirA() const { return mProfiles.path() / "profile A"; }
    fs::path dirB() const { return mProfiles.path() / "profile B"; }
    fs::path regularFile() const { return mProfiles.path() / "a file"; }
    fs::path defaultProfile() const { return zqDirectories::getDefaultProfileDir(); }

    // $A, $B and $FILE stand for the paths above.
    std::string expand(std::string text) const
    {
        // The replacement is textual, so "$A/none" becomes a path under profile A that does not
        // exist.
        boost::algorithm::replace_all(text, "$A", dirA().string());
        boost::algorithm::replace_all(text, "$B", dirB().string());
        boost::algorithm::replace_all(text, "$FILE", regularFile().string());
        return text;
    }

    void runFirstFromStorage()
    {
        // runFirstZQClient reads the autostart list from mStorage on the hub's loop; the 0 is only
        // a value for onLoop to return.
        mHub->onLoop([this] {
            zqStartUpClient::runFirstZQClient(mHub->hub(), mStorage);
            return 0;
        });
    }

    // The reason of the zqHubException that the start raised, or "" when it raised none.
    std::string failureOf(const std::function<void()>& start)
    {
        // An exception thrown in start reaches this point through onLoop. Only zqHubException is
        // caught, so others, such as boost's filesystem_error, pass on to the test. Every start
        // failure caught here must carry code -32900.
        try {
            mHub->onLoop([&] {
                start();
                return 0;
            });
        } catch (const zqHubException& e) {
            EXPECT_EQ(-32900, e.code);
            return e.reason;
        }
        return std::string();
    }
};

struct AutostartCase {
    const char* name;
    const char* autostart;  // nullptr: no key
    const char* started;    // "$A" or "default"
};

// Lets gtest print a failing case by its name.
void PrintTo(const AutostartCase& c, std::ostream* out) { *out << c.name; }

class AutostartListTest : public StartUpClientTest, public ::testing::WithParamInterface<AutostartCase> {};

// A non-string entry, cut-off text or a value that is not an array drops the whole list in favour
// of the default profile. A regular file is skipped and the next entry is used.
const AutostartCase kAutostartCases[] = {
    {"NoKey", nullptr, "default"},
    {"EmptyArray", "[]", "default"},
    {"OneDirectory", R"(["$A"])", "$A"},
    {"DirectoryAndNumberDropTheWholeList", R"(["$A",5])", "default"},
    {"TextCutOffInsideTheArray", R"(["$A",")", "default"},
    {"NotAnArray", R"({"p":"$A"})", "default"},
    {"RegularFileIsSkipped", R"(["$FILE","$A"])", "$A"},
    {"MissingDirectoriesOnly", R"(["$A/none"])", "default"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AutostartListTest, ::testing::ValuesIn(kAutostartCases),
                         [](const ::testing::TestParamInfo<AutostartCase>& info) { return info.param.name; });

} // namespace

TEST_P(AutostartListTest, DecidesTheProfileStartedAtOnce)
{
    const AutostartCase& c = GetParam();
    // With no autostart text, the storage key is never set.
    if (c.autostart)
        setAutostart(expand(c.autostart));
    const bool toDefault = std::string(c.started) == "default";
    const std::string profile = toDefault ? defaultProfile().string() : expand(c.started);

    runFirstFromStorage();

    // Exactly one child gets the chosen profile and one profile line is logged. The default
    // directory exists only when it was the fallback, and then with mode 0700.
    EXPECT_EQ(zqappArgv({"-profile", profile}), newRecord().arguments);
    EXPECT_EQ(1u, HubLogCapture::instance().count("runFirstZQClient: starting profile: "));
    EXPECT_EQ(toDefault, fs::is_directory(defaultProfile()));
    if (toDefault) {
        EXPECT_EQ(0700u, modeOf(defaultProfile()));
    }
}

TEST_F(StartUpClientTest, TwoDirectoriesAreBothLoggedAtTheCallAndTheSecondStartsTwoSecondsLater)
{
    setAutostart(expand(R"(["$A","$B"])"));
    const auto before = std::chrono::steady_clock::now();

    runFirstFromStorage();

    EXPECT_EQ(1u, HubLogCapture::instance().count(profileLine(dirA().string())));
    EXPECT_EQ(1u, HubLogCapture::instance().count(profileLine(dirB().string())));
    EXPECT_EQ(zqappArgv({"-profile", dirA().string()}), newRecord().arguments);
    EXPECT_EQ(zqappArgv({"-profile", dirB().string()}), newRecord().arguments);
    // Both records have been read by now, so the elapsed time shows that the second start came no
    // sooner than 2000 ms after the call.
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(2000));
    EXPECT_FALSE(fs::exists(defaultProfile()));
}

TEST_F(StartUpClientTest, MissingProgramRaisesTheFailedRequestsErrorForOneProfileOnly)
{
    // With no autostart, the default profile is started, and the single failure keeps its detailed
    // message with the code.
    removeZQApp();
    EXPECT_EQ("message: Can't locate zqapp executable, code: -32900", failureOf([this] { runFirstFromStorage(); }));

    setAutostart(expand(R"(["$A","$B"])"));
    // With two profiles, the general message is raised instead of the detailed one.
    EXPECT_EQ("unable to start zqClient", failureOf([this] { runFirstFromStorage(); }));
}

TEST_F(StartUpClientTest, DefaultProfileThatCannotBeCreatedRaisesTheFileSystemError)
{
    // A regular file where the default profile's parent directory belongs makes its creation fail
    // before any child is started.
    fs::create_directories(defaultProfile().parent_path().parent_path());
    writeFile(defaultProfile().parent_path(), "in the way");

    EXPECT_THROW(runFirstFromStorage(), fs::filesystem_error);
    EXPECT_EQ(0u, recordCount());
}

TEST_F(StartUpClientTest, EveryArgumentSetIsStartedAtOnceAndOneBadSetFailsAlone)
{
    // The middle set is not an array: it is logged like the others, fails alone and is logged as
    // an exception, so only two children start.
    const zqJson::Array sets{zqJson::Array{"-profile", dirA().string()}, zqJson::Value("not an array"),
                             zqJson::Array{"-profile", dirB().string()}};

    EXPECT_EQ("", failureOf([&] { zqStartUpClient::runFirstZQClient(mHub->hub(), sets); }));

    const std::vector<FakeAppRecord> started = newRecords(2);
    EXPECT_EQ(zqappArgv({"-profile", dirA().string()}), started[0].arguments);
    EXPECT_EQ(zqappArgv({"-profile", dirB().string()}), started[1].arguments);
    EXPECT_EQ(3u, HubLogCapture::instance().count("runFirstZQClient: starting zqapp with arguments"));
    EXPECT_EQ(1u, HubLogCapture::instance().count("runZQAppsWithArguments exception: "));
}

TEST_F(StartUpClientTest, NoArgumentSetsStartNothing)
{
    EXPECT_EQ("unable to start zqClient",
              failureOf([this] { zqStartUpClient::runFirstZQClient(mHub->hub(), zqJson::Array()); }));
    EXPECT_EQ(0u, HubLogCapture::instance().count("zqMethodRunApp::startProcess pid: "));
}

TEST_F(StartUpClientTest, ArgumentSetsThatAllFailRaiseUnableToStart)
{
    removeZQApp();
    // Both sets fail, one because the program is missing and one because it is empty, so the
    // general error is raised.
    const zqJson::Array sets{zqJson::Array{"-profile", dirA().string()}, zqJson::Array()};
    EXPECT_EQ("unable to start zqClient", failureOf([&] { zqStartUpClient::runFirstZQClient(mHub->hub(), sets); }));
}

// As at start-up: the starts are made before the loop runs. The first child
// ends at once, the hub has nothing left to wait for and stops, and the
// second profile's start, still on its timer, never happens.
TEST_F(StartUpClientTest, ScheduledStartNeverHappensOnceTheHubHasStopped)
{
    HubHarness::Options options;
    // Without the held blocker and without an automatic start, the loop can end once its only
    // child exits.
    options.holdBlocker = false;
    options.start = false;
    makeHub(options, zqMethodRestart::defaultDurations());
    ScopedEnv exitAtOnce("FAKEAPP_MODE", "exit");
    setAutostart(expand(R"(["$A","$B"])"));

    runFirstFromStorage();
    mHub->start();

    EXPECT_TRUE(mHub->waitLoopEnded(kEventWait));
    EXPECT_EQ(zqappArgv({"-profile", dirA().string()}), newRecord().arguments);
    // Waiting 3000 ms, past the 2000 ms delay shown above, confirms that the second start never
    // came.
    EXPECT_FALSE(waitUntil([this] { return recordCount() > 1; }, milliseconds(3000)));
}
