/*
 * Builds the concrete client behind the interface, turning a system error thrown while building
 * into a listener onError with id 0 and an empty pointer.
 */
#include "hubclient/zqIHubClient.h"

#include "hubclient/zqHubClient.h"

#include <boost/system/system_error.hpp>

std::shared_ptr<zqIHubClient> zqIHubClient::create(const std::weak_ptr<zqHubClientListener>& listener,
                                                   boost::asio::io_context& ioService)
{
    // The references the lambda captures stay valid because createWith runs it before create
    // returns.
    return createWith(listener, [&listener, &ioService] { return zqHubClient::create(listener, ioService); });
}

std::shared_ptr<zqIHubClient> zqIHubClient::createWith(const std::weak_ptr<zqHubClientListener>& listener,
                                                       const std::function<std::shared_ptr<zqIHubClient>()>& build)
{
    // Only boost system errors are caught; any other exception passes out of create.
    try {
        return build();
    } catch (const boost::system::system_error& e) {
        if (std::shared_ptr<zqHubClientListener> alive = listener.lock()) {
            zqHubClientError error;
            error.category = zqHubClientError::kCategoryCreate;
            error.code = e.code().value();
            error.message = e.code().message();
            alive->onError(0, error);
        }
        return std::shared_ptr<zqIHubClient>();
    }
}
