#pragma once

#include <gtest/gtest.h>

namespace zqtest {

// Fails the test during which the process is ended by exit, std::exit or
// quick_exit: such a test never reached its assertions, yet its exit status
// could say it passed, and when the whole program runs, every later test
// would silently be skipped. The handler names the test on standard error and
// turns the exit status into 1. Ways out that run no handler (_exit,
// exit_group, an exec of another program) are left to the launcher that every
// test command runs through, tests/launcher/testlauncher.cpp.
//
// Death tests keep working: a forked child ("fast" style) is another process
// than the one the test started in, and the guard acts only in that one; a
// re-executed child ("threadsafe" style) never installs the guard. Children
// that a test forks itself are left alone for the same reason.
class EarlyExitGuard : public ::testing::EmptyTestEventListener {
public:
    // Called once by main, after gtest has read its flags and before the tests run.
    static void install();

    // Whether this run was given a premature-exit file to keep, as the
    // launcher gives one to every test that ctest runs.
    static bool startedWithExitFile();

    void OnTestProgramStart(const ::testing::UnitTest& unitTest) override;
    void OnTestStart(const ::testing::TestInfo& test) override;
    void OnTestEnd(const ::testing::TestInfo& test) override;
    void OnTestProgramEnd(const ::testing::UnitTest& unitTest) override;

private:
    EarlyExitGuard() = default;
};

} // namespace zqtest
