#pragma once

// A hub that starts and restarts the main client application for real: the
// method objects of the start-up in their order (quit, run applications,
// storage, restart, then the registry), hub.ini published in a temporary
// per-user directory, and the fixture program installed as zqapp and zqdrive.
// By default the fixture runs as the main client application does: it finds
// the hub through hub.ini, registers as "zq" with its pid, writes its record
// and ends on "quit".

#include "methods/zqMethodRestart.h"
#include "methods/zqMethodRunApp.h"
#include "methods/zqMethodStorage.h"

#include "support/EnvInstallation.h"
#include "support/HubHarness.h"
#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zqtest {

class ClientAppHub : public ::testing::Test {
protected:
    ClientAppHub();
    ~ClientAppHub() override;

    // Replaces the hub by a new one with these options and restart durations.
    void makeHub(HubHarness::Options options, const zqMethodRestart::Durations& durations);

    boost::filesystem::path zqappPath() const;
    void removeZQApp();

    // Stores the value under "autostart" on the hub's loop.
    void setAutostart(const std::string& text);
    int blockers();

    // The records of fixtures not returned before: waits until `count` new
    // ones exist and returns them ordered by their arguments.
    std::vector<FakeAppRecord> newRecords(size_t count);
    FakeAppRecord newRecord() { return newRecords(1).at(0); }
    // How many records exist now, returned or not.
    size_t recordCount();

    // The argument vector the launcher gives zqapp for these arguments, the
    // hub's remaining command-line arguments last.
    std::vector<std::string> zqappArgv(const std::vector<std::string>& arguments) const;

    EnvInstallation mInstall;
    TempDir mRecords;
    TempDir mProfiles;
    ScopedEnv mMode{"FAKEAPP_MODE", "client"};
    ScopedEnv mRecordDir{"FAKEAPP_RECORD_DIR", mRecords.path().string()};
    ScopedEnv mLifetime{"FAKEAPP_LIFETIME", "60"};
    ScopedEnv mNoPort{"FAKEAPP_HUB_PORT"};
    std::shared_ptr<zqMethodRunApp> mRunApp;
    std::shared_ptr<zqMethodStorage> mStorage;
    std::shared_ptr<zqMethodRestart> mRestart;
    std::unique_ptr<HubHarness> mHub;

private:
    void dropHub();

    std::set<int> mReturned;
};

} // namespace zqtest
