/*
 * Three restart requests share one sequence. Each handler first reads what it will start again,
 * then restart() adds a hub blocker, sends "quit" at once and arms a relaunch timer; the quit step
 * also arms a kill timer for the hub's own children. With the default durations, a request at time
 * t kills at t+2 s and starts again at t+3 s, both counted from the request. The relaunch handler
 * starts the client, logs any failure and removes the blocker. So each request gives its blocker
 * back either at once, when something fails before the timer is armed, or when the relaunch timer
 * fires.
 */
#include "methods/zqMethodRestart.h"

#include "hub/zqClientInstance.h"
#include "hub/zqHub.h"
#include "hub/zqHubDummyParticipant.h"
#include "hub/zqHubException.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodClients.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"
#include "methods/zqMethodRunApp.h"
#include "methods/zqStartUpClient.h"

#include <boost/system/system_error.hpp>

#include <utility>

static logging::Logger sLogger("zqHub.zqMethodRestart");

namespace {

// Removal failures are logged and swallowed, so this can run from a destructor or a timer handler
// without throwing.
void removeBlocker(const std::shared_ptr<zqHub>& hub, const char* name)
{
    try {
        hub->removeBlocker();
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqMethodRestart::" << name << ": removeBlocker failed: " << e.what());
    }
}

// The restart's extra blocker until the relaunch timer takes it over. Given
// back on the way out of a failed request, so the hub can still stop.
class BlockerGuard {
public:
    explicit BlockerGuard(std::shared_ptr<zqHub> hub) : mHub(std::move(hub)) { mHub->addBlocker(); }
    ~BlockerGuard()
    {
        // Empty after handOver, when the relaunch handler owns the blocker instead.
        if (mHub)
            removeBlocker(mHub, "restart");
    }
    BlockerGuard(const BlockerGuard&) = delete;
    BlockerGuard& operator=(const BlockerGuard&) = delete;

    // Called only after the relaunch timer is armed; from then on the blocker is removed by
    // relaunch(), not by this guard.
    void handOver() { mHub.reset(); }

private:
    std::shared_ptr<zqHub> mHub;
};

} // namespace

zqMethodRestart::Durations zqMethodRestart::defaultDurations()
{
    // Kill after 2 seconds and relaunch after 3, so leftover children are killed one second before
    // the new start.
    return Durations{boost::posix_time::seconds(2), boost::posix_time::seconds(3), zqStartUpClient::kProfileInterval};
}

std::shared_ptr<zqMethodRestart> zqMethodRestart::create(std::shared_ptr<zqMethodStorage> storage,
                                                         std::shared_ptr<zqMethodRunApp> runApp)
{
    return create(std::move(storage), std::move(runApp), defaultDurations());
}

std::shared_ptr<zqMethodRestart> zqMethodRestart::create(std::shared_ptr<zqMethodStorage> storage,
                                                         std::shared_ptr<zqMethodRunApp> runApp,
                                                         const Durations& durations)
{
    return std::shared_ptr<zqMethodRestart>(new zqMethodRestart(std::move(storage), std::move(runApp), durations));
}

zqMethodRestart::zqMethodRestart(std::shared_ptr<zqMethodStorage> storage, std::shared_ptr<zqMethodRunApp> runApp,
                                 const Durations& durations)
    : mStorage(std::move(storage)), mRunApp(std::move(runApp)), mDurations(durations)
{
}

