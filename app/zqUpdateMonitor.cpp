/*
 * Watches the first runs of a freshly installed update and rolls it back when the update fails to
 * prove itself. A persisted state moves from Installed to Trying to Testing to Ok. start turns
 * Installed into Trying and arms a timer. The first testable client that joins stops the timer,
 * moves the state to Testing and is sent a self-test under a new timer, and a true answer writes
 * Ok and deletes the backup. A timeout, a failed or erroneous answer, or checkState in Trying
 * forces the hub down and starts restore.sh. runProcessUpdates applies a pending update, writes
 * Installed and exits the process.
 */
#include "app/zqUpdateMonitor.h"

#include "app/zqJoinStrings.h"
#include "app/zqUpdate.h"
#include "app/zqUpdaterConfig.h"
#include "env/zqChildProcess.h"
#include "env/zqDirectories.h"
#include "env/zqDisplay.h"
#include "env/zqPlatform.h"
#include "env/zqXulProperties.h"
#include "hub/zqClientInstance.h"
#include "hub/zqHub.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"
#include "methods/zqMethodVersion.h"

#include <boost/asio/error.hpp>
#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdlib>
#include <vector>

static logging::Logger sLogger("zqHub.zqUpdateMonitor");

namespace fs = boost::filesystem;

namespace {

const char* const kInvalidState = "Nieprawidłowy stan aktualizacji";
const char* const kCannotWriteState = "Nie można zapisać stanu aktualizacji";
const char* const kDefaultProfile = zqDirectories::kDefaultName;

// These values are what zqUpdaterConfig reads and writes as the stored state, so a state survives
// a restart of the hub.
enum State { StateOk = 0, StateInstalled = 1, StateTrying = 2, StateTesting = 3 };

// One shell word that the shell hands on unchanged: inside double quotes only
// these four characters keep a meaning, so each gets a backslash.
std::string shellQuoted(const std::string& word)
{
    // For a"b$c the result is "a\"b\$c", which the shell reads back as a"b$c.
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string currentDir()
{
    std::string dir;
    zqPlatform::getCurrentDirectory(dir);
    return dir;
}

} // namespace

std::shared_ptr<zqUpdateMonitor> zqUpdateMonitor::create()
{
    // The monitor is always held by a shared_ptr, which shared_from_this in the timer and method
    // handlers needs.
    return std::shared_ptr<zqUpdateMonitor>(new zqUpdateMonitor());
}

zqUpdateMonitor::zqUpdateMonitor()
    : mState(StateOk),
      mRestoreStarted(false),
      mWaitSeconds(kDefaultWaitSeconds)
{
    // mState starts as StateOk and then takes the state stored by a previous run, which decides
    // what start does.
    zqUpdaterConfig::readState(mState);
}

zqMethodTable zqUpdateMonitor::getMethods()
{
    zqMethodTable table;
    // Only the prolong method is offered, and its handler holds a shared_ptr to this monitor.
    table[kMethodUpdateMonitorProlong] = bindMethodHandler(shared_from_this(), &zqUpdateMonitor::prolong);
    return table;
}

void zqUpdateMonitor::setState(int state)
{
    // A failed write is reported, but mState still changes, so this run goes on with the new state
    // while the stored one lags.
    if (!zqUpdaterConfig::writeState(state))
        showError(kCannotWriteState);
    mState = state;
}

void zqUpdateMonitor::showError(const std::string& text)
{
    zqDisplay::error(text);
}

bool zqUpdateMonitor::checkState()
{
    // Only Trying counts as failure here; it forces the hub down and starts the restore.
    if (mState != StateTrying)
        return true;
    onUpdateFailed();
    return false;
}

void zqUpdateMonitor::start(std::shared_ptr<zqHub> hub)
{
    if (isOk())
        return;
    mHub = hub;
    // Testing returns without arming a timer. A stored Trying, or any unknown value, is only
    // reported as an invalid state.
    switch (mState) {
    case StateTesting:
        return;
    case StateInstalled:
        enterTryingState();
        return;
    default:
        showError(kInvalidState);
    }
}

void zqUpdateMonitor::enterTryingState()
{
    setState(StateTrying);
    startTimer(mWaitSeconds);
}

void zqUpdateMonitor::startTimer(int seconds)
{
    const std::shared_ptr<zqHub> hub = mHub.lock();
    if (!hub)
        return;
    // Replacing a timer cancels its wait, so onTimeout counts only one timer of this monitor.
    if (const std::shared_ptr<Timer> previous = mTimer.lock())
        previous->cancel();
    auto timer = std::make_shared<Timer>(hub->getIoService(),
                                         boost::posix_time::microseconds(static_cast<std::int64_t>(seconds) * 1000000));
    // mTimer is weak: the timer lives only while the lambda below holds it, so once its wait
    // completes mTimer expires.
    mTimer = timer;
    auto self = shared_from_this();
    timer->async_wait([self, timer](const boost::system::error_code& error) { self->onTimeout(timer, error); });
}

void zqUpdateMonitor::stopTimer()
{
    if (const std::shared_ptr<Timer> timer = mTimer.lock())
        timer->cancel();
    mTimer.reset();
}

void zqUpdateMonitor::prolongTimer(int seconds)
{
    ZQ_INFO(sLogger, "zqUpdateMonitor::prolongTimer executing");
    // There is nothing to prolong when no wait is pending, for example after the test passed or
    // before start armed one.
    if (mTimer.expired())
        return;
    stopTimer();
    startTimer(seconds);
}

std::shared_ptr<zqMethodMessage> zqUpdateMonitor::prolong(std::shared_ptr<zqHub> /*hub*/,
                                                          std::shared_ptr<zqMethodMessage> message)
{
    // Each call restarts the wait with the full mWaitSeconds instead of adding to the time left.
    prolongTimer(mWaitSeconds);
    message->setOutResultTrue();
    return message;
}

void zqUpdateMonitor::onTimeout(const std::shared_ptr<Timer>& timer, const boost::system::error_code& error)
{
    // A wait that had already expired when it was cancelled or replaced still
    // completes without an error; only the wait of the current timer counts.
    if (error == boost::asio::error::operation_aborted || timer != mTimer.lock()) {
        ZQ_INFO(sLogger, "zqUpdateMonitor::Timeout canceled / restarted");
        return;
    }
    try {
        // Testing means the self-test answer is overdue; otherwise no testable client registered
        // in time.
        ZQ_ERROR(sLogger, "zqUpdateMonitor::Timeout on " << (mState == StateTesting ? "selfTest" : "register") << " expired!");
        onUpdateFailed();
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqUpdateMonitor::onTimeout: " << e.what());
    }
}

void zqUpdateMonitor::join(std::shared_ptr<zqHub> /*hub*/, std::shared_ptr<zqTarget> target)
{
    const std::shared_ptr<zqClientInstance> instance = std::dynamic_pointer_cast<zqClientInstance>(target);
    // mHub is set only by start when the state is not Ok, so joins before that or after the hub is
    // gone are ignored.
    if (!instance || mHub.expired())
        return;
    ZQ_INFO(sLogger, "zqUpdateMonitor::join(): " << instance->getName());
    if (!instance->isTestable())
        return;
    ZQ_INFO(sLogger, "zqUpdateMonitor::join(): testable client registered");
    onClientRegistered(instance);
}

void zqUpdateMonitor::onClientRegistered(const std::shared_ptr<zqClientInstance>& instance)
{
    if (isOk()) {
        ZQ_ERROR(sLogger, "zqUpdateMonitor::onClientRegistered: got testable Client when isOk() == true");
        return;
    }
    // In Trying, the first testable client ends the registration wait. In Testing, a later client,
    // such as one that came after the previous test's client was lost, is sent the test too. Any
    // other state ignores it.
    if (mState == StateTrying) {
        stopTimer();
        setState(StateTesting);
    } else if (mState != StateTesting) {
        return;
    }
    ZQ_INFO(sLogger, "zqUpdateMonitor::onClientRegistered: sending self test method for " << instance.get());
    sendSelfTest(instance);
}

void zqUpdateMonitor::sendSelfTest(const std::shared_ptr<zqClientInstance>& instance)
{
    const std::shared_ptr<zqHub> hub = mHub.lock();
    if (!hub)
        return;
    const std::shared_ptr<zqMethodMessage> request = zqMethodMessage::createRequest(
        kZQHubFrom, kMethodSelfTest, instance->getTargetName(), zqJson::Object(), instance->getParticipant());
    // The answer arrives in the request itself, so the continuation does not
    // hold the request: that would be a cycle that keeps it forever.
    auto self = shared_from_this();
    request->mContinuation = [self](const std::shared_ptr<zqHub>& hub, const std::shared_ptr<zqMethodMessage>& answer) {
        return self->testResponse(hub, answer);
    };
    hub->requestToClient(request);
    // The same timer now bounds the wait for the answer, and a later client's test restarts it.
    startTimer(mWaitSeconds);
}

std::shared_ptr<zqMethodMessage> zqUpdateMonitor::testResponse(const std::shared_ptr<zqHub>& /*hub*/,
                                                               const std::shared_ptr<zqMethodMessage>& message)
{
    // The hub's own "connection to client lost": the wait goes on, another
    // testable instance may still come.
    if (message->tryGetOutFrom() == kZQHubFrom) {
        ZQ_INFO(sLogger, "zqUpdateMonitor::testResponse: got response from hub, assume that the client has been closed");
        return std::shared_ptr<zqMethodMessage>();
    }
    // An answer with neither a result nor an error counts as a failure with an empty reason, and a
    // false result fails as well.
    bool succeeded = false;
    std::string reason;
    if (message->hasOutResult()) {
        succeeded = message->isOutResultTrue();
    } else if (message->hasOutError()) {
        ZQ_ERROR(sLogger, "zqUpdateMonitor::testResponse: error response");
        reason = message->getOutErrorMessage();
    }
    onClientTestDone(succeeded, reason);
    return std::shared_ptr<zqMethodMessage>();
}

void zqUpdateMonitor::onClientTestDone(bool succeeded, const std::string& reason)
{
    // An answer that arrives after success is ignored.
    if (isOk())
        return;
    stopTimer();
    if (succeeded) {
        ZQ_INFO(sLogger, "zqUpdateMonitor::onClientTestDone successful");
        setState(StateOk);
        // Once the update has passed, its backup is deleted.
        removeBackup();
        return;
    }
    ZQ_ERROR(sLogger, "zqUpdateMonitor::onClientTestDone - test failed: " << reason);
    onUpdateFailed();
}

void zqUpdateMonitor::removeBackup()
{
    const fs::path backup(zqDirectories::getBackupDir());
    if (!fs::exists(fs::symlink_status(backup)))
        return;
    ZQ_INFO(sLogger, "zqUpdateMonitor::removeBackup: removing backup: " << backup);
    fs::remove_all(backup);
}

void zqUpdateMonitor::onUpdateFailed()
{
    stopTimer();
    // The hub is forced down before the restore script is launched.
    if (const std::shared_ptr<zqHub> hub = mHub.lock())
        hub->shutdownForce();
    runRestore();
}

void zqUpdateMonitor::runRestore()
{
    ZQ_INFO(sLogger, "zqUpdateMonitor::runRestore: launching restore script");
    // Set first, so runProcessUpdates refuses every later update, even when launching the script
    // fails.
    mRestoreStarted = true;

    const std::string cwd = currentDir();
    const fs::path parent = fs::path(cwd).parent_path();
    boost::system::error_code error;
    // The script runs in the parent of the working directory when that is a directory, else in the
    // working directory itself; an error from is_directory counts as not a directory.
    const std::string directory = !parent.empty() && fs::is_directory(parent, error) ? parent.string() : cwd;

    // A relative bin directory is made absolute against the working directory, since the script
    // may run in its parent.
    const std::string script = fs::absolute(fs::path(zqDirectories::getBinDir()) / "restore.sh", cwd).string();
    // The script is never handed an empty profile name.
    std::string readError;
    std::string profile = zqXulProperties::getApplicationIni(readError).get<std::string>("App.Profile", "");
    if (!readError.empty()) {
        ZQ_ERROR(sLogger, "zqUpdateMonitor::runRestore: can't read application.ini: " << readError);
        profile = kDefaultProfile;
    } else if (profile.empty()) {
        ZQ_WARN(sLogger, "zqUpdateMonitor::runRestore: no profile in application.ini, using " << kDefaultProfile);
        profile = kDefaultProfile;
    }
    // Each word is quoted separately, so spaces or shell characters in a path or profile stay
    // inside one argument.
    const std::vector<std::string> words = {shellQuoted(script), shellQuoted(profile),
                                            shellQuoted(zqDirectories::getInstallDir())};
    const std::string commandLine = joinStrings(words, " ");

    try {
        zqChildProcess::launchDetached("/bin/sh", {"sh", "-c", commandLine}, directory);
    } catch (const std::exception& e) {
        // The hub is on its way down either way; the failure must not end the
        // event loop by an exception.
        ZQ_ERROR(sLogger, "zqUpdateMonitor::runRestore: can't start restore script: " << e.what());
    }
}

void zqUpdateMonitor::runProcessUpdates()
{
    if (mRestoreStarted) {
        ZQ_ERROR(sLogger, "zqUpdateMonitor::runProcessUpdates: restore of the previous installation started, "
                          "not applying update");
        return;
    }
    // backupAllowed is true only in StateOk, so an update applied over an untested installation
    // keeps the existing backup instead of copying the untested one over it.
    const int state = mState;
    try {
        if (!zqUpdate::ProcessUpdates(zqDirectories::getXreDir(), zqDirectories::getAppDir(),
                                      zqDirectories::getUpdateRootDir(), getHubVersion(), state == StateOk))
            return;
        // Written before exiting so the next start of the hub begins the Trying wait for the new
        // version.
        setState(StateInstalled);
        ZQ_INFO(sLogger, "zqUpdateMonitor::runProcessUpdates hub exiting to update");
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqUpdateMonitor::runProcessUpdates Exception: " << e.what());
        // An exception returns without exiting, so the hub keeps running on the current
        // installation.
        return;
    }
    // Reached only after the updater was started, which replaces the installation once the hub has
    // exited.
    std::exit(0);
}
