#include "support/EarlyExitGuard.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace zqtest {

namespace {

// Plain storage, no destructors: the exit handler may run after the
// program's other statics are gone.
const char kOutsideAnyTest[] = "(outside any test)";
char gRunning[1024];
// The process the tests run in; 0 before the run and after it ended.
std::atomic<pid_t> gTestProcess{0};
bool gStartedWithExitFile = false;

void setRunning(const char* name)
{
    std::strncpy(gRunning, name, sizeof gRunning - 1);
    gRunning[sizeof gRunning - 1] = '\0';
}

void failIfEndedEarly()
{
    const pid_t process = gTestProcess.load();
    if (process == 0 || process != ::getpid())
        return;
    // What the test printed must come before the verdict; _exit flushes nothing.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "\n[  FAILED  ] %s: the process was ended (exit called) while the test ran;"
                 " a test passes only by reaching its end\n",
                 gRunning);
    std::fflush(stderr);
    ::_exit(1);
}

} // namespace

bool EarlyExitGuard::startedWithExitFile() { return gStartedWithExitFile; }

void EarlyExitGuard::install()
{
    // A "threadsafe" death test runs its statement in a fresh copy of the
    // program; its exit status is the statement's, for the parent to judge.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty())
        return;
    std::atexit(failIfEndedEarly);
    std::at_quick_exit(failIfEndedEarly);
    ::testing::UnitTest::GetInstance()->listeners().Append(new EarlyExitGuard());
}

void EarlyExitGuard::OnTestProgramStart(const ::testing::UnitTest& /*unitTest*/)
{
    // GoogleTest has made the launcher's premature-exit file by now. A test
    // program that a test starts would make and remove the same file, and so
    // hide an early end of this one: the name stays with this process.
    gStartedWithExitFile = std::getenv("TEST_PREMATURE_EXIT_FILE") != nullptr;
    ::unsetenv("TEST_PREMATURE_EXIT_FILE");
    setRunning(kOutsideAnyTest);
    gTestProcess.store(::getpid());
}

void EarlyExitGuard::OnTestStart(const ::testing::TestInfo& test)
{
    const std::string name = std::string(test.test_suite_name()) + "." + test.name();
    setRunning(name.c_str());
}

void EarlyExitGuard::OnTestEnd(const ::testing::TestInfo& /*test*/) { setRunning(kOutsideAnyTest); }

void EarlyExitGuard::OnTestProgramEnd(const ::testing::UnitTest& /*unitTest*/) { gTestProcess.store(0); }

} // namespace zqtest
