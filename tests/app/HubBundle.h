#pragma once

#include "support/ProgramRun.h"
#include "support/EnvInstallation.h"

#include <boost/filesystem.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zqtest {

// An installation of the real program in a temporary directory: the hub
// executable in Suite.app/Contents/MacOS with the stand-in client beside it
// as zqapp, Contents/Resources/application.ini, and HOME and the XDG
// directories of a fresh user. Every program started from it inherits that
// environment.
class HubBundle {
public:
    struct Options {
        bool zqapp = true;  // copy the stand-in in as zqapp
    };

    HubBundle();
    explicit HubBundle(const Options& options);

    boost::filesystem::path hub() const { return mInstall.executable(); }
    boost::filesystem::path zqapp() const { return hub().parent_path() / "zqapp"; }
    boost::filesystem::path userDataDir() const { return mInstall.userDataDir(); }
    boost::filesystem::path hubIni() const { return userDataDir() / "hub.ini"; }
    boost::filesystem::path lockFile() const { return userDataDir() / ".zq.lock"; }
    const boost::filesystem::path& root() const { return mInstall.root(); }

    // zqDirectories::init with the bundle's hub, so the test process reads
    // and writes the same per-user files as the programs it starts.
    void init() const { mInstall.init(); }

    std::unique_ptr<ProgramRun> start(const std::vector<std::string>& arguments = {}) const;

    // Waits until hub.ini names a port; fails the test on the deadline.
    bool waitHubIni(int& port, std::string& token) const;

    // Every line of every log file the program wrote, files in name order.
    std::vector<std::string> logLines() const;
    // The log lines whose text after the prefix contains the given text.
    std::vector<std::string> logLinesWith(const std::string& text) const;

private:
    EnvInstallation mInstall;
};

// Every line of every log file in a logs directory, files in name order.
std::vector<std::string> logFileLines(const boost::filesystem::path& logsDir);

// The lines the stand-ins wrote to <pid>.got in the record directory: what
// each received, in order (one stand-in's file after another's).
std::vector<std::string> fakeAppReceived(const boost::filesystem::path& recordDir);

// Waits until a stand-in recording to recordDir had its registration
// accepted; fails the test on the deadline or on a refused registration.
// A quit sent before that has the registration refused, and the stand-in
// then never leaves the hub.
bool waitStandInRegistered(const boost::filesystem::path& recordDir);

// The "key=value" entries of an ini file without sections.
std::string iniValue(const boost::filesystem::path& file, const std::string& key);

} // namespace zqtest
