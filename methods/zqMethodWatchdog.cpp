/*
 * Keeps at most one stored request per client instance name. executeRegister stores it, and
 * executeUnregister or a clean leave drops it. An unclean leave arms the entry's timer and a join
 * under the same name disarms it; if the timer expires, onTimeout runs the request through
 * executeWatchdogMethod and forgets the entry. When the blocker count falls to zero,
 * blockersChanged runs every stored request and empties the table. Each arming draws a new number
 * from mLastWait into mArmedWait, so the completion of an earlier wait does nothing.
 */
#include "methods/zqMethodWatchdog.h"

#include "hub/zqClientInstance.h"
#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqHubEmptyParticipant.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodClients.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "hub/zqTarget.h"
#include "logging/Logger.h"

#include <boost/asio/error.hpp>

#include <cstdlib>
#include <functional>
#include <iomanip>
#include <sstream>

static logging::Logger sLogger("zqHub.zqMethodWatchdog");

namespace {

// hours:minutes:seconds, each at least two digits, without a sign.
std::string formatTimeout(const boost::posix_time::time_duration& timeout)
{
    // total_seconds is negative for a negative duration, and llabs drops the sign. setw is only a
    // minimum, so 3725 seconds gives "01:02:05" and 360000 seconds gives "100:00:00".
    long long seconds = std::llabs(static_cast<long long>(timeout.total_seconds()));
    std::ostringstream text;
    text << std::setfill('0') << std::setw(2) << seconds / 3600 << ':' << std::setw(2) << (seconds / 60) % 60 << ':'
         << std::setw(2) << seconds % 60;
    return text.str();
}

} // namespace

// With a timeout of 0 or less, the timer is already expired when an unclean leave arms it, so the
// request runs as soon as the loop reaches the completion.
zqMethodWatchdog::zqWatchdogData::zqWatchdogData(const zqJson::Value& request, boost::asio::io_context& ioService,
                                                 int timeoutSeconds)
    : mRequest(request),
      mTimer(ioService),
      // In microseconds on 64 bits, so a timeout of days cannot overflow.
      mTimeout(boost::posix_time::microseconds(static_cast<std::int64_t>(timeoutSeconds) * 1000000))
{
}

std::shared_ptr<zqMethodWatchdog> zqMethodWatchdog::create()
{
    return std::shared_ptr<zqMethodWatchdog>(new zqMethodWatchdog());
}

