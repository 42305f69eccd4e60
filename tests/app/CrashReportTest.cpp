/*
 * Runs the crashapp fixture in a fake installation and checks what a crash leaves behind. Each
 * test starts the app through runCrashApp with environment entries choosing how it dies, waits for
 * it, then reads the single report from "Crash Reports". The .extra file is checked line by line
 * in a fixed order, the .dmp is parsed by CrashMinidump, and the reporter's recorded run shows its
 * arguments, descriptors and signal state. Further tests cover file modes, build ids, a crash on
 * another thread and crashes while a lock is held.
 */
#include "CrashInstallation.h"
#include "CrashMinidump.h"
#include "ElfBuildId.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <regex>

namespace fs = boost::filesystem;

namespace {

using zqtest::CrashInstallation;
using zqtest::CrashMinidump;
using zqtest::CrashRun;

// One way to die: crash goes into CRASHAPP_CRASH, and when sent is true runCrashApp delivers
// signal to the app, which waits for it.
struct DeathCase {
    const char* name;
    const char* crash; // CRASHAPP_CRASH
    int signal;
    bool sent;              // sent from outside rather than raised or faulted
    std::uint64_t address;  // the fault address the dump must give; 0: not checked
};

// The raise:N strings give the signal's number on Linux (SIGSEGV 11, SIGBUS 7, SIGILL 4, SIGFPE 8,
// SIGABRT 6, SIGTRAP 5); only FaultingWrite checks a fault address, the same 0x10 the other-thread
// test expects.
const DeathCase kDeathCases[] = {
    {"RaisedSegv", "raise:11", SIGSEGV, false, 0},
    {"RaisedBus", "raise:7", SIGBUS, false, 0},
    {"RaisedIll", "raise:4", SIGILL, false, 0},
    {"RaisedFpe", "raise:8", SIGFPE, false, 0},
    {"RaisedAbrt", "raise:6", SIGABRT, false, 0},
    {"RaisedTrap", "raise:5", SIGTRAP, false, 0},
    {"SentSegv", "wait", SIGSEGV, true, 0},
    {"SentBus", "wait", SIGBUS, true, 0},
    {"SentIll", "wait", SIGILL, true, 0},
    {"SentFpe", "wait", SIGFPE, true, 0},
    {"SentAbrt", "wait", SIGABRT, true, 0},
    {"SentTrap", "wait", SIGTRAP, true, 0},
    {"FaultingWrite", "segv", SIGSEGV, false, 0x10},
    {"UndefinedInstruction", "ill", SIGILL, false, 0},
    {"Breakpoint", "trap", SIGTRAP, false, 0},
    {"DivisionByZero", "fpe", SIGFPE, false, 0},
    {"Abort", "abort", SIGABRT, false, 0},
};

// The first lines of every .extra in this order, compared by position: index 5 is "ServerURL=",
// the line ServerUrlComesFromApplicationIni reads; the two time keys are matched by expectLine.
const char* const kExpectedAnnotations[] = {
    "Application=zqhub",   "ApplicationVersion=12.34.4454.6485", "BuildType=release",
    "Platform=mac64",      "ProductName=Suite",                  "ServerURL=",
    "StartupTime=",        "Version=1.2.3",                      "branch=xulrunner34",
};

// The time lines match any decimal number after their "=".
void expectLine(const std::string& actual, const std::string& expected)
{
    // Only these two keys take a pattern: "StartupTime=42" matches "StartupTime=[0-9]+", while a
    // bare "StartupTime=" fails.
    if (expected == "StartupTime=" || expected == "CrashTime=")
        EXPECT_TRUE(std::regex_match(actual, std::regex(expected + "[0-9]+"))) << actual << " vs " << expected;
    else
        EXPECT_EQ(actual, expected);
}

void expectAnnotationLines(const std::vector<std::string>& lines, const std::vector<std::string>& expected)
{
    // An ASSERT in a void helper only returns from the helper, so the calling test carries on;
    // extra lines beyond expected are allowed here and counted by the caller.
    ASSERT_GE(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        expectLine(lines[i], expected[i]);
}

// The log tail is one line holding escaped line feeds: each of the three lines must end in a
// backslash and n, and the text before each may hold no backslash.
const std::regex kThreeLineTail("LogTail=[^\\\\]* crash line 1\\\\n[^\\\\]* crash line 2\\\\n[^\\\\]* crash line 3\\\\n");

// gtest calls this to print a parameter, so failures name the case rather than dumping its bytes.
void PrintTo(const DeathCase& death, std::ostream* out) { *out << death.name; }

// True only for a death by that signal; an exit with any code is false.
bool diedBy(const CrashRun& run, int signal) { return WIFSIGNALED(run.status) && WTERMSIG(run.status) == signal; }

class CrashDeathTest : public ::testing::TestWithParam<DeathCase> {};

TEST_P(CrashDeathTest, DiesByItsSignalLeavingDumpExtraAndReporterRun)
{
    const DeathCase& death = GetParam();
    CrashInstallation install;
    // Signal 0 sends nothing; the annotation x\y plus a line feed must come back escaped as x\\y\n
    // in the exception_info_string line.
    const CrashRun run = zqtest::runCrashApp(
        install, {{"CRASHAPP_CRASH", death.crash}, {"CRASHAPP_LOG_LINES", "3"}, {"CRASHAPP_ANNOTATION", "x\\y\n"}},
        death.sent ? death.signal : 0);
    // Without an end there is no report to read, so the rest would only fail confusingly.
    ASSERT_TRUE(run.ended);
    EXPECT_TRUE(diedBy(run, death.signal)) << "status " << run.status << "\n" << run.errorOutput;

    const CrashInstallation::Report report = install.onlyReport();
    ASSERT_FALSE(report.id.empty());

    const std::vector<std::string> lines = zqtest::linesOf(zqtest::readFile(report.extra));
    std::vector<std::string> expected(std::begin(kExpectedAnnotations), std::end(kExpectedAnnotations));
    expected.push_back("exception_info_string=x\\\\y\\n");
    expected.push_back("CrashTime=");
    expectAnnotationLines(lines, expected);
    // Exactly one line more than expected: the LogTail line, after CrashTime.
    ASSERT_EQ(lines.size(), expected.size() + 1) << zqtest::readFile(report.extra);
    EXPECT_TRUE(std::regex_match(lines.back(), kThreeLineTail)) << lines.back();
    // linesOf keeps a last line without a line feed as it is, so only this check catches a file
    // that lacks its final one.
    EXPECT_EQ(zqtest::readFile(report.extra).back(), '\n');

    const CrashMinidump dump = CrashMinidump::read(report.dump);
    // The header's magic and the low half of version; the high half is not checked.
    EXPECT_EQ(dump.signature, 0x504d444du);
    EXPECT_EQ(dump.version & 0xffff, 0xa793u);
    // The four stream types read fills fields from must each appear exactly once.
    for (std::uint32_t stream : {3u, 4u, 6u, 7u})
        EXPECT_EQ(dump.streams.count(stream), 1u) << "stream " << stream;
    EXPECT_EQ(dump.architecture, 9) << "x86-64";
    EXPECT_EQ(dump.platform, 0x8201u) << "Linux";
    EXPECT_EQ(dump.exceptionCode, static_cast<std::uint32_t>(death.signal));
    if (death.address != 0) {
        EXPECT_EQ(dump.exceptionAddress, death.address);
    }
    EXPECT_EQ(dump.threadCount, 1u);
    // On Linux the main thread's id equals the process id, which ties the dumped thread to the
    // main thread.
    EXPECT_EQ(dump.threadId, static_cast<std::uint32_t>(run.pid)) << "the main thread crashed";
    EXPECT_EQ(dump.exceptionThreadId, dump.threadId);
    EXPECT_EQ(dump.contextFlags & 0x00100000u, 0x00100000u) << "an x86-64 context";
    EXPECT_GT(dump.stack.size, 0u);
    // stackHolds bounds the pointer by stackStart and stackStart + stack.size.
    EXPECT_TRUE(dump.stackHolds(dump.stackPointer)) << std::hex << dump.stackPointer << " outside " << dump.stackStart;
    const std::string program = (zqtest::testBinaryDir() / "crashapp").string();
    EXPECT_NE(dump.moduleNamed(program), nullptr) << "the program among the modules";
    const CrashMinidump::Module* code = dump.moduleAt(dump.instructionPointer);
    ASSERT_NE(code, nullptr) << "instruction pointer in no module";
    // A sent signal, a raise or an abort can leave the instruction pointer in the C library, so
    // only the program's own faults require its module.
    if (!death.sent && std::string(death.crash).compare(0, 5, "raise") != 0 && death.signal != SIGABRT) {
        EXPECT_EQ(code->name, program) << "a fault of the program's own code";
    }

    const zqtest::FakeAppRecord reporter = install.reporterRun();
    // The reporter gets its own path as argv[0] and the dump's path as its only argument.
    EXPECT_EQ(reporter.arguments, (std::vector<std::string>{install.reporter().string(), report.dump.string()}));
}

// The lambda names each instance after its case, as in
// FatalSignals/CrashDeathTest.DiesByItsSignalLeavingDumpExtraAndReporterRun/RaisedSegv.
INSTANTIATE_TEST_SUITE_P(FatalSignals, CrashDeathTest, ::testing::ValuesIn(kDeathCases),
                         [](const ::testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

// Symbol stores and stack walkers match a module to its debug file by the
// build id of the file.
TEST(CrashReportTest, EachModuleCarriesTheBuildIdOfItsFile)
{
    CrashInstallation install;
    const CrashRun run = zqtest::runCrashApp(install, {{"CRASHAPP_CRASH", "segv"}});
    ASSERT_TRUE(diedBy(run, SIGSEGV)) << run.errorOutput;
    const CrashMinidump dump = CrashMinidump::read(install.onlyReport().dump);

    const std::string program = (zqtest::testBinaryDir() / "crashapp").string();
    const CrashMinidump::Module* module = dump.moduleNamed(program);
    ASSERT_NE(module, nullptr);
    // An empty id would make the comparisons below pass trivially, so its presence is asserted
    // first.
    const std::string id = zqtest::elfBuildId(program);
    ASSERT_FALSE(id.empty()) << "the program is built with a build id";
    EXPECT_EQ(module->codeViewSignature, 0x4270454cu) << "the ELF form, \"BpEL\"";
    // Compared as hex so a failure prints readable text rather than raw bytes.
    EXPECT_EQ(zqtest::hexOf(module->codeViewBytes), zqtest::hexOf(id));

    // The libraries as well: each with the id its file holds, none without one.
    for (const CrashMinidump::Module& each : dump.modules) {
        // A file with no build id must give an empty CodeView record; the signature is then left
        // unchecked.
        const std::string fileId = zqtest::elfBuildId(each.name);
        EXPECT_EQ(zqtest::hexOf(each.codeViewBytes), zqtest::hexOf(fileId)) << each.name;
        if (!fileId.empty()) {
            EXPECT_EQ(each.codeViewSignature, 0x4270454cu) << each.name;
        }
    }
}

TEST(CrashReportTest, DumpAndExtraArePrivateToTheUserForSafety)
{
    CrashInstallation install;
    const CrashRun run = zqtest::runCrashApp(install, {{"CRASHAPP_CRASH", "segv"}});
    ASSERT_TRUE(diedBy(run, SIGSEGV)) << run.errorOutput;
    const CrashInstallation::Report report = install.onlyReport();
    // Dump and extra readable and writable by the owner only, the directory owner-only as well.
    EXPECT_EQ(zqtest::modeOf(report.dump), 0600u);
    EXPECT_EQ(zqtest::modeOf(report.extra), 0600u);
    EXPECT_EQ(zqtest::modeOf(install.crashReportsDir()), 0700u);
}

TEST(CrashReportTest, ReporterGetsOnlyTheStandardDescriptorsAndNoBlockedSignalsForSafety)
{
    CrashInstallation install;
    const CrashRun run = zqtest::runCrashApp(install, {{"CRASHAPP_CRASH", "raise:11"}});
    ASSERT_TRUE(diedBy(run, SIGSEGV)) << run.errorOutput;
    const zqtest::FakeAppRecord reporter = install.reporterRun();
    // The crashed program itself runs with standard input closed.
    EXPECT_EQ(reporter.descriptors, (std::vector<std::string>{"1 pipe", "2 pipe"}));
    // Sixteen zero hex digits: the reporter's blocked-signal mask is empty.
    EXPECT_EQ(reporter.blockedSignals, "0000000000000000");
}

// A stop signal that the crashed program was started with ignored (nohup, a
// shell's background job) stays ignored in the reporter, as in every program
// it starts; the other stop signals come to it with their default action.
TEST(CrashReportTest, ReporterKeepsAStopSignalTheProgramWasStartedWithIgnored_Mended)
{
    using zqtest::ScopedSignalDisposition;
    CrashInstallation install;
    // SIGTERM and SIGINT are reset to their defaults in the test process, so whatever the runner
    // ignores cannot make the checks below pass.
    ScopedSignalDisposition term(SIGTERM, SIG_DFL), interrupt(SIGINT, SIG_DFL);
    CrashRun run;
    {
        // SIGHUP is ignored only while the app starts; leaving the block restores it before the
        // checks.
        ScopedSignalDisposition hangUp(SIGHUP, SIG_IGN);
        run = zqtest::runCrashApp(install, {{"CRASHAPP_CRASH", "raise:11"}});
    }
    ASSERT_TRUE(diedBy(run, SIGSEGV)) << run.errorOutput;
    const zqtest::FakeAppRecord reporter = install.reporterRun();
    EXPECT_TRUE(reporter.ignores(SIGHUP)) << "SigIgn " << reporter.ignoredSignals;
    EXPECT_FALSE(reporter.ignores(SIGTERM)) << "SigIgn " << reporter.ignoredSignals;
    EXPECT_FALSE(reporter.ignores(SIGINT)) << "SigIgn " << reporter.ignoredSignals;
}

TEST(CrashReportTest, CrashOfAnotherThreadDumpsThatThread)
{
    CrashInstallation install;
    const CrashRun run = zqtest::runCrashApp(install, {{"CRASHAPP_CRASH", "segv"}, {"CRASHAPP_CRASH_IN", "thread"}});
    ASSERT_TRUE(diedBy(run, SIGSEGV)) << run.errorOutput;
    const CrashMinidump dump = CrashMinidump::read(install.onlyReport().dump);
    // The dumped thread is not the main one, and its fault address matches FaultingWrite's.
    EXPECT_NE(dump.threadId, static_cast<std::uint32_t>(run.pid));
    EXPECT_EQ(dump.exceptionThreadId, dump.threadId);
    EXPECT_EQ(dump.exceptionAddress, 0x10u);
    EXPECT_GT(dump.stack.size, 0u);
    EXPECT_TRUE(dump.stackHolds(dump.stackPointer));
}

TEST(CrashReportTest, ServerUrlComesFromApplicationIni)
{
    zqtest::EnvInstallation::Options options;
    // Appended to the installation's application.ini text before the installation is built.
    options.applicationIniText += "[Crash Reporter]\nServerURL=https://crash.example/submit\n";
    CrashInstallation install(options);
    const CrashRun run = zqtest::runCrashApp(install, {{"CRASHAPP_CRASH", "segv"}});
    ASSERT_TRUE(diedBy(run, SIGSEGV)) << run.errorOutput;
    const std::vector<std::string> lines = zqtest::linesOf(zqtest::readFile(install.onlyReport().extra));
    ASSERT_GE(lines.size(), 6u);
    // Index 5 is where "ServerURL=" sits in kExpectedAnnotations.
    EXPECT_EQ(lines[5], "ServerURL=https://crash.example/submit");
}

// A crash that leaves the annotation lock or the log's lock held must not
// keep the process from dying: the report goes without what the lock guards.
TEST(CrashReportTest, CrashHoldingTheAnnotationLockEndsSoundlyWithoutAnnotationLines)
{
    CrashInstallation install;
    const CrashRun run = zqtest::runCrashApp(
        install, {{"CRASHAPP_CRASH", "segv"}, {"CRASHAPP_CRASH_IN", "annotations"}, {"CRASHAPP_LOG_LINES", "3"}});
    ASSERT_TRUE(run.ended);
    EXPECT_TRUE(diedBy(run, SIGSEGV)) << run.errorOutput;
    // Well under waitForEnd's 20-second deadline, so a stall on the lock still fails here.
    EXPECT_LT(run.seconds, 15.0);
    const std::vector<std::string> lines = zqtest::linesOf(zqtest::readFile(install.onlyReport().extra));
    // Only CrashTime and the log tail remain: every annotation line, exception_info_string
    // included, is dropped.
    ASSERT_EQ(lines.size(), 2u);
    expectLine(lines[0], "CrashTime=");
    EXPECT_TRUE(std::regex_match(lines[1], kThreeLineTail)) << lines[1];
    EXPECT_EQ(install.reporterRun().arguments.size(), 2u);
}

TEST(CrashReportTest, CrashInsideALogCallEndsSoundlyWithoutTheTail)
{
    CrashInstallation install;
    const CrashRun run = zqtest::runCrashApp(
        install, {{"CRASHAPP_CRASH", "segv"}, {"CRASHAPP_CRASH_IN", "log"}, {"CRASHAPP_LOG_LINES", "3"}});
    ASSERT_TRUE(run.ended);
    EXPECT_TRUE(diedBy(run, SIGSEGV)) << run.errorOutput;
    EXPECT_LT(run.seconds, 15.0);
    const std::vector<std::string> lines = zqtest::linesOf(zqtest::readFile(install.onlyReport().extra));
    std::vector<std::string> expected(std::begin(kExpectedAnnotations), std::end(kExpectedAnnotations));
    expected.push_back("CrashTime=");
    expectAnnotationLines(lines, expected);
    // The annotations stay in full, while the log tail is left out.
    EXPECT_EQ(lines.size(), expected.size()) << "no LogTail line";
    EXPECT_EQ(install.reporterRun().arguments.size(), 2u);
}

} // namespace
