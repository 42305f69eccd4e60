/*
 * Drives zqCrashReporter's set-up calls directly rather than through a crashing fixture. Each
 * set-up runs in a child made by inChild, whose exit code tells which step failed: 10 for the
 * handler, 11 and 12 for later steps, 100 + a signal for a death. The parent then checks the fake
 * installation's "Crash Reports" directory, the .extra file and the reporter's recorded run. Tests
 * cover the disabling variable, a missing reporter, a second set-up, a forked child, minidump path
 * creation, the callback, links at the extra's name, annotation keys and value escaping.
 */
#include "CrashInstallation.h"

#include "app/zqCrashReporter.h"
#include "env/zqDirectories.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace fs = boost::filesystem;

namespace {

using zqtest::CrashInstallation;

// Installing a crash handler changes the whole process for good, so every
// set-up runs in a child of the test; the result is the child's exit code, or
// 100 + the signal that ended it.
int inChild(const std::function<int()>& body)
{
    // The child never returns into gtest: _exit skips atexit handlers and stdio flushing, and an
    // exception from body becomes code 2.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit codes pass through as they are; a SIGSEGV death gives 100 + 11 = 111.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The same version, platform, build type and branch as the crash tests' expected annotations, so a
// report starts with "Application=zqhub".
bool setUp(const std::string& application = "zqhub")
{
    return zqCrashReporter::setExceptionHandler(zqDirectories::getXreDir(), application, "12.34.4454.6485", "mac64",
                                                "release", "xulrunner34");
}

// 0 when both steps succeed, 10 when no handler is installed, 11 when the minidump path is
// refused.
int setUpAndPointAtCrashReports(const CrashInstallation& install)
{
    install.installation().init();
    if (!setUp())
        return 10;
    return zqCrashReporter::setMinidumpPath(zqDirectories::getCrashReportsDir()) ? 0 : 11;
}

struct DisableCase {
    const char* name;
    // The expected result: true means set-up gives 0 and creates "Crash Reports", false means 10
    // and no directory.
    const char* value; // nullptr: not set
    bool installs;
};

void PrintTo(const DisableCase& disable, std::ostream* out) { *out << disable.name; }

class CrashDisableTest : public ::testing::TestWithParam<DisableCase> {};

TEST_P(CrashDisableTest, OnlyANonEmptyVariableDisablesCrashReporting)
{
    CrashInstallation install;
    const DisableCase& disable = GetParam();
    const int code = inChild([&] {
        // The variable is set or unset only in the child; the unique_ptr keeps whichever ScopedEnv
        // alive while set-up runs.
        std::unique_ptr<zqtest::ScopedEnv> variable =
            disable.value ? std::make_unique<zqtest::ScopedEnv>("MOZ_CRASHREPORTER_DISABLE", disable.value)
                          : std::make_unique<zqtest::ScopedEnv>("MOZ_CRASHREPORTER_DISABLE");
        return setUpAndPointAtCrashReports(install);
    });
    EXPECT_EQ(code, disable.installs ? 0 : 10);
    EXPECT_EQ(fs::is_directory(install.crashReportsDir()), disable.installs);
}

// Any non-empty value disables, "0" included; unset and empty both let the handler install.
const DisableCase kDisableCases[] = {
    {"Unset", nullptr, true},
    {"Empty", "", true},
    {"One", "1", false},
    {"Zero", "0", false},
};

INSTANTIATE_TEST_SUITE_P(Variable, CrashDisableTest, ::testing::ValuesIn(kDisableCases),
                         [](const ::testing::TestParamInfo<DisableCase>& info) { return std::string(info.param.name); });

TEST(CrashReporterSetupTest, WithoutAReporterCrashReportingStaysOff)
{
    CrashInstallation install;
    // Without the reporter copy, setUp fails with 10 and no "Crash Reports" appears.
    fs::remove(install.reporter());
    EXPECT_EQ(inChild([&] { return setUpAndPointAtCrashReports(install); }), 10);
    EXPECT_FALSE(fs::exists(install.crashReportsDir()));
}

TEST(CrashReporterSetupTest, SetMinidumpPathWithoutAHandlerCreatesNothing)
{
    zqtest::TempDir dir;
    // No handler is ever installed in the test process itself, since every install happens in a
    // child, so this call fails and creates no parents.
    EXPECT_FALSE(zqCrashReporter::setMinidumpPath((dir.path() / "a" / "Crash Reports").string()));
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

TEST(CrashReporterSetupTest, SecondCallIsRefusedAndChangesNothing)
{
    CrashInstallation install;
    const int code = inChild([&] {
        if (setUpAndPointAtCrashReports(install) != 0)
            return 10;
        // A second setUp under another name must fail; the crash then shows the first call's
        // settings kept, as the extra still names zqhub.
        if (setUp("other"))
            return 12;
        ::raise(SIGSEGV);
        // Reached only if raise returns, which the expected 100 + SIGSEGV rules out.
        return 13;
    });
    EXPECT_EQ(code, 100 + SIGSEGV);
    const std::vector<std::string> lines = zqtest::linesOf(zqtest::readFile(install.onlyReport().extra));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Application=zqhub");
}

// A forked child shares the handler's pipes but not its thread.
TEST(CrashReporterSetupTest, CrashOfAForkedChildIsNotReportedAsTheParentsForSoundness)
{
    CrashInstallation install;
    const int code = inChild([&] {
        if (setUpAndPointAtCrashReports(install) != 0)
            return 10;
        // The grandchild inherits the handler through fork; it must die by SIGSEGV and leave no
        // report.
        const int child = inChild([] {
            ::raise(SIGSEGV);
            return 0;
        });
        return child == 100 + SIGSEGV ? 0 : 11;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(zqtest::namesIn(install.crashReportsDir()).empty());
}

TEST(CrashReporterSetupTest, SetMinidumpPathCreatesMissingParentsAndRaisesWhenItCannot)
{
    CrashInstallation install;
    zqtest::TempDir dir;
    zqtest::writeFile(dir.path() / "file", "");
    const int code = inChild([&] {
        install.installation().init();
        if (!setUp())
            return 10;
        // Both a and b are missing and must be created.
        if (!zqCrashReporter::setMinidumpPath((dir.path() / "a" / "b" / "Crash Reports").string()))
            return 11;
        try {
            // A path under a regular file cannot be made; only a thrown filesystem_error gives 0,
            // and no throw gives 12.
            zqCrashReporter::setMinidumpPath((dir.path() / "file" / "Crash Reports").string());
        } catch (const fs::filesystem_error&) {
            return 0;
        }
        return 12;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "Crash Reports"));
    EXPECT_EQ(zqtest::modeOf(dir.path() / "a" / "b" / "Crash Reports"), 0700u);
}

// The callback's result tells whether the minidump was written and the
// reporter started; the reporter starts in either case.
class CrashCallbackTest : public ::testing::TestWithParam<bool> {};

TEST_P(CrashCallbackTest, ReporterStartsWhetherOrNotTheMinidumpWasWritten)
{
    const bool succeeded = GetParam();
    CrashInstallation install;
    const int code = inChild([&] {
        if (setUpAndPointAtCrashReports(install) != 0)
            return 10;
        const std::string dir = zqDirectories::getCrashReportsDir();
        // The callback is called with no crash and a null context; its result becomes exit code 1
        // or 0.
        return zqCrashReporter::minidumpCallback(dir.c_str(), "dump-id", nullptr, succeeded) ? 1 : 0;
    });
    EXPECT_EQ(code, succeeded ? 1 : 0);
    // The extra is written even when the minidump was not.
    EXPECT_TRUE(fs::exists(install.crashReportsDir() / "dump-id.extra"));
    EXPECT_EQ(install.reporterRun().arguments,
              (std::vector<std::string>{install.reporter().string(),
                                        (install.crashReportsDir() / "dump-id.dmp").string()}));
}

INSTANTIATE_TEST_SUITE_P(Minidump, CrashCallbackTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Written" : "NotWritten");
                         });

TEST(CrashReporterSetupTest, AnnotationFileIsNeverWrittenThroughALinkForSafety)
{
    CrashInstallation install;
    zqtest::TempDir elsewhere;
    const fs::path target = elsewhere.path() / "target";
    zqtest::writeFile(target, "untouched");
    const int code = inChild([&] {
        if (setUpAndPointAtCrashReports(install) != 0)
            return 10;
        // A link planted at the extra's name before the callback; afterwards the target keeps its
        // text and the link is still there.
        fs::create_symlink(target, install.crashReportsDir() / "planted.extra");
        const std::string dir = zqDirectories::getCrashReportsDir();
        zqCrashReporter::minidumpCallback(dir.c_str(), "planted", nullptr, true);
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(zqtest::readFile(target), "untouched");
    EXPECT_TRUE(fs::is_symlink(install.crashReportsDir() / "planted.extra"));
}

TEST(CrashReporterSetupTest, AnnotationKeysThatWouldBreakTheFileAreRefused)
{
    // Keys with '=' or a line feed are refused; dots, spaces and a carriage return are accepted.
    for (const char* key : {"a=b", "a\nb", "=", "\n"})
        EXPECT_FALSE(zqCrashReporter::annotateCrashReport(key, "value")) << key;
    EXPECT_TRUE(zqCrashReporter::annotateCrashReport("a.b c\r", "value"));
}

struct EscapeCase {
    const char* name;
    const char* value;
    const char* escaped;
};

void PrintTo(const EscapeCase& escape, std::ostream* out) { *out << escape.name; }

class CrashEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(CrashEscapeTest, EveryValueBecomesOneLine)
{
    EXPECT_EQ(zqCrashReporter::escapeAnnotation(GetParam().value), GetParam().escaped);
}

// A backslash is doubled and a line feed becomes backslash n; a carriage return stays, and text
// that already looks escaped is escaped again.
const EscapeCase kEscapeCases[] = {
    {"BackslashAndLineFeed", "x\\y\n", "x\\\\y\\n"},
    {"CarriageReturnStays", "a\r\nb", "a\r\\nb"},
    {"EscapedTextIsEscapedAgain", "\\n", "\\\\n"},
    {"Empty", "", ""},
    {"Plain", "plain text = 1", "plain text = 1"},
};

INSTANTIATE_TEST_SUITE_P(Values, CrashEscapeTest, ::testing::ValuesIn(kEscapeCases),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

} // namespace