zqMethodTable zqMethodRestart::getMethods()
{
    zqMethodTable table;
    // One object serves three method names; the handlers differ only in what they quit and how
    // they start again.
    table[kMethodRestartAllRegistered] = bindMethodHandler(shared_from_this(), &zqMethodRestart::handleAllRegistered);
    table[kMethodRestartSpecificClient] = bindMethodHandler(shared_from_this(), &zqMethodRestart::handleSpecificClient);
    table[kMethodRestartRunFromAutostart] =
        bindMethodHandler(shared_from_this(), &zqMethodRestart::handleRunFromAutostart);
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodRestart::handleAllRegistered(const std::shared_ptr<zqHub>& hub,
                                                                      const std::shared_ptr<zqMethodMessage>& message)
{
    // Taken now: at the relaunch the copies being restarted have ended.
    const zqJson::Array argumentSets = mRunApp->getRunningZQAppsArguments(0);
    // The relaunch lambda runs from a timer after this call returns, so it keeps this object and
    // the hub alive by value; the quit lambda runs inside restart() and may capture by reference.
    auto self = shared_from_this();
    restart(hub, [&] { quitAllClients(hub); },
            [self, hub, argumentSets] { self->relaunchClients(hub, argumentSets); });
    message->setOutResultTrue();
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodRestart::handleSpecificClient(const std::shared_ptr<zqHub>& hub,
                                                                       const std::shared_ptr<zqMethodMessage>& message)
{
    const zqJson::Object params = message->tryGetParams();
    std::string instanceName;
    getProperty(instanceName, params, kClientInstance);
    const std::shared_ptr<zqClientInstance> instance = hub->getClients()->getInstanceByName(instanceName);
    // Without a pid, neither the instance's start arguments can be looked up nor the instance be
    // killed later.
    if (!instance->hasPid())
        throw zqClientsClientRegisteredWithoutPID("requested client has registered without PID - cannot restart such client");
    // getRunningZQAppsArguments throws when no running child has this pid, so front() always has
    // an element, and that element is the child's own argument array.
    const zqJson::Array arguments = mRunApp->getRunningZQAppsArguments(instance->getPid()).front().getArray();

    auto self = shared_from_this();
    restart(hub, [&] { quitClient(hub, instanceName); },
            [self, hub, arguments] { self->relaunchClient(hub, arguments); });
    message->setOutResultTrue();
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodRestart::handleRunFromAutostart(const std::shared_ptr<zqHub>& hub,
                                                                         const std::shared_ptr<zqMethodMessage>& message)
{
    auto self = shared_from_this();
    std::shared_ptr<zqMethodStorage> storage = mStorage;
    restart(hub, [&] { quitAllClients(hub); },
            [self, hub, storage] { self->relaunchFromAutostart(hub, storage); });
    message->setOutResultTrue();
    return message;
}

void zqMethodRestart::restart(const std::shared_ptr<zqHub>& hub, const std::function<void()>& quit,
                              std::function<void()> relaunch)
{
    // The blocker is in place before any instance is told to quit, so their unregistering cannot
    // let the hub stop; it is handed over only once the relaunch timer is armed.
    BlockerGuard blocker(hub);
    quit();
    arm(hub, mDurations.relaunch, std::move(relaunch));
    blocker.handOver();
}

void zqMethodRestart::quitAllClients(const std::shared_ptr<zqHub>& hub)
{
    const std::shared_ptr<zqMethodMessage> notification = makeQuitRequest(kBroadcastTarget);
    // A copy: an instance may leave while its "quit" is being sent.
    const zqMethodClients::InstanceMap instances = hub->getClients()->getInstances();
    for (const auto& entry : instances) {
        try {
            entry.second->execute(hub, notification);
        } catch (const zqHubException& e) {
            ZQ_ERROR(sLogger, "multicast quit exception, ignoring !");
            ZQ_ERROR(sLogger, "e.code: " << e.code << ", e.reason: " << e.reason);
        }
    }
    // The kill timer is armed after every quit has been sent, and with the default durations it
    // fires before the relaunch timer.
    scheduleShutdownAll(hub);
}

void zqMethodRestart::quitClient(const std::shared_ptr<zqHub>& hub, const std::string& instanceName)
{
    const std::shared_ptr<zqClientInstance> instance = hub->getClients()->getInstanceByName(instanceName);
    // The target is "#" followed by the instance name, for example "#main" for an instance named
    // "main".
    instance->execute(hub, makeQuitRequest("#" + instanceName));
    // Only a client with a pid can be killed if it ignores the quit.
    if (instance->hasPid())
        scheduleShutdownByPid(hub, instance->getPid());
}

void zqMethodRestart::scheduleShutdownAll(const std::shared_ptr<zqHub>& hub)
{
    auto self = shared_from_this();
    // The timer's lambda keeps this object alive until it fires; shutdown kills every running
    // child the launcher started, not only the quitting ones.
    arm(hub, mDurations.kill, [self, hub] { self->mRunApp->shutdown(hub); });
}

void zqMethodRestart::scheduleShutdownByPid(const std::shared_ptr<zqHub>& hub, int pid)
{
    auto self = shared_from_this();
    arm(hub, mDurations.kill, [self, hub, pid] { self->mRunApp->shutdownClientByPID(hub, pid); });
}

std::shared_ptr<boost::asio::deadline_timer> zqMethodRestart::createTimer(const std::shared_ptr<zqHub>& hub,
                                                                          const boost::posix_time::time_duration& duration)
{
    return zqStartUpClient::createTimer(hub->getIoService(), duration);
}

void zqMethodRestart::arm(const std::shared_ptr<zqHub>& hub, const boost::posix_time::time_duration& duration,
                          std::function<void()> handler)
{
    auto timer = createTimer(hub, duration);
    // The pending wait owns its timer and everything the handler needs. No
    // timer is ever cancelled, so the wait's result is not looked at; an
    // exception must not leave the handler and end the hub's loop.
    timer->async_wait([timer, handler = std::move(handler)](const boost::system::error_code&) {
        try {
            handler();
        } catch (const std::exception& e) {
            ZQ_ERROR(sLogger, "zqMethodRestart: timer handler failed: " << e.what());
        }
    });
}

std::shared_ptr<zqMethodMessage> zqMethodRestart::makeQuitRequest(const std::string& target)
{
    return zqMethodMessage::createNotification(kZQHubFrom, kMethodQuit, target, zqJson::Object(),
                                               std::make_shared<zqHubDummyParticipant>());
}

void zqMethodRestart::relaunchClients(const std::shared_ptr<zqHub>& hub, const zqJson::Array& argumentSets)
{
    relaunch(hub, "relaunchClients", [&] { zqStartUpClient::runFirstZQClient(hub, argumentSets); });
}

void zqMethodRestart::relaunchClient(const std::shared_ptr<zqHub>& hub, const zqJson::Array& arguments)
{
    relaunch(hub, "relaunchClient", [&] {
        // A false result is turned into an exception so that it reaches the same logging as other
        // failures.
        if (!zqStartUpClient::runZQAppsWithArguments(hub, arguments))
            throw zqClientsClientCouldNotBeRestarted("could not restart client");
    });
}

void zqMethodRestart::relaunchFromAutostart(const std::shared_ptr<zqHub>& hub,
                                            const std::shared_ptr<zqMethodStorage>& storage)
{
    // mDurations.profileInterval spaces out the profile starts; its default is zqStartUpClient's
    // own interval.
    relaunch(hub, "relaunchFromAutostart",
             [&] { zqStartUpClient::runFirstZQClient(hub, storage, mDurations.profileInterval); });
}

void zqMethodRestart::relaunch(const std::shared_ptr<zqHub>& hub, const char* name, const std::function<void()>& start)
{
    try {
        start();
    } catch (const zqHubException& e) {
        ZQ_ERROR(sLogger, "zqMethodRestart::" << name << ": relaunch failed, code: " << e.code
                                              << ", reason: " << e.reason);
    } catch (const boost::system::system_error& e) {
        // A file-system error while making the default profile, or a timer
        // that could not be set.
        ZQ_ERROR(sLogger, "zqMethodRestart::" << name << ": relaunch failed, code: " << e.code().value()
                                              << ", reason: " << e.what());
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqMethodRestart::" << name << ": relaunch failed, reason: " << e.what());
    }
    // Reached on success and after any caught std::exception, so the blocker added by restart() is
    // given back once the relaunch has run.
    removeBlocker(hub, name);
}
