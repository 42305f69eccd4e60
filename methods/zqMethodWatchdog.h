#pragma once

#include "hub/zqJson.h"
#include "hub/zqMethod.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class zqHub;
class zqMethodMessage;
class zqTarget;

// Watchdogs: a registered instance leaves a request that the hub runs for it
// when the instance vanishes without unregistering and does not come back
// within its timeout, or when the hub's last blocker goes.
class zqMethodWatchdog : public zqMethod, public std::enable_shared_from_this<zqMethodWatchdog> {
public:
    class zqWatchdogData {
    public:
        zqWatchdogData(const zqJson::Value& request, boost::asio::io_context& ioService, int timeoutSeconds);

        zqJson::Value mRequest;
        boost::asio::deadline_timer mTimer;
        boost::posix_time::time_duration mTimeout;
        // Which wait of mTimer may still run the request; 0 while none may.
        // An expired wait that was already queued cannot be cancelled by
        // Asio, so the completion checks this instead.
        std::uint64_t mArmedWait = 0;
    };

    static std::shared_ptr<zqMethodWatchdog> create();

    zqMethodTable getMethods() override;

    std::shared_ptr<zqMethodMessage> executeRegister(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);
    std::shared_ptr<zqMethodMessage> executeUnregister(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);

    void join(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target) override;
    void leave(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target, int unclean) override;
    void blockersChanged(std::shared_ptr<zqHub> hub, int count) override;

    void onTimeout(std::shared_ptr<zqHub> hub, const std::string& name, std::weak_ptr<zqWatchdogData> data,
                   std::uint64_t wait, const boost::system::error_code& error);
    void executeWatchdogMethod(std::shared_ptr<zqHub> hub, const zqJson::Value& request);

private:
    zqMethodWatchdog() = default;

    std::map<std::string, std::shared_ptr<zqWatchdogData>> mWatchdogs;
    std::uint64_t mLastWait = 0;
};
