#include "methods/zqStartUpClient.h"

#include "env/zqDirectories.h"
#include "hub/zqHub.h"
#include "hub/zqHubDummyParticipant.h"
#include "hub/zqHubException.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"
#include "methods/zqMethodStorage.h"

#include <boost/asio/error.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include <string>
#include <vector>

static logging::Logger sLogger("zqHub.zqStartUpClient");

namespace {

// The existing directories listed under "autostart", in order. A list with
// any fault in it (no key, not JSON, not an array, one element that is not a
// text) is dropped whole, so a damaged list never starts only part of what
// was asked for; a text that names no directory is only skipped.
std::vector<std::string> autostartProfiles(const zqMethodStorage& storage)
{
    std::vector<std::string> profiles;
    try {
        const zqJson::Value list = zqJson::read(storage.getValue(kAutostart));
        for (const zqJson::Value& entry : list.getArray()) {
            const std::string& path = entry.getStr();
            if (boost::filesystem::is_directory(path))
                profiles.push_back(path);
        }
    } catch (const std::exception&) {
        profiles.clear();
    }
    return profiles;
}

} // namespace

namespace zqStartUpClient {

std::shared_ptr<boost::asio::deadline_timer> createTimer(boost::asio::io_context& ioService,
                                                         const boost::posix_time::time_duration& delay)
{
    auto timer = std::make_shared<boost::asio::deadline_timer>(ioService);
    boost::system::error_code failure;
    timer->expires_from_now(delay, failure);
    if (failure)
        throw boost::system::system_error(failure, "expires_from_now");
    return timer;
}

std::shared_ptr<zqMethodMessage> runClientMessage(const std::shared_ptr<zqHub>& hub, const zqJson::Array& arguments,
                                                  const boost::posix_time::time_duration& delay)
{
    zqJson::Object params;
    params[kArguments] = arguments;
    // Nobody waits for the answer: the dummy sender drops it.
    std::shared_ptr<zqMethodMessage> message = zqMethodMessage::createRequest(
        kZQHubFrom, kRunZQClientRequest, kZQHubTarget, params, std::make_shared<zqHubDummyParticipant>());

    if (delay.ticks() == 0)
        return hub->execute(message);

    auto timer = createTimer(hub->getIoService(), delay);
    // The pending wait owns its timer; a start still waiting when the loop
    // ends simply never happens.
    timer->async_wait([timer, hub, message](const boost::system::error_code& result) {
        executeMessage(timer, hub, message, result);
    });
    return std::shared_ptr<zqMethodMessage>();
}

void executeMessage(const std::shared_ptr<boost::asio::deadline_timer>& /*timer*/, const std::shared_ptr<zqHub>& hub,
                    const std::shared_ptr<zqMethodMessage>& message, const boost::system::error_code& result)
{
    if (result == boost::asio::error::operation_aborted) {
        ZQ_INFO(sLogger, "zqStartUpClient::executeMessage: operation_aborted");
        return;
    }
    // A failed start is the router's to log; nobody is left to tell.
    try {
        hub->execute(message);
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqStartUpClient::executeMessage: " << e.what());
    }
}

bool runZQAppsWithArguments(const std::shared_ptr<zqHub>& hub, const zqJson::Value& arguments)
{
    try {
        const std::shared_ptr<zqMethodMessage> message =
            runClientMessage(hub, arguments.getArray(), boost::posix_time::time_duration(0, 0, 0));
        return message->isOutResultTrue();
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "runZQAppsWithArguments exception: " << e.what());
        return false;
    }
}

void runFirstZQClient(const std::shared_ptr<zqHub>& hub, const zqJson::Array& argumentSets)
{
    bool started = false;
    for (const zqJson::Value& arguments : argumentSets) {
        ZQ_INFO(sLogger, "runFirstZQClient: starting zqapp with arguments");
        // Every set is tried: one copy that fails must not keep the others down.
        if (runZQAppsWithArguments(hub, arguments))
            started = true;
    }
    if (!started)
        throwUnableToStart(std::shared_ptr<zqMethodMessage>());
}

void runFirstZQClient(const std::shared_ptr<zqHub>& hub, const std::shared_ptr<zqMethodStorage>& storage,
                      const boost::posix_time::time_duration& interval)
{
    std::vector<std::string> profiles = autostartProfiles(*storage);
    if (profiles.empty()) {
        const std::string profile = zqDirectories::getDefaultProfileDir();
        zqDirectories::createDirectories(profile);
        profiles.push_back(profile);
    }

    boost::posix_time::time_duration delay(0, 0, 0);
    bool started = false;
    std::shared_ptr<zqMethodMessage> last;
    for (const std::string& profile : profiles) {
        ZQ_INFO(sLogger, "runFirstZQClient: starting profile: " << profile);
        last = runClientMessage(hub, zqJson::Array{zqJson::Value("-profile"), zqJson::Value(profile)}, delay);
        delay += interval;
        // Only the immediate start has an outcome yet; the later ones are on their timers.
        if (last && last->isOutResultTrue())
            started = true;
    }
    if (!started)
        throwUnableToStart(last);
}

void throwUnableToStart(const std::shared_ptr<zqMethodMessage>& message)
{
    std::string reason = "unable to start zqClient";
    if (message && message->hasOutError())
        reason = "message: " + message->getOutErrorMessage() + ", code: " + std::to_string(message->getOutErrorCode());
    throw zqRunAppExecutableNotFound(reason);
}

} // namespace zqStartUpClient
