#pragma once

#include "support/TestSupport.h"

#include <boost/filesystem.hpp>

#include <functional>
#include <string>
#include <vector>

namespace zqtest {

// A fake installation and a fake user in a temporary directory:
//   <root>/Applications/Suite.app/Contents/MacOS/zqhub (the executable path)
//   <root>/Applications/Suite.app/Contents/Resources/application.ini
//   <root>/Applications/Suite.app/Contents/Frameworks/XUL.framework/Versions/1.0/XUL, with Current -> 1.0
//   <root>/home, with XDG_DATA_HOME <root>/home/data and XDG_CACHE_HOME <root>/home/cache
class EnvInstallation {
public:
    struct Options {
        bool bundle = true;         // lay the executable out in Suite.app/Contents/MacOS
        bool applicationIni = true; // write Resources/application.ini
        bool xul = true;            // lay out the runtime framework
        std::string applicationIniText = "[App]\nName=Suite\nVendor=Vendor\nVersion=1.2.3\nProfile=Vendor/Suite\n";
    };

    EnvInstallation();
    explicit EnvInstallation(const Options& options);

    // zqDirectories::init with the fake executable.
    void init() const;

    const boost::filesystem::path& root() const { return mDir.path(); }
    boost::filesystem::path bundle() const { return root() / "Applications" / "Suite.app"; }
    boost::filesystem::path executable() const { return mExecutable; }
    boost::filesystem::path home() const { return root() / "home"; }
    boost::filesystem::path dataHome() const { return home() / "data"; }
    boost::filesystem::path cacheHome() const { return home() / "cache"; }
    // The per-user data directory for the default application.ini.
    boost::filesystem::path userDataDir() const { return dataHome() / "Vendor" / "Suite"; }

private:
    TempDir mDir;
    ScopedEnv mHome;
    ScopedEnv mDataHome;
    ScopedEnv mCacheHome;
    boost::filesystem::path mExecutable;
};

// Runs body in a forked child that has a mount namespace of its own, so it
// may mount over system files without touching the machine; set-up is the
// first thing the child does inside it. Returns the child's exit code, or
// kCannotIsolate when the user may not make such a namespace.
const int kCannotIsolate = 77;
int runInPrivateMountNamespace(const std::function<int()>& body);

// Hands the command line the hub was started with to zqCommandLineOptions,
// element 0 being the program.
void parseCommandLine(std::vector<std::string> commandLine);

} // namespace zqtest
