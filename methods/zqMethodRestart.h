#pragma once

#include "hub/zqJson.h"
#include "hub/zqMethod.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <functional>
#include <memory>
#include <string>

class zqHub;
class zqMethodMessage;
class zqMethodRunApp;
class zqMethodStorage;

// Restarts of the main client application: "quit" to the instances concerned
// at once, a kill of the hub's own children concerned that still run, and a
// new start through the hub's own "run.zqClient". From the request until the
// new start has been made the restart holds one extra blocker, so the hub
// does not stop while the quitting instances unregister. Each restart lives
// only in the timers its request arms; restarts may overlap.
class zqMethodRestart : public zqMethod, public std::enable_shared_from_this<zqMethodRestart> {
public:
    // Both counted from the request. Nothing in the product changes them;
    // tests may shorten them.
    struct Durations {
        boost::posix_time::time_duration kill;
        boost::posix_time::time_duration relaunch;
        // Between the starts of two autostart profiles.
        boost::posix_time::time_duration profileInterval;
    };
    static Durations defaultDurations();

    static std::shared_ptr<zqMethodRestart> create(std::shared_ptr<zqMethodStorage> storage,
                                                   std::shared_ptr<zqMethodRunApp> runApp);
    static std::shared_ptr<zqMethodRestart> create(std::shared_ptr<zqMethodStorage> storage,
                                                   std::shared_ptr<zqMethodRunApp> runApp, const Durations& durations);

    zqMethodTable getMethods() override;

    std::shared_ptr<zqMethodMessage> handleAllRegistered(const std::shared_ptr<zqHub>& hub,
                                                         const std::shared_ptr<zqMethodMessage>& message);
    std::shared_ptr<zqMethodMessage> handleSpecificClient(const std::shared_ptr<zqHub>& hub,
                                                          const std::shared_ptr<zqMethodMessage>& message);
    std::shared_ptr<zqMethodMessage> handleRunFromAutostart(const std::shared_ptr<zqHub>& hub,
                                                            const std::shared_ptr<zqMethodMessage>& message);

    void quitAllClients(const std::shared_ptr<zqHub>& hub);
    void quitClient(const std::shared_ptr<zqHub>& hub, const std::string& instanceName);
    void scheduleShutdownAll(const std::shared_ptr<zqHub>& hub);
    void scheduleShutdownByPid(const std::shared_ptr<zqHub>& hub, int pid);
    std::shared_ptr<boost::asio::deadline_timer> createTimer(const std::shared_ptr<zqHub>& hub,
                                                             const boost::posix_time::time_duration& duration);
    static std::shared_ptr<zqMethodMessage> makeQuitRequest(const std::string& target);

    // The relaunch timers' handlers: each starts, logs a failure, and gives
    // the restart's blocker back. None raises.
    void relaunchClients(const std::shared_ptr<zqHub>& hub, const zqJson::Array& argumentSets);
    void relaunchClient(const std::shared_ptr<zqHub>& hub, const zqJson::Array& arguments);
    void relaunchFromAutostart(const std::shared_ptr<zqHub>& hub, const std::shared_ptr<zqMethodStorage>& storage);

private:
    zqMethodRestart(std::shared_ptr<zqMethodStorage> storage, std::shared_ptr<zqMethodRunApp> runApp,
                    const Durations& durations);

    // Adds the restart's blocker, runs `quit` and arms the relaunch timer,
    // which gives the blocker back once `relaunch` has run. Whatever fails
    // before the timer is armed gives the blocker back at once and reaches
    // the caller, so a failed request never keeps the hub from stopping.
    void restart(const std::shared_ptr<zqHub>& hub, const std::function<void()>& quit, std::function<void()> relaunch);
    void arm(const std::shared_ptr<zqHub>& hub, const boost::posix_time::time_duration& duration,
             std::function<void()> handler);
    void relaunch(const std::shared_ptr<zqHub>& hub, const char* name, const std::function<void()>& start);

    std::shared_ptr<zqMethodStorage> mStorage;
    std::shared_ptr<zqMethodRunApp> mRunApp;
    Durations mDurations;
};
