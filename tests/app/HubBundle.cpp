#include "app/HubBundle.h"

#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace fs = boost::filesystem;

namespace zqtest {

namespace {

EnvInstallation::Options installOptions()
{
    EnvInstallation::Options options;
    options.xul = false;
    return options;
}

void copyProgram(const fs::path& from, const fs::path& to)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // The copy gets mode rwxr-xr-x so it can be run.
    fs::permissions(to, fs::perms(0755));
}

} // namespace

HubBundle::HubBundle() : HubBundle(Options()) {}

// mInstall is initialised before the body, so hub() already names the path inside the installation
// when the copies run.
HubBundle::HubBundle(const Options& options) : mInstall(installOptions())
{
    copyProgram(ZQ_HUB_EXECUTABLE, hub());
    if (options.zqapp)
        copyProgram(fakeAppPath(), zqapp());
}

std::unique_ptr<ProgramRun> HubBundle::start(const std::vector<std::string>& arguments) const
{
    return std::unique_ptr<ProgramRun>(new ProgramRun(hub(), arguments));
}

bool HubBundle::waitHubIni(int& port, std::string& token) const
{
    const bool written = waitUntil([&] {
        // atoi gives 0 for a missing file or entry, so the check holds only once both entries are
        // present; the caller's port and token keep the last read even when the wait fails.
        port = std::atoi(iniValue(hubIni(), "port").c_str());
        token = iniValue(hubIni(), "token");
        return port > 0 && !token.empty();
    });
    EXPECT_TRUE(written) << "no hub.ini with a port and a token at " << hubIni();
    return written;
}

std::vector<std::string> HubBundle::logLines() const
{
    return logFileLines(userDataDir() / "logs");
}

std::vector<std::string> HubBundle::logLinesWith(const std::string& text) const
{
    std::vector<std::string> found;
    for (const std::string& line : logLines()) {
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

std::vector<std::string> logFileLines(const fs::path& logsDir)
{
    std::vector<std::string> lines;
    // A missing logs directory gives an empty list rather than an error.
    if (!fs::is_directory(logsDir))
        return lines;
    for (const fs::path& file : filesIn(logsDir)) {
        std::ifstream in(file.string());
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> fakeAppReceived(const fs::path& recordDir)
{
    std::vector<std::string> lines;
    for (const fs::path& file : filesIn(recordDir)) {
        // Only .got files count; anything else in the record directory is skipped.
        if (file.extension() != ".got")
            continue;
        std::ifstream in(file.string());
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
    }
    return lines;
}

bool waitStandInRegistered(const fs::path& recordDir)
{
    std::string answer;
    const bool answered = waitUntil([&] {
        for (const std::string& line : fakeAppReceived(recordDir)) {
            // rfind from position 0 only tests whether the line starts with the prefix.
            if (line.rfind("(registered) ", 0) == 0) {
                answer = line;
                return true;
            }
        }
        return false;
    });
    EXPECT_TRUE(answered) << "the stand-in recording to " << recordDir << " had no registration answer";
    if (!answered)
        return false;
    // The answer must end in " true"; any other ending counts as refused.
    const bool accepted = boost::algorithm::ends_with(answer, " true");
    EXPECT_TRUE(accepted) << "the stand-in's registration: " << answer;
    return accepted;
}

std::string iniValue(const fs::path& file, const std::string& key)
{
    std::ifstream in(file.string());
    std::string line;
    while (std::getline(in, line)) {
        // Comparing against key + "=" keeps "port" from matching "portx=1". Lines are not trimmed,
        // the first match wins, and a missing file or key gives an empty string.
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    }
    return std::string();
}

} // namespace zqtest
