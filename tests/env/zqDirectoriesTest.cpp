/*
 * Tests for zqDirectories, the static service that turns the executable path given to init into
 * bundle, runtime, per-user, update-root and log locations. Each test starts from a known state by
 * calling init itself or through EnvInstallation::init, whose Options choose whether there is a
 * bundle and what application.ini holds. Several getters keep their first answer for the rest of
 * the run, so within a test the order of calls and working-directory changes matters. The
 * parameterised suites feed application.ini texts through the installation and compare both the
 * directory returned and the fallback warning counted by LogCapture.
 */
#include "env/zqDirectories.h"
#include "env/zqXulProperties.h"
#include "support/EnvInstallation.h"
#include "support/LogCapture.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

namespace fs = boost::filesystem;

using zqtest::modeOf;

namespace {

// Changes the working directory for one test and goes back afterwards.
class ScopedCurrentDir {
public:
    // The old working directory is read before switching, so the destructor can go back even when
    // an assertion ends the test early; if the switch throws, nothing has changed yet.
    explicit ScopedCurrentDir(const fs::path& dir) : mOld(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCurrentDir() { fs::current_path(mOld); }

private:
    // Stored as current_path returned it, so the same string goes back to current_path on restore.
    fs::path mOld;
};

TEST(zqDirectories, ExecutablePathIsNormalisedByItsElements)
{
    // The path need not exist, so the normalising is done on the text: "." is dropped and "x/.."
    // cancels out, leaving ".../MacOS/hub".
    zqDirectories::init("/A/B.app/Contents/MacOS/./x/../hub");
    EXPECT_EQ(zqDirectories::getExecutableFile(), "/A/B.app/Contents/MacOS/hub");
    // The bin dir is the parent of the already normalised executable file, not of the raw
    // argument.
    EXPECT_EQ(zqDirectories::getBinDir(), "/A/B.app/Contents/MacOS");
}

TEST(zqDirectories, ABundleGivesItsResourcesContentsBackupAndRuntimeDirectories)
{
    zqtest::EnvInstallation installation;
    installation.init();
    // The default installation is a .app bundle with zqhub in Contents/MacOS; every expectation
    // below is a fixed offset from this root.
    const fs::path bundle = installation.bundle();
    EXPECT_EQ(zqDirectories::getExecutableFile(), (bundle / "Contents/MacOS/zqhub").string());
    EXPECT_EQ(zqDirectories::getBinDir(), (bundle / "Contents/MacOS").string());
    EXPECT_EQ(zqDirectories::getAppDir(), (bundle / "Contents/Resources").string());
    EXPECT_EQ(zqDirectories::getAppIniFile(), (bundle / "Contents/Resources/application.ini").string());
    EXPECT_EQ(zqDirectories::getInstallDir(), bundle.string());
    EXPECT_EQ(zqDirectories::getApplyToDir(), bundle.string());
    EXPECT_EQ(zqDirectories::getContentsDir(), (bundle / "Contents").string());
    // The backup directory is a sibling of Contents named "Contents.old", not a folder inside it.
    EXPECT_EQ(zqDirectories::getBackupDir(), (bundle / "Contents.old").string());
    // The same prefix stripping that relativePath does: install dir plus "/" removed from the app
    // dir.
    EXPECT_EQ(zqDirectories::getAppDirRelativeToInstallDir(), "Contents/Resources");
    // The Current link is resolved to the version it points at.
    const fs::path versions = fs::canonical(bundle / "Contents/Frameworks/XUL.framework/Versions");
    EXPECT_EQ(zqDirectories::getXreDir(), (versions / "1.0").string());
}

TEST(zqDirectories, WithoutABundleTheExecutableDirectoryStandsIn)
{
    zqtest::EnvInstallation::Options options;
    // With no .app folder the executable directory is used for the app dir and the bin dir, and
    // the runtime is looked for beside it.
    options.bundle = false;
    zqtest::EnvInstallation installation(options);
    installation.init();
    const fs::path binDir = installation.executable().parent_path();
    EXPECT_EQ(zqDirectories::getAppDir(), binDir.string());
    EXPECT_EQ(zqDirectories::getBinDir(), binDir.string());
    // Two parent steps up from the bin dir: for a bin dir "/r/x/y" the install dir is "/r", the
    // same two steps that lead from Contents/MacOS to the .app in a bundle.
    EXPECT_EQ(zqDirectories::getInstallDir(), binDir.parent_path().parent_path().string());
    // Without a framework, getXreDir is the "xulrunner" folder inside the bin dir.
    EXPECT_EQ(zqDirectories::getXreDir(), (binDir / "xulrunner").string());
}

TEST(zqDirectories, ARuntimeFrameworkWithoutAUsableLibraryFallsBackToXulrunner)
{
    // Two ways the framework library can be unusable: the file is gone, or it is there but cannot
    // be executed.
    const struct { const char* name; bool removeLibrary; } cases[] = {
        {"library missing", true}, {"library not executable", false},
    };
    for (const auto& c : cases) {
        zqtest::EnvInstallation installation;
        // The bundle exists before init, so the library is changed before zqDirectories looks at
        // the layout.
        const fs::path library = installation.bundle() / "Contents/Frameworks/XUL.framework/Versions/1.0/XUL";
        // The other branch sets 0644, which keeps the file readable but drops every execute bit.
        if (c.removeLibrary)
            fs::remove(library);
        else
            fs::permissions(library, fs::perms(0644));
        installation.init();
        // In both cases the runtime is looked for in Contents/Resources/xulrunner; the case name
        // labels any failure.
        EXPECT_EQ(zqDirectories::getXreDir(), (installation.bundle() / "Contents/Resources/xulrunner").string())
            << c.name;
    }
}

TEST(zqDirectories, ABundlePathThatDoesNotFitTheBufferCountsAsNoBundle)
{
    // The first component alone has 1000 characters, so the bin dir is 1026 characters and the
    // executable path 1032, too long for the bundle lookup; the .app in the path is then ignored.
    const std::string deep = "/" + std::string(1000, 'd') + "/Suite.app/Contents/MacOS";
    zqDirectories::init(deep + "/zqhub");
    // Treated as no bundle: the app dir is the executable directory itself rather than
    // Contents/Resources.
    EXPECT_EQ(zqDirectories::getAppDir(), deep);
    EXPECT_EQ(zqDirectories::getXreDir(), deep + "/xulrunner");
}

TEST(zqDirectories, RelativePathWalksUpToTheBase)
{
    // The base and the separator after it are stripped; an equal path gives "", and a path outside
    // the base comes back unchanged, still absolute.
    const struct { const char* base; const char* path; const char* relative; } cases[] = {
        {"/a", "/a/b/c", "b/c"},
        {"/a", "/a", ""},
        {"/x", "/a/b", "/a/b"},
        {"/Applications/Suite.app", "/Applications/Suite.app/Contents/Resources", "Contents/Resources"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zqDirectories::relativePath(c.base, c.path), c.relative) << c.base << " " << c.path;
}

TEST(zqDirectories, CopyRecursiveCopiesATreeWithItsPermissions)
{
    zqtest::TempDir dir;
    const fs::path from = dir.path() / "from";
    fs::create_directories(from / "sub");
    zqtest::writeFile(from / "a.txt", "a");
    zqtest::writeFile(from / "sub" / "run.sh", "#!/bin/sh\n");
    // 0750 differs from both 0755 and 0644, so a copy that took default modes instead of the
    // source's would not match.
    fs::permissions(from / "sub" / "run.sh", fs::perms(0750));
    fs::permissions(from / "sub", fs::perms(0750));

    // The target "to" does not exist yet; copyRecursive creates it and everything below it.
    zqDirectories::copyRecursive(from.string(), (dir.path() / "to").string());
    EXPECT_EQ(zqtest::readFile(dir.path() / "to" / "a.txt"), "a");
    EXPECT_EQ(zqtest::readFile(dir.path() / "to" / "sub" / "run.sh"), "#!/bin/sh\n");
    // The mode of both the file and the directory is compared, so permissions are carried over for
    // both kinds of entry.
    EXPECT_EQ(modeOf(dir.path() / "to" / "sub" / "run.sh"), 0750u);
    EXPECT_EQ(modeOf(dir.path() / "to" / "sub"), 0750u);
}

TEST(zqDirectories, CopyRecursiveFailsOnAnExistingTargetAndLeavesIt)
{
    zqtest::TempDir dir;
    zqtest::writeFile(dir.path() / "from", "new");
    zqtest::writeFile(dir.path() / "to", "old");
    // The target already exists as a file, so the copy throws instead of overwriting it, and "old"
    // must still be there afterwards.
    EXPECT_THROW(zqDirectories::copyRecursive((dir.path() / "from").string(), (dir.path() / "to").string()),
                 std::exception);
    EXPECT_EQ(zqtest::readFile(dir.path() / "to"), "old");

    fs::create_directory(dir.path() / "fromDir");
    fs::create_directory(dir.path() / "toDir");
    // An existing directory at the target also throws; copyRecursive does not merge into it.
    EXPECT_THROW(zqDirectories::copyRecursive((dir.path() / "fromDir").string(), (dir.path() / "toDir").string()),
                 std::exception);

    // Nothing at the source: nothing happens.
    zqDirectories::copyRecursive((dir.path() / "missing").string(), (dir.path() / "elsewhere").string());
    // A missing source neither throws nor creates the target.
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(zqDirectories, CreateDirectoriesMakesPrivateParentsAndTellsWhetherItMadeTheLast_MadeSafe)
{
    zqtest::TempDir dir;
    ::umask(022);
    // With umask 022 a plain mkdir would give 0755, so the 0700 expected below shows the mode is
    // set for every level made, the intermediate "a" included.
    const fs::path deep = dir.path() / "a" / "b" / "c";
    EXPECT_TRUE(zqDirectories::createDirectories(deep.string()));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(modeOf(deep), 0700u);
    EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
    // The directory now exists, so the call returns false: the result only says whether the last
    // level was made by this call.
    EXPECT_FALSE(zqDirectories::createDirectories(deep.string()));

    zqtest::writeFile(dir.path() / "file", "x");
    // "file" is a regular file, so nothing can be made below it and the call throws rather than
    // returning false.
    EXPECT_THROW(zqDirectories::createDirectories((dir.path() / "file" / "sub").string()), std::exception);
}

TEST(zqDirectories, CreateDirectoriesWithATrailingSlashTellsItMadeTheDirectory_Mended)
{
    zqtest::TempDir dir;
    const fs::path deep = dir.path() / "a" / "b";
    // The trailing slash must not make the last component look empty: "a/b/" still reports that b
    // was made.
    EXPECT_TRUE(zqDirectories::createDirectories(deep.string() + "/"));
    EXPECT_TRUE(fs::is_directory(deep));
    // Doubled trailing slashes on an existing directory give false, just like the plain path.
    EXPECT_FALSE(zqDirectories::createDirectories(deep.string() + "//"));
}

TEST(zqDirectories, UserDataDirectoryIsTheProfilePathUnderApplicationSupportCreatedPrivate_MadeSafe)
{
    zqtest::EnvInstallation installation;
    installation.init();
    ::umask(022);
    // The user data directory is made on demand, private like its parent dataHome, even though the
    // umask would allow group and other access.
    EXPECT_EQ(zqDirectories::getUserDataDir(), installation.userDataDir().string());
    EXPECT_TRUE(fs::is_directory(installation.userDataDir()));
    EXPECT_EQ(modeOf(installation.userDataDir()), 0700u);
    EXPECT_EQ(modeOf(installation.dataHome()), 0700u);

    const fs::path user = installation.userDataDir();
    // Every per-user file is a fixed name directly in the user data directory, and the profile
    // root is that directory itself.
    EXPECT_EQ(zqDirectories::getProfileRootDir(), user.string());
    EXPECT_EQ(zqDirectories::getHubIniFile(), (user / "hub.ini").string());
    EXPECT_EQ(zqDirectories::getInstallIdIniFile(), (user / "installid.ini").string());
    EXPECT_EQ(zqDirectories::getUpdateStateIniFile(), (user / "updateState.ini").string());
    EXPECT_EQ(zqDirectories::getHubStorageFile(), (user / "hubStorage.ini").string());
    EXPECT_EQ(zqDirectories::getHubStorageTmpFile(), (user / "hubStorageTmp.ini").string());
    EXPECT_EQ(zqDirectories::getCrashReportsDir(), (user / "Crash Reports").string());
    EXPECT_EQ(zqDirectories::getProfilesIniFile(), (user / "profiles.ini").string());
    EXPECT_EQ(zqDirectories::getDefaultProfileDir(), (user / "Profiles" / "default").string());
    EXPECT_EQ(zqDirectories::getLogsDir(), (user / "logs").string());
    // getLogsDir creates the logs folder as well as naming it, with the same 0700 mode.
    EXPECT_EQ(modeOf(user / "logs"), 0700u);
}

// One application.ini text and the profile root it must give.
struct ProfileCase {
    // Also used as the instance name, so only letters, digits and underscores.
    const char* name;
    const char* applicationIni;
    const char* relative; // below the Application Support folder
    bool fallsBack = false; // to the default name, with a warning
};

// A case shows as its name in test lists and failure messages, not as bytes.
void PrintTo(const ProfileCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProfileRoot : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileRoot, IsBuiltFromProfileOrName)
{
    zqtest::EnvInstallation::Options options;
    // applicationIniText replaces the contents the installation writes to
    // Contents/Resources/application.ini.
    options.applicationIniText = GetParam().applicationIni;
    zqtest::EnvInstallation installation(options);
    installation.init();
    const fs::path expected = installation.dataHome() / GetParam().relative;
    // Capture starts after init, so only what getProfileRootDir logs is counted.
    zqtest::LogCapture capture;
    EXPECT_EQ(zqDirectories::getProfileRootDir(), expected.string());
    // The whole line is matched, level and logger included; a fallback case must log it exactly
    // once and every other case not at all.
    EXPECT_EQ(capture.count("WARN  zqHub.zqDirect zqDirectories::getProfileRootDir: no usable App.Profile or App.Name "
                            "in application.ini, using \"" + expected.string() + "\""),
              GetParam().fallsBack ? 1 : 0);
}

// Profile is used first and is split on both "/" and "\"; Name is used when Profile leaves nothing
// and is split on "/" only; empty, "." and ".." pieces are dropped. When neither leaves a piece,
// "ZQ" is used with the warning, as in Profile "../." with Name "..".
INSTANTIATE_TEST_SUITE_P(Cases, ProfileRoot, ::testing::Values(
    ProfileCase{"Slashes", "[App]\nProfile=Vendor/Suite\nName=Other\n", "Vendor/Suite"},
    ProfileCase{"Backslashes", "[App]\nProfile=Vendor\\Suite\n", "Vendor/Suite"},
    ProfileCase{"EmptyPieces", "[App]\nProfile=a//b\\c\n", "a/b/c"},
    ProfileCase{"NameOnly", "[App]\nName=Suite\n", "Suite"},
    ProfileCase{"DotPiecesAreSkipped_MadeSafe", "[App]\nProfile=./Vendor/./Suite/.\n", "Vendor/Suite"},
    ProfileCase{"ParentPiecesAreSkipped_MadeSafe", "[App]\nProfile=../home/project\n", "home/project"},
    ProfileCase{"ParentPiecesBetweenBackslashesAreSkipped_MadeSafe", "[App]\nProfile=a\\..\\..\\b\n", "a/b"},
    ProfileCase{"OnlyDotPiecesCountAsNoProfile_MadeSafe", "[App]\nProfile=../..\nName=Suite\n", "Suite"},
    ProfileCase{"NameWithASlashGivesTwoLevels", "[App]\nName=Vendor/Suite\n", "Vendor/Suite"},
    ProfileCase{"NameWithABackslashIsOneDirectory", "[App]\nName=Vendor\\Suite\n", "Vendor\\Suite"},
    ProfileCase{"ParentNameFallsBackToTheDefaultName_MadeSafe", "[App]\nName=..\n", "ZQ", true},
    ProfileCase{"ParentPiecesOfTheNameAreSkipped_MadeSafe", "[App]\nName=../home/project\n", "home/project"},
    ProfileCase{"ParentPiecesOfTheNameBehindADotProfileAreSkipped_MadeSafe",
                "[App]\nProfile=./..\nName=../../Suite/.\n", "Suite"},
    ProfileCase{"OnlyDotPiecesInProfileAndNameFallBackToTheDefaultName_MadeSafe",
                "[App]\nProfile=../.\nName=..\n", "ZQ", true},
    ProfileCase{"OnlyDotPiecesAndSeparatorsFallBackToTheDefaultName_MadeSafe",
                "[App]\nProfile=.\\..\\/\nName=/./../\n", "ZQ", true},
    ProfileCase{"EmptyProfileAndNameFallBackToTheDefaultName_MadeSafe", "[App]\nProfile=\nName=\n", "ZQ", true},
    ProfileCase{"NeitherFallsBackToTheDefaultName_MadeSafe", "[App]\nVersion=1\n", "ZQ", true}),
    [](const ::testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

TEST(zqDirectories, ApplicationSupportFollowsXdgDataHomeOnlyWhenAbsolute)
{
    zqtest::EnvInstallation installation;
    // A relative XDG_DATA_HOME is ignored and the data folder becomes .local/share below the
    // installation's home.
    zqtest::ScopedEnv relative("XDG_DATA_HOME", "relative/data");
    installation.init();
    // Vendor/Suite is the profile path the default application.ini gives.
    EXPECT_EQ(zqDirectories::getProfileRootDir(), (installation.home() / ".local/share/Vendor/Suite").string());
}

TEST(zqDirectories, WithoutApplicationIniTheUserDataDirectoryIsTheFirstCurrentDirectoryForGood)
{
    zqtest::EnvInstallation::Options options;
    // No application.ini, so neither Profile nor Name exists.
    options.applicationIni = false;
    zqtest::EnvInstallation installation(options);
    installation.init();
    const fs::path first = installation.root() / "first";
    const fs::path second = installation.root() / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    {
        // The first query runs inside this scope, so "first" is the working directory when the
        // user data directory is decided.
        ScopedCurrentDir cwd(first);
        // current_path comes back with links resolved, which is why the later checks use
        // canonical(first).
        EXPECT_EQ(zqDirectories::getHubIniFile(), (fs::current_path() / "hub.ini").string());
    }
    // From here on the working directory is "second", yet the earlier choice must stand.
    ScopedCurrentDir cwd(second);
    EXPECT_EQ(zqDirectories::getHubIniFile(), (fs::canonical(first) / "hub.ini").string());
    // The logs folder follows the same fixed root.
    EXPECT_EQ(zqDirectories::getLogsDir(), (fs::canonical(first) / "logs").string());
}

TEST(zqDirectories, LogsDirectoryIsEmptyForGoodWhenItCannotBeMade)
{
    zqtest::EnvInstallation installation;
    fs::create_directories(installation.dataHome());
    // A regular file named "Vendor" is where the user data directory's parent folder would go, so
    // it cannot be made.
    zqtest::writeFile(installation.dataHome() / "Vendor", "in the way");
    installation.init();
    zqtest::LogCapture capture;
    // getLogsDir needs the user data directory; when that cannot be created, it gives an empty
    // string and the create failure is logged.
    EXPECT_EQ(zqDirectories::getLogsDir(), "");
    EXPECT_TRUE(capture.contains("zqDirectories::getUserDataDir: can't create "));

    fs::remove(installation.dataHome() / "Vendor");
    fs::create_directories(installation.userDataDir());
    // The obstacle is gone and the directory now exists, but the empty answer is kept for the rest
    // of the run.
    EXPECT_EQ(zqDirectories::getLogsDir(), "");
}

TEST(zqDirectories, AFileNamedLogsMakesTheLogsDirectoryEmpty)
{
    zqtest::EnvInstallation installation;
    fs::create_directories(installation.userDataDir());
    // A regular file where the logs folder should be also gives an empty logs directory, not the
    // file's path.
    zqtest::writeFile(installation.userDataDir() / "logs", "a file");
    installation.init();
    EXPECT_EQ(zqDirectories::getLogsDir(), "");
}

struct UpdateRootCase {
    const char* name;
    const char* applicationIni;
    // A relative path below installation.cacheHome().
    const char* below; // below the caches folder
    bool fallsBack = false; // to the default name, with a warning
};

// A case shows as its name in test lists and failure messages, not as bytes.
void PrintTo(const UpdateRootCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdateRoot : public ::testing::TestWithParam<UpdateRootCase> {};

// The update root is base/"updates" with the bundle's parent directory appended as text, then
// "Suite"; with a cache at "/c/Vendor" and a bundle parent "/r/Apps" it is
// "/c/Vendor/updates/r/Apps/Suite".
TEST_P(UpdateRoot, IsCachesVendorUpdatesBundleParentAndBundleStem)
{
    zqtest::EnvInstallation::Options options;
    options.applicationIniText = GetParam().applicationIni;
    zqtest::EnvInstallation installation(options);
    installation.init();
    const fs::path base = installation.cacheHome() / GetParam().below;
    // The bundle's parent is absolute and is appended whole.
    const fs::path expected = fs::path((base / "updates").string() + installation.bundle().parent_path().string())
        / "Suite";
    zqtest::LogCapture capture;
    EXPECT_EQ(zqDirectories::getUpdateRootDir(), expected.string());
    // The caches folder must exist once the update root has been asked for.
    EXPECT_TRUE(fs::is_directory(installation.cacheHome()));
    // The warning quotes the fallback base, cacheHome/ZQ, not the full update root.
    EXPECT_EQ(capture.count("WARN  zqHub.zqDirect zqDirectories::getUpdateRootDir: no usable App.Vendor or App.Name "
                            "in application.ini, using \"" + base.string() + "\""),
              GetParam().fallsBack ? 1 : 0);
}

// Vendor is used first and Name when Vendor leaves nothing; Profile is not used here, so cases
// with a good Profile still fall back to "ZQ". Pieces are split on "/" and "." and ".." pieces are
// dropped, as Vendor "../../x" gives "x".
INSTANTIATE_TEST_SUITE_P(Cases, UpdateRoot, ::testing::Values(
    UpdateRootCase{"Vendor", "[App]\nVendor=Vendor\nName=Suite\n", "Vendor"},
    UpdateRootCase{"NameWithoutVendor", "[App]\nVendor=\nName=Suite\n", "Suite"},
    UpdateRootCase{"VendorWithASlashGivesTwoLevels", "[App]\nVendor=Vendor/Suite\n", "Vendor/Suite"},
    UpdateRootCase{"ParentPiecesOfTheVendorAreSkipped_MadeSafe", "[App]\nVendor=../../x\nName=Suite\n", "x"},
    UpdateRootCase{"OnlyParentPiecesCountAsNoVendor_MadeSafe", "[App]\nVendor=../.\nName=Suite\n", "Suite"},
    UpdateRootCase{"ParentPiecesOfTheNameAreSkipped_MadeSafe", "[App]\nName=../home/project\n", "home/project"},
    UpdateRootCase{"ParentVendorAndNameFallBackToTheDefaultName_MadeSafe", "[App]\nVendor=..\nName=..\n", "ZQ", true},
    UpdateRootCase{"OnlyDotPiecesAndSlashesFallBackToTheDefaultName_MadeSafe",
                   "[App]\nVendor=./../\nName=/.//..\nProfile=Vendor/Suite\n", "ZQ", true},
    UpdateRootCase{"EmptyVendorAndNameFallBackToTheDefaultName_MadeSafe", "[App]\nVendor=\nName=\n", "ZQ", true},
    UpdateRootCase{"OnlyDotPiecesInTheVendorWithoutNameFallBackToTheDefaultName_MadeSafe",
                   "[App]\nVendor=../.\nProfile=Vendor/Suite\n", "ZQ", true},
    UpdateRootCase{"NeitherFallsBackToTheDefaultName_MadeSafe", "[App]\nVersion=1\n", "ZQ", true}),
    [](const ::testing::TestParamInfo<UpdateRootCase>& info) { return std::string(info.param.name); });

TEST(zqDirectories, UpdateRootFallsBackInsideTheBundleWithoutACachesFolder)
{
    zqtest::EnvInstallation installation;
    installation.init();
    // Resolved while HOME is still set, so the only message captured below comes from the caches
    // lookup.
    zqDirectories::getUserDataDir();
    // With only a name, ScopedEnv removes the variable until the end of the scope.
    zqtest::ScopedEnv noHome("HOME");
    zqtest::ScopedEnv noCache("XDG_CACHE_HOME");
    zqtest::LogCapture capture;
    // With no home and no cache variable there is no caches folder, and the update root becomes
    // the bundle's Contents/MacOS.
    EXPECT_EQ(zqDirectories::getUpdateRootDir(), (installation.bundle() / "Contents/MacOS").string());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"zqDirectories::getUserDataDirectoryHome FSFindFolder failed"});
}

TEST(zqDirectories, DirectoryReportHasNineLabelledQuotedPaths)
{
    zqtest::EnvInstallation installation;
    installation.init();
    // Read before capture starts, so the report can be compared with the same value and anything
    // logged on first use stays out of the capture.
    const std::string updateRoot = zqDirectories::getUpdateRootDir();
    zqtest::LogCapture capture;
    zqDirectories::logDirectories();
    const fs::path bundle = installation.bundle();
    // Nine lines in a fixed order, each label padded on the left to 15 characters and each path in
    // double quotes.
    const std::vector<std::string> expected = {
        "executable file: \"" + (bundle / "Contents/MacOS/zqhub").string() + "\"",
        " executable dir: \"" + (bundle / "Contents/MacOS").string() + "\"",
        "    install dir: \"" + bundle.string() + "\"",
        "        bin dir: \"" + (bundle / "Contents/MacOS").string() + "\"",
        "   app ini file: \"" + (bundle / "Contents/Resources/application.ini").string() + "\"",
        "  xre directory: \"" + zqDirectories::getXreDir() + "\"",
        "update root dir: \"" + updateRoot + "\"",
        "    current dir: \"" + fs::current_path().string() + "\"",
        "       logs dir: \"" + (installation.userDataDir() / "logs").string() + "\"",
    };
    EXPECT_EQ(capture.messages(), expected);
}

TEST(zqDirectories, DirectoryReportTellsTheFallbacksToTheDefaultNameFirst_MadeSafe)
{
    zqtest::EnvInstallation::Options options;
    // Name ".." and Profile "../." leave no pieces, so both the update root and the profile root
    // fall back to "ZQ".
    options.applicationIniText = "[App]\nName=..\nProfile=../.\n";
    zqtest::EnvInstallation installation(options);
    installation.init();
    // As at start-up: the per-user directory is decided before any log file is open.
    zqDirectories::getUserDataDir();
    zqtest::LogCapture capture;
    zqDirectories::logDirectories();
    const std::vector<std::string> messages = capture.messages();
    // The two fallback warnings plus the nine report lines; the profile root warning appears again
    // here although the user data directory was decided before capture.
    ASSERT_EQ(messages.size(), 11u);
    EXPECT_EQ(messages[0], "zqDirectories::getUpdateRootDir: no usable App.Vendor or App.Name in application.ini, using \""
                               + (installation.cacheHome() / "ZQ").string() + "\"");
    EXPECT_EQ(messages[1], "zqDirectories::getProfileRootDir: no usable App.Profile or App.Name in application.ini, "
                           "using \"" + (installation.dataHome() / "ZQ").string() + "\"");
    // 17 characters: the 15-character label and ": ".
    EXPECT_EQ(messages[2].substr(0, 17), "executable file: ");
    // The last report line is the logs folder inside the fallback profile root.
    EXPECT_EQ(messages[10], "       logs dir: \"" + (installation.dataHome() / "ZQ" / "logs").string() + "\"");
}

TEST(zqDirectories, DirectoryReportNamesAMissingExecutableDirectoryAndApplicationIni)
{
    // The executable's directory does not exist, so neither it nor application.ini beside it can
    // be found.
    zqDirectories::init("/nowhere/at/all/zqhub");
    zqtest::TempDir dir;
    ScopedCurrentDir cwd(dir.path());
    // HOME and the cache folder point into the temporary directory so the lookups the report makes
    // stay inside it.
    zqtest::ScopedEnv home("HOME", dir.path().string());
    zqtest::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
    zqtest::LogCapture capture;
    zqDirectories::logDirectories();
    // Level 4 is the level the ERROR lines carry; counting by level includes error lines from
    // other loggers too.
    int errors = 0;
    for (const auto& line : capture.lines()) {
        if (line.first == 4)
            ++errors;
    }
    // The missing application.ini is reported once by its reader, then twice by the report.
    EXPECT_TRUE(capture.contains(" ERROR zqHub.zqDirect  executable, directory not found: \"/nowhere/at/all\""));
    EXPECT_TRUE(capture.contains(" ERROR zqHub.zqDirect  app ini, file not found: \"/nowhere/at/all/application.ini\""));
    // Only two error lines come from the zqDirect logger; the reader's own report of
    // application.ini carries a different logger.
    EXPECT_EQ(capture.count(" ERROR zqHub.zqDirect "), 2);
    EXPECT_GE(errors, 2);
}

TEST(zqDirectories, PathsWithQuotesAndAmpersandsAreEscapedInTheReport)
{
    // A path holding both double quotes and ampersands, to check how the report quotes it.
    zqDirectories::init("/odd \"name\" & co/zqhub");
    zqtest::TempDir dir;
    ScopedCurrentDir cwd(dir.path());
    zqtest::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
    zqtest::LogCapture capture;
    zqDirectories::logDirectories();
    // Each '"' in a path becomes '&"' and each '&' becomes '&&' before the path is wrapped in
    // quotes.
    EXPECT_TRUE(capture.contains("executable file: \"/odd &\"name&\" && co/zqhub\""));
}

} // namespace
