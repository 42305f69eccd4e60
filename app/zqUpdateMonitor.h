#pragma once

#include "hub/zqMethod.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

class zqClientInstance;
class zqHub;
class zqMethodMessage;
class zqTarget;

// Verifies the first start after an update. The state in updateState.ini
// carries the proof across process ends: 1 when the hub exited for the
// updater, 2 while the new version waits for a testable client, 3 while it
// waits for that client's "selfTest" answer, 0 once the answer was true. A
// wait that runs out, or any other answer, puts the previous installation
// back through restore.sh. Also the method object of "update-monitor.prolong".
// Everything runs on the main thread.
class zqUpdateMonitor : public zqMethod, public std::enable_shared_from_this<zqUpdateMonitor> {
public:
    static const int kDefaultWaitSeconds = 60;

    static std::shared_ptr<zqUpdateMonitor> create();

    // False when the previous run ended while it waited for the testable
    // client: the restore script has been started and the hub must not run.
    bool checkState();
    // Applies a pending update; when the updater was started the process
    // ends here with status 0.
    void runProcessUpdates();
    // The verification begins on this hub.
    void start(std::shared_ptr<zqHub> hub);

    zqMethodTable getMethods() override;
    void join(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target) override;
    std::shared_ptr<zqMethodMessage> prolong(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);

    int getState() const { return mState; }
    // Tests shorten the waits; the program always waits kDefaultWaitSeconds.
    void setWaitSeconds(int seconds) { mWaitSeconds = seconds; }

private:
    using Timer = boost::asio::deadline_timer;

    zqUpdateMonitor();

    bool isOk() const { return mState == 0; }
    void setState(int state);
    void showError(const std::string& text);
    void startTimer(int seconds);
    void stopTimer();
    void prolongTimer(int seconds);
    void enterTryingState();
    void onClientRegistered(const std::shared_ptr<zqClientInstance>& instance);
    void sendSelfTest(const std::shared_ptr<zqClientInstance>& instance);
    std::shared_ptr<zqMethodMessage> testResponse(const std::shared_ptr<zqHub>& hub,
                                                  const std::shared_ptr<zqMethodMessage>& message);
    void onClientTestDone(bool succeeded, const std::string& reason);
    void onTimeout(const std::shared_ptr<Timer>& timer, const boost::system::error_code& error);
    void onUpdateFailed();
    void runRestore();
    void removeBackup();

    int mState;
    // Weak: the hub holds this monitor through its own target, and a strong
    // reference back would keep both alive for good.
    std::weak_ptr<zqHub> mHub;
    // The timer of the wait that runs, owned by that wait's handler: a timer
    // must go before the event loop it was made on, and this monitor outlives
    // the loop (the run sequence uses it again at exit). Empty, or expired,
    // while no wait runs; a timeout names its wait by the state (3: the self
    // test, else the registration).
    std::weak_ptr<Timer> mTimer;
    // Set once the restore script was started: an update applied at exit
    // would then work on the same installation as the script.
    bool mRestoreStarted;
    int mWaitSeconds;
};
