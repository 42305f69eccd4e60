#pragma once

#include "hub/zqJson.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

class zqHub;
class zqMethodMessage;
class zqMethodStorage;

// Starting the main client application. Nothing here launches a process: each
// start is the hub's own "run.zqClient" request, handed straight to the router
// as if a client had sent it, from a sender that discards the answer. All of
// it runs on the hub's thread.
namespace zqStartUpClient {

// Successive profile starts are this far apart.
const boost::posix_time::time_duration kProfileInterval = boost::posix_time::seconds(2);

// A timer on the hub's loop that expires the delay from now; a failure to set
// it raises boost::system::system_error "expires_from_now".
std::shared_ptr<boost::asio::deadline_timer> createTimer(boost::asio::io_context& ioService,
                                                         const boost::posix_time::time_duration& delay);

// With a zero delay the request runs to its end inside the call and the
// executed message (a result or an error) is returned; otherwise it runs when
// its own timer expires and the result is an empty pointer.
std::shared_ptr<zqMethodMessage> runClientMessage(const std::shared_ptr<zqHub>& hub, const zqJson::Array& arguments,
                                                  const boost::posix_time::time_duration& delay);

// The handler of a delayed start's timer; it raises nothing.
void executeMessage(const std::shared_ptr<boost::asio::deadline_timer>& timer, const std::shared_ptr<zqHub>& hub,
                    const std::shared_ptr<zqMethodMessage>& message, const boost::system::error_code& result);

// One start at once; true when "run.zqClient" answered true. It raises
// nothing: an argument that is not an array is a failed start.
bool runZQAppsWithArguments(const std::shared_ptr<zqHub>& hub, const zqJson::Value& arguments);

// Every argument set started at once, in order; raises zqRunAppExecutableNotFound
// when none started.
void runFirstZQClient(const std::shared_ptr<zqHub>& hub, const zqJson::Array& argumentSets);

// One start per existing profile directory of the storage key "autostart", or
// of the default profile; the first at once, each further one `interval`
// after the previous. Raises zqRunAppExecutableNotFound when the immediate
// start failed, and the file-system error when the default profile cannot be
// created.
void runFirstZQClient(const std::shared_ptr<zqHub>& hub, const std::shared_ptr<zqMethodStorage>& storage,
                      const boost::posix_time::time_duration& interval = kProfileInterval);

// Raises zqRunAppExecutableNotFound (-32900) with the failed request's error,
// when there is one, as its reason.
[[noreturn]] void throwUnableToStart(const std::shared_ptr<zqMethodMessage>& message);

} // namespace zqStartUpClient
