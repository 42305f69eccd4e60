#include "app/zqHubCommunication.h"

#include "app/zqHubCommunicationListener.h"
#include "env/zqXulProperties.h"
#include "logging/Logger.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>

static logging::Logger sLogger("zqHub.zqHubCommunication");

namespace {

// A hub that takes a request and never answers it would otherwise keep the
// second instance waiting for ever; the exchange then ends with the code
// reached so far. A normal exchange ends long before and is never delayed.
const std::chrono::seconds kExchangeLimit(30);

} // namespace

int zqHubCommunication::processRequest(bool quit, const std::string& link)
{
    // Declared first, so the client and its sockets go before their loop.
    boost::asio::io_context ioService;
    std::shared_ptr<zqHubCommunicationListener> listener = zqHubCommunicationListener::create(ioService);

    int port = 0;
    std::string token;
    if (!zqXulProperties::getHubIniWithRetries(port, token, 3)) {
        ZQ_ERROR(sLogger, "zqHubCommunication::processRequest: cannot read hub.ini file");
        return 1;
    }
    ZQ_INFO(sLogger, "zqHubCommunication::processRequest: port = " << port);

    try {
        listener->init(port, token);
        listener->setRequest(quit, link);
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqHubCommunication::processRequest::init exception:" << e.what() << " port:" << port);
    }

    // Returns as soon as no work is left, or at the limit.
    ioService.run_for(kExchangeLimit);
    if (!ioService.stopped())
        ZQ_ERROR(sLogger, "zqHubCommunication::processRequest: no end of the exchange within "
                              << kExchangeLimit.count() << " s, exit code: " << listener->getExitCode());
    return listener->getExitCode();
}