zqMethodTable zqMethodWatchdog::getMethods()
{
    zqMethodTable table;
    table[kMethodWatchdogRegister] = bindMethodHandler(shared_from_this(), &zqMethodWatchdog::executeRegister);
    table[kMethodWatchdogUnregister] = bindMethodHandler(shared_from_this(), &zqMethodWatchdog::executeUnregister);
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodWatchdog::executeRegister(std::shared_ptr<zqHub> hub,
                                                                   std::shared_ptr<zqMethodMessage> message)
{
    const zqJson::Object params = message->tryGetParams();
    zqJson::Object request;
    getProperty(request, params, kWatchdogExecute);
    int timeout = 0;
    if (params.count(kTimeout))
        getProperty(timeout, params, kTimeout);

    // The key is the name of the instance behind the message's answer, which is the same name join
    // and leave take from their target. Registering again under a name replaces its watchdog, and
    // dropping the old data also destroys its timer.
    const std::string name = hub->getClients()->getInstance(message->getAnswer())->getName();
    if (mWatchdogs.erase(name))
        ZQ_INFO(sLogger, "zqMethodWatchdog::executeRegister old watchdog found, erasing");

    request[kFrom] = kZQHubFrom;
    if (request.count(kId)) {
        ZQ_WARN(sLogger, "zqMethodWatchdog::executeRegister: removing \"id\" property");
        request.erase(kId);
    }
    mWatchdogs[name] = std::make_shared<zqWatchdogData>(zqJson::Value(request), hub->getIoService(), timeout);

    message->setOutResultTrue();
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodWatchdog::executeUnregister(std::shared_ptr<zqHub> hub,
                                                                     std::shared_ptr<zqMethodMessage> message)
{
    const std::string name = hub->getClients()->getInstance(message->getAnswer())->getName();
    // Unregistering a name that has no watchdog throws zqCantUnregisterNotRegistered and leaves
    // the table as it was.
    const auto found = mWatchdogs.find(name);
    if (found == mWatchdogs.end())
        throw zqCantUnregisterNotRegistered("Can't unregister watchdog - not registered before");

    ZQ_INFO(sLogger, "zqMethodWatchdog::executeUnregister name: " << name);
    mWatchdogs.erase(found);

    message->setOutResultTrue();
    return message;
}

void zqMethodWatchdog::join(std::shared_ptr<zqHub>, std::shared_ptr<zqTarget> target)
{
    const std::string name = target->getName();
    const auto found = mWatchdogs.find(name);
    if (found == mWatchdogs.end())
        return;

    // The wait number is zeroed before cancel because a wait that already expired and is queued
    // completes without operation_aborted. onTimeout then finds that the number no longer matches
    // and leaves the request unrun.
    found->second->mArmedWait = 0;
    found->second->mTimer.cancel();
    ZQ_INFO(sLogger, "zqMethodWatchdog::join - canceling timer: " << name);
}

void zqMethodWatchdog::leave(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target, int unclean)
{
    const std::string name = target->getName();
    const auto found = mWatchdogs.find(name);
    if (found == mWatchdogs.end())
        return;

    if (!unclean) {
        mWatchdogs.erase(found);
        return;
    }

    const std::shared_ptr<zqWatchdogData> data = found->second;
    ZQ_INFO(sLogger, "zqMethodWatchdog::leave - triggering timer with timeout: " << formatTimeout(data->mTimeout)
                                                                                  << " for target: " << name);
    // A new expiry cancels the wait of an earlier unclean leave; the new
    // wait number makes sure an already queued completion of it stays idle.
    data->mArmedWait = ++mLastWait;
    data->mTimer.expires_from_now(data->mTimeout);
    using namespace std::placeholders;
    // The handler keeps the method object alive but holds only a weak pointer to the data, so
    // erasing the entry frees the timer and aborts its wait. Example: two unclean leaves take
    // numbers 1 and 2, and the second expires_from_now aborts wait 1. If wait 1 was already
    // queued, its number no longer matches.
    data->mTimer.async_wait(std::bind(&zqMethodWatchdog::onTimeout, shared_from_this(), hub, name,
                                      std::weak_ptr<zqWatchdogData>(data), data->mArmedWait, _1));
}

void zqMethodWatchdog::blockersChanged(std::shared_ptr<zqHub> hub, int count)
{
    if (count != 0 || mWatchdogs.empty())
        return;

    ZQ_INFO(sLogger, "zqMethodWatchdog::blockersChanged triggering all watchdogs");
    // Emptied before anything runs, so a request that registers again or
    // causes further notifications meets an empty table.
    std::map<std::string, std::shared_ptr<zqWatchdogData>> watchdogs;
    watchdogs.swap(mWatchdogs);
    for (const auto& entry : watchdogs) {
        // Each timer is disarmed as in join, so a completion from an earlier unclean leave cannot
        // run the same request a second time.
        entry.second->mArmedWait = 0;
        entry.second->mTimer.cancel();
        executeWatchdogMethod(hub, entry.second->mRequest);
    }
}

void zqMethodWatchdog::onTimeout(std::shared_ptr<zqHub> hub, const std::string& name,
                                 std::weak_ptr<zqWatchdogData> data, std::uint64_t wait,
                                 const boost::system::error_code& error)
{
    const std::shared_ptr<zqWatchdogData> armed = data.lock();
    const auto found = mWatchdogs.find(name);
    // The wait is current only if the data still exists, its wait number is this one, and the
    // table still maps the name to that same object rather than to a newer registration under the
    // name.
    const bool current =
        armed && armed->mArmedWait == wait && found != mWatchdogs.end() && found->second == armed;
    // An aborted or outdated wait is logged as aborted. A wait whose data is already gone returns
    // silently below.
    if (error == boost::asio::error::operation_aborted || (armed && !current)) {
        ZQ_INFO(sLogger, "zqMethodWatchdog::onTimeout timer aborted: " << name);
        return;
    }
    if (!current)
        return;

    const zqJson::Value request = armed->mRequest;
    // The entry is removed before the request runs, so each armed watchdog fires at most once even
    // if the request leads back into this object.
    mWatchdogs.erase(found);
    executeWatchdogMethod(hub, request);
}

void zqMethodWatchdog::executeWatchdogMethod(std::shared_ptr<zqHub> hub, const zqJson::Value& request)
{
    const std::shared_ptr<zqHubParticipant> participant = std::make_shared<zqHubEmptyParticipant>();
    std::shared_ptr<zqMethodMessage> message = zqMethodMessage::create(participant);
    message->mIn = request;
    ZQ_INFO(sLogger, "zqMethodWatchdog::leave: watched client exploded, executing watchdog method");

    // The stored request runs as the hub's own message, past the token
    // check; it must never plant an instance that no connection backs.
    if (message->tryGetTargetName() == kZQHubTarget
        && message->tryGetMethodName() == kMethodClientsRegister) {
        ZQ_WARN(sLogger, "zqMethodWatchdog::executeWatchdogMethod: refusing \"clients.register\" of a watchdog");
        return;
    }
    hub->execute(message);
    // The request's participant is made for this one request; whatever the
    // request left registered for it (a URL handler, an observation) goes
    // when it leaves, which is now.
    hub->leave(participant);
}
