/*
 * Builds and tears down a real hub for client-application tests. The constructor installs the
 * fixture program under the zqapp and zqdrive names and starts a hub with the default restart
 * durations, and makeHub can later replace that hub. Restart holds storage and run-app, so all
 * three are recreated together. Calls into them run on the hub's loop through onLoop. Records that
 * fixture processes write go to a temporary directory, and the pids already handed out are
 * remembered so each record is returned once.
 */
#include "methods/ClientAppHub.h"

#include "env/zqCommandLineOptions.h"
#include "env/zqDirectories.h"
#include "hub/zqHub.h"
#include "hub/zqMethod.h"
#include "hub/zqProtocol.h"
#include "methods/zqMethodQuit.h"

#include <sys/wait.h>

#include <algorithm>

namespace fs = boost::filesystem;

namespace zqtest {

ClientAppHub::ClientAppHub()
{
    mInstall.init();
    // Only the executable is given, so the remaining arguments that zqappArgv appends come from
    // nothing else.
    parseCommandLine({mInstall.executable().string()});
    fs::create_symlink(fakeAppPath(), zqappPath());
    fs::create_symlink(fakeAppPath(), fs::path(zqDirectories::getBinDir()) / "zqdrive");
    makeHub(HubHarness::Options(), zqMethodRestart::defaultDurations());
}

ClientAppHub::~ClientAppHub()
{
    dropHub();
}

void ClientAppHub::makeHub(HubHarness::Options options, const zqMethodRestart::Durations& durations)
{
    // The old hub's children are killed and reaped before any new method object exists.
    dropHub();
    mRunApp = zqMethodRunApp::create();
    mStorage = zqMethodStorage::create();
    mRestart = zqMethodRestart::create(mStorage, mRunApp, durations);
    std::vector<std::shared_ptr<zqMethod>> methods{zqMethodQuit::create(), mRunApp, mStorage, mRestart};
    mHub.reset(new HubHarness(methods, options));
    EXPECT_TRUE(mHub->publishHubIni());
}

void ClientAppHub::dropHub()
{
    if (!mHub)
        return;
    // Whatever the hub started and still runs is killed; the children the
    // stopped loop could not reap are reaped here.
    mHub->onLoop([this] {
        mRunApp->shutdown(mHub->hub());
        return 0;
    });
    mRestart.reset();
    mStorage.reset();
    mRunApp.reset();
    mHub.reset();
    // Reaps every remaining child; waitpid returns -1 once there is none left.
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
}

fs::path ClientAppHub::zqappPath() const
{
    return fs::path(zqDirectories::getBinDir()) / kZQAppExecutable;
}

void ClientAppHub::removeZQApp()
{
    fs::remove(zqappPath());
}

void ClientAppHub::setAutostart(const std::string& text)
{
    mHub->onLoop([&] { return mStorage->setValue(kAutostart, text); });
}

int ClientAppHub::blockers()
{
    return mHub->onLoop([this] { return mHub->hub()->getBlockers(); });
}

std::vector<FakeAppRecord> ClientAppHub::newRecords(size_t count)
{
    std::vector<FakeAppRecord> found;
    // Waits for the returned count plus count records, then keeps only pids not returned before.
    for (const FakeAppRecord& record : waitForFakeAppRecords(mRecords.path(), mReturned.size() + count)) {
        if (mReturned.insert(record.pid).second)
            found.push_back(record);
    }
    std::sort(found.begin(), found.end(),
              [](const FakeAppRecord& a, const FakeAppRecord& b) { return a.arguments < b.arguments; });
    // When more new records arrived than were asked for, the extras are cut after sorting, yet
    // their pids stay marked as returned.
    found.resize(count);
    return found;
}

size_t ClientAppHub::recordCount()
{
    size_t count = 0;
    for (const fs::path& file : filesIn(mRecords.path()))
        count += file.extension() == ".rec" ? 1 : 0;
    return count;
}

std::vector<std::string> ClientAppHub::zqappArgv(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> argv{zqappPath().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back("-purgecaches");
    argv.push_back("-no-remote");
    const std::vector<std::string>& remaining = zqCommandLineOptions::instance().mRemainingArguments;
    argv.insert(argv.end(), remaining.begin(), remaining.end());
    return argv;
}

} // namespace zqtest
