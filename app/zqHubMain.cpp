#include "app/zqHubMain.h"

#include "app/zqHubCommunication.h"
#include "app/zqHubIoService.h"
#include "env/zqCommandLineOptions.h"
#include "env/zqDirectories.h"
#include "env/zqTokenGenerator.h"
#include "env/zqXulProperties.h"
#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqHubTcpServer.h"
#include "hub/zqMethodClients.h"
#include "hub/zqTargetBroadcast.h"
#include "hub/zqTargetZQHub.h"
#include "logging/CompositeAppender.h"
#include "logging/Logger.h"
#include "logging/zqLoggingManager.h"
#include "methods/zqMethodOsZQProtocol.h"
#include "methods/zqMethodPing.h"
#include "methods/zqMethodQuit.h"
#include "methods/zqMethodRunApp.h"
#include "methods/zqMethodVersion.h"
#include "methods/zqMethodWatchdog.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>

#include <memory>

static logging::Logger sLogger("zqHub.zqHubMain");

namespace {

const char* const kBuildVersion = "12.34.4454.6485";
const char* const kPlatform = "mac64";
const char* const kBuildType = "release";

// What the run keeps from building the hub until it ends.
struct HubMethods {
    std::shared_ptr<zqTargetZQHub> hubTarget;
    std::shared_ptr<zqMethodClients> clients;
};

void installLogFile()
{
    const std::string name = boost::filesystem::path(zqDirectories::getExecutableFile()).filename().string();
    logging::addAppender(zqLoggingManager::createAppender(name, true));
}

void logBuildLines()
{
    ZQ_INFO(sLogger, "build version: " << kBuildVersion);
    ZQ_INFO(sLogger, "platform:      " << kPlatform);
    ZQ_INFO(sLogger, "build type:    " << kBuildType);
    ZQ_INFO(sLogger, "appVersion:    " << getHubVersion());
    ZQ_INFO(sLogger, "extra arguments for zqClient: "
                         << joinStrings(zqCommandLineOptions::instance().mRemainingArguments, " "));
}

void generateInstallIdIfMissing()
{
    if (zqXulProperties::needGenerateInstallId())
        zqXulProperties::generateInstallId(zqTokenGenerator::generateHexToken());
}

// The order of registration is the order in which the method objects hear
// the hub's notices: a departing connection's URL handlers and observations
// are dropped before the registry, last, unregisters its instance, and a new
// instance reaches the client observers, then the watchdog, then the update
// monitor, all before its registration is answered.
HubMethods registerMethods()
{
    HubMethods methods;
    methods.hubTarget = zqTargetZQHub::create();
    methods.clients = zqMethodClients::create();
    zqTargetZQHub& target = *methods.hubTarget;

    target.registerMethod(zqMethodQuit::create());
    // (Flash secure domains)
    target.registerMethod(zqMethodPing::create());
    target.registerMethod(zqMethodVersion::create());
    target.registerMethod(zqMethodOsZQProtocol::create());
    // (observe, with the registry)
    // (observe clients)
    std::shared_ptr<zqMethodRunApp> runApp = zqMethodRunApp::create();
    target.registerMethod(runApp);
    target.registerMethod(zqMethodWatchdog::create());
    // (storage)
    // (update on exit)
    // (update monitor)
    // (restart, with storage and runApp)
    target.registerMethod(methods.clients);
    return methods;
}

std::shared_ptr<zqHubTcpServer> openTcpServer(const std::shared_ptr<zqHub>& hub, boost::asio::io_context& ioService)
{
    zqCommandLineOptions& options = zqCommandLineOptions::instance();
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(),
                                                  static_cast<unsigned short>(options.mPort));
    std::shared_ptr<zqHubTcpServer> server = zqHubTcpServer::create(hub, ioService, endpoint);
    options.mPort = server->port();
    server->startAccept();
    return server;
}

// From the hub's creation to the end of its loop. Everything made here is
// dropped on return; what handlers still hold goes with the queued handlers.
void runHub(boost::asio::io_context& ioService, const HubMethods& methods)
{
    const zqCommandLineOptions& options = zqCommandLineOptions::instance();
    std::shared_ptr<zqHub> hub = zqHub::create(ioService, methods.clients);
    hub->registerTarget(methods.hubTarget);
    hub->registerTarget(zqTargetBroadcast::create());
    // (update monitor start)
    // (flash server, unless --noflash)
    std::shared_ptr<zqHubTcpServer> tcpServer = openTcpServer(hub, ioService);
    hub->saveHubIni();
    // Queued before the first client starts: the hub hands it over once
    // "zq:current" exists, however late the client registers.
    if (!options.mZQLink.empty())
        hub->addLink(options.mZQLink);
    // (first client start)
    ioService.run();
}

void removeHubIni()
{
    ZQ_INFO(sLogger, "removing hub.ini");
    try {
        const boost::filesystem::path hubIni(zqDirectories::getHubIniFile());
        if (boost::filesystem::exists(hubIni))
            boost::filesystem::remove(hubIni);
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "run: can't remove hub.ini, ignoring exception:" << e.what());
    }
}

// Builds the hub, runs it and cleans up after it. Raises what the start-up
// raises; hub.ini then stays for the next hub to rewrite.
void runHolding(zqHubIoService& ioService)
{
    try {
        generateInstallIdIfMissing();
        HubMethods methods = registerMethods();
        runHub(ioService, methods);
        ioService.destroyHandlers();
        removeHubIni();
        // (update on exit)
    } catch (const zqRunAppExecutableNotFound& e) {
        ZQ_ERROR(sLogger, "Exception: executable not found: " << e.reason);
        throw;
    }
}

} // namespace

std::string joinStrings(const std::vector<std::string>& strings, const std::string& separator)
{
    std::string joined;
    for (const std::string& element : strings) {
        if (&element != &strings.front())
            joined += separator;
        joined += element;
    }
    return joined;
}

int run(bool holdsLock)
{
    installLogFile();
    const zqCommandLineOptions& options = zqCommandLineOptions::instance();
    if (!holdsLock)
        return zqHubCommunication::processRequest(options.mQuit, options.mZQLink);
    if (options.mQuit) {
        ZQ_INFO(sLogger, "--quit found, exiting");
        return 0;
    }
    // Made before anything that may own a timer or a socket on it, so that
    // it is destroyed after all of them.
    zqHubIoService ioService;
    // (update verification check)
    zqDirectories::logDirectories();
    zqLoggingManager::cleanLogDirectoryPath();
    logBuildLines();
    // (pending update)
    runHolding(ioService);
    ZQ_INFO(sLogger, "Hub terminating");
    return 0;
}
