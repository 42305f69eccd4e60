#include "app/zqHubMain.h"

#include "app/zqHubCommunication.h"
#include "app/zqHubIoService.h"
#include "app/zqJoinStrings.h"
#include "app/zqHubStopSignals.h"
#include "app/zqUpdateMonitor.h"
#include "env/zqCommandLineOptions.h"
#include "env/zqDirectories.h"
#include "env/zqTokenGenerator.h"
#include "env/zqXulProperties.h"
#include "flash/zqHubFlashServer.h"
#include "flash/zqMethodFlashSecureDomains.h"
#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqHubTcpServer.h"
#include "hub/zqMethodClients.h"
#include "hub/zqTargetBroadcast.h"
#include "hub/zqTargetZQHub.h"
#include "logging/CompositeAppender.h"
#include "logging/Logger.h"
#include "logging/zqLoggingManager.h"
#include "methods/zqMethodObserve.h"
#include "methods/zqMethodObserveClients.h"
#include "methods/zqMethodOsZQProtocol.h"
#include "methods/zqMethodPing.h"
#include "methods/zqMethodQuit.h"
#include "methods/zqMethodRestart.h"
#include "methods/zqMethodRunApp.h"
#include "methods/zqMethodStorage.h"
#include "methods/zqMethodUpdate.h"
#include "methods/zqMethodVersion.h"
#include "methods/zqMethodWatchdog.h"
#include "methods/zqStartUpClient.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>

#include <memory>

static logging::Logger sLogger("zqHub.zqHubMain");

const char* const kBuildVersion = "12.34.4454.6485";
const char* const kPlatform = "mac64";
const char* const kBuildType = "release";

namespace {

// What the run keeps from building the hub until it ends.
struct HubMethods {
    std::shared_ptr<zqTargetZQHub> hubTarget;
    std::shared_ptr<zqMethodClients> clients;
    std::shared_ptr<zqMethodStorage> storage;  // read by the first client start
    std::shared_ptr<zqMethodUpdate> update;    // asked at exit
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
HubMethods registerMethods(const std::shared_ptr<zqUpdateMonitor>& monitor)
{
    HubMethods methods;
    methods.hubTarget = zqTargetZQHub::create();
    methods.clients = zqMethodClients::create();
    zqTargetZQHub& target = *methods.hubTarget;

    target.registerMethod(zqMethodQuit::create());
    target.registerMethod(zqMethodFlashSecureDomains::create());
    target.registerMethod(zqMethodPing::create());
    target.registerMethod(zqMethodVersion::create());
    target.registerMethod(zqMethodOsZQProtocol::create());
    target.registerMethod(zqMethodObserve::create(methods.clients));
    target.registerMethod(zqMethodObserveClients::create());
    std::shared_ptr<zqMethodRunApp> runApp = zqMethodRunApp::create();
    target.registerMethod(runApp);
    target.registerMethod(zqMethodWatchdog::create());
    methods.storage = zqMethodStorage::create();
    target.registerMethod(methods.storage);
    methods.update = zqMethodUpdate::create();
    target.registerMethod(methods.update);
    target.registerMethod(monitor);
    target.registerMethod(zqMethodRestart::create(methods.storage, runApp));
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
// dropped on return but the signal taker; what handlers still hold goes with
// the queued handlers.
std::shared_ptr<zqHubStopSignals> runHub(boost::asio::io_context& ioService, const HubMethods& methods,
                                         zqUpdateMonitor& monitor)
{
    const zqCommandLineOptions& options = zqCommandLineOptions::instance();
    std::shared_ptr<zqHub> hub = zqHub::create(ioService, methods.clients);
    hub->registerTarget(methods.hubTarget);
    hub->registerTarget(zqTargetBroadcast::create());
    monitor.start(hub);
    // Taken before hub.ini is published: from then on a stop by signal must
    // take hub.ini away again.
    std::shared_ptr<zqHubStopSignals> stopSignals = zqHubStopSignals::create(ioService, hub);
    stopSignals->start();
    std::shared_ptr<zqHubFlashServer> flashServer;
    if (!options.mNoFlash)
        flashServer = zqHubFlashServer::create(hub);
    std::shared_ptr<zqHubTcpServer> tcpServer = openTcpServer(hub, ioService);
    hub->saveHubIni();
    // Queued before the first client starts: the hub hands it over once
    // "zq:current" exists, however late the client registers.
    if (!options.mZQLink.empty())
        hub->addLink(options.mZQLink);
    zqStartUpClient::runFirstZQClient(hub, methods.storage);
    ioService.run();
    if (flashServer)
        flashServer->stop();
    return stopSignals;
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
void runHolding(zqHubIoService& ioService, const std::shared_ptr<zqUpdateMonitor>& monitor)
{
    try {
        generateInstallIdIfMissing();
        HubMethods methods = registerMethods(monitor);
        // Kept past the loop's end: a stop signal from here on must not end
        // the process before hub.ini is gone.
        const std::shared_ptr<zqHubStopSignals> stopSignals = runHub(ioService, methods, *monitor);
        ioService.destroyHandlers();
        removeHubIni();
        if (methods.update->isUpdateOnExit()) {
            ZQ_INFO(sLogger, "starting update on exit");
            monitor->runProcessUpdates();
        }
        stopSignals->ignoreFromNowOn();
    } catch (const zqRunAppExecutableNotFound& e) {
        ZQ_ERROR(sLogger, "Exception: executable not found: " << e.reason);
        throw;
    }
}

} // namespace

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
    std::shared_ptr<zqUpdateMonitor> monitor = zqUpdateMonitor::create();
    if (!monitor->checkState())
        return 1;
    zqDirectories::logDirectories();
    zqLoggingManager::cleanLogDirectoryPath();
    logBuildLines();
    monitor->runProcessUpdates();
    runHolding(ioService, monitor);
    ZQ_INFO(sLogger, "Hub terminating");
    return 0;
}
