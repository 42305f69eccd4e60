#pragma once

#include "support/EnvInstallation.h"
#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zqtest {

// A fake installation whose runtime directory holds a crash reporter: a copy
// of the fakeapp fixture, which records its arguments, environment and open
// descriptors into recordDir().
class CrashInstallation {
public:
    CrashInstallation();
    explicit CrashInstallation(const EnvInstallation::Options& options);

    const EnvInstallation& installation() const { return mInstallation; }
    boost::filesystem::path reporter() const;
    boost::filesystem::path crashReportsDir() const { return mInstallation.userDataDir() / "Crash Reports"; }
    const boost::filesystem::path& recordDir() const { return mRecords.path(); }

    // The one report of a crash: <id>.dmp and <id>.extra. Fails the test
    // when "Crash Reports" holds anything else.
    struct Report {
        std::string id;
        boost::filesystem::path dump;
        boost::filesystem::path extra;
    };
    Report onlyReport() const;

    // The reporter's one run, waited for.
    FakeAppRecord reporterRun() const;

private:
    EnvInstallation mInstallation;
    TempDir mRecords;
    ScopedEnv mRecordEnv;
    ScopedEnv mEnabled;
};

// One run of the crashapp fixture in the installation: the environment
// entries given are set for it (tests/fixtures/crashapp.cpp lists them).
struct CrashRun {
    int pid = 0;
    bool ended = false; // within the deadline
    int status = 0;     // waitpid status
    double seconds = 0; // from start to end
    std::string errorOutput;
};
CrashRun runCrashApp(const CrashInstallation& install, const std::vector<std::pair<std::string, std::string>>& env,
                     int sendSignal = 0);

// Waits until the child process pid has ended (not reaping it); false on the
// deadline.
bool waitForEnd(int pid, std::chrono::milliseconds deadline = std::chrono::seconds(20));

// The lines of a text, each without its line feed; a last line without one
// is kept as it is.
std::vector<std::string> linesOf(const std::string& text);

} // namespace zqtest
