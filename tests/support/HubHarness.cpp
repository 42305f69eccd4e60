/*
 * Runs a real hub in-process: build wires the registry, the targets and a loopback TCP server in
 * the hub's start-up order, start runs the io_context on a worker thread that a work guard keeps
 * alive while idle, and stop ends sessions, joins that thread and releases everything. The started
 * and ended flags and any escaped error are shared between the test thread and the loop thread
 * under mMutex, with mEnded signalled when the loop returns. Tests talk to the hub through
 * LineClient, and onLoop lets them run code on the loop thread.
 */
#include "support/HubHarness.h"

#include "env/zqCommandLineOptions.h"
#include "hub/zqClient.h"
#include "hub/zqClientInstance.h"
#include "hub/zqHub.h"
#include "hub/zqHubTcpServer.h"
#include "hub/zqHubTcpSession.h"
#include "hub/zqMethod.h"
#include "hub/zqMethodClients.h"
#include "hub/zqProtocol.h"
#include "hub/zqTargetBroadcast.h"
#include "hub/zqTargetZQHub.h"
#include "hub/zqToken.h"

#include <boost/asio/ip/address_v4.hpp>

namespace zqtest {

HubHarness::HubHarness() : HubHarness(std::vector<std::shared_ptr<zqMethod>>()) {}

HubHarness::HubHarness(Options options) : HubHarness(std::vector<std::shared_ptr<zqMethod>>(), options) {}

HubHarness::HubHarness(std::vector<std::shared_ptr<zqMethod>> methods) : HubHarness(std::move(methods), Options()) {}

// The lambda copies the vector and ignores the registry, so every constructor ends in the factory
// form.
HubHarness::HubHarness(std::vector<std::shared_ptr<zqMethod>> methods, Options options)
    : HubHarness([methods](const std::shared_ptr<zqMethodClients>&) { return methods; }, options)
{
}

// Request ids are pre-incremented, so the first one connectAndRegister sends is 900001.
HubHarness::HubHarness(const MethodFactory& factory, Options options)
    : mOptions(options), mPort(0), mNextRequestId(900000), mStarted(false), mLoopEnded(false)
{
    // Installing the log capture before build means lines logged while the hub is made are already
    // recorded.
    HubLogCapture::instance();
    build(factory);
    if (mOptions.start)
        start();
}

HubHarness::~HubHarness()
{
    stop();
    // Checked after stop has joined the thread, so mLoopError is final here.
    if (!mLoopError.empty())
        ADD_FAILURE() << "an exception escaped the hub's loop: " << mLoopError;
}

// The same order as the hub's start-up: registry, hub target with its method
// objects (the registry last), router, "#zqhub", "broadcast", server.
void HubHarness::build(const MethodFactory& factory)
{
    mIoContext.reset(new boost::asio::io_context());
    mClients = zqMethodClients::create();
    mHubTarget = zqTargetZQHub::create();
    for (const auto& method : factory(mClients))
        mHubTarget->registerMethod(method);
    mHubTarget->registerMethod(mClients);
    mHub = zqHub::create(*mIoContext, mClients);
    mHub->registerTarget(mHubTarget);
    mHub->registerTarget(zqTargetBroadcast::create());
    // Port 0 lets the system choose; the port actually bound is read back from the server below.
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4(kLocalhost), 0);
    mServer = zqHubTcpServer::create(mHub, *mIoContext, endpoint);
    mServer->setSessionLimits(mOptions.limits);
    mPort = mServer->port();
    mToken = mHub->getToken();
}

void HubHarness::start()
{
    if (mStarted)
        return;
    mStarted = true;
    // The blocker is taken before the server accepts, so no client can register and leave before
    // it is held.
    if (mOptions.holdBlocker)
        mHub->addBlocker();
    mServer->startAccept();
    mWork.reset(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
        mIoContext->get_executor()));
    mThread = std::thread([this] { runLoop(); });
    std::unique_lock<std::mutex> lock(mMutex);
    // The thread id lets onLoop see a call made from the loop thread and run f directly, instead
    // of posting and then waiting on itself.
    mThreadId = mThread.get_id();
}

void HubHarness::runLoop()
{
    std::string error;
    try {
        // run returns only after stop or when work runs out; the guard in mWork prevents the
        // latter while the loop is idle.
        mIoContext->run();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "an exception of unknown type";
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The flag and error are set under the lock before notifying, so waitLoopEnded's predicate
        // sees them when it wakes.
        mLoopEnded = true;
        mLoopError = error;
    }
    mEnded.notify_all();
}

bool HubHarness::loopRunning()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // After stop has joined the thread, joinable is false, so onLoop then runs its task on the
    // caller's thread.
    return mStarted && !mLoopEnded && mThread.joinable();
}

bool HubHarness::loopEnded()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLoopEnded;
}

bool HubHarness::waitLoopEnded(std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mEnded.wait_for(lock, wait, [this] { return mLoopEnded; });
}

std::string HubHarness::loopError()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLoopError;
}

void HubHarness::stop()
{
    if (!mIoContext)
        return;
    // Registered sessions leave as their clients would see it when the hub
    // ends them; a test of what the hub frees by itself turns this off.
    if (mHub && mClients && mOptions.endSessionsOnStop) {
        try {
            // Sessions are ended through onLoop so that it happens on the loop's thread while the
            // loop still runs.
            onLoop([this] {
                for (const auto& entry : mClients->getInstances()) {
                    if (auto session = std::dynamic_pointer_cast<zqHubTcpSession>(entry.first))
                        session->end();
                }
                return 0;
            });
        } catch (const std::exception& e) {
            ADD_FAILURE() << "cannot end the hub's sessions: " << e.what();
        }
    }
    // Dropping the guard and stopping the context make run return so the join below can finish.
    mWork.reset();
    mIoContext->stop();
    if (mThread.joinable())
        mThread.join();
    // Objects are released after the join, roughly in reverse of build, so no handler can still be
    // using them.
    mServer.reset();
    mHub.reset();
    mHubTarget.reset();
    mClients.reset();
    // Pending completions hold sessions and the server; they go with the loop.
    mIoContext.reset();
}

bool HubHarness::publishHubIni()
{
    return onLoop([this] {
        // Both the option and the hub are touched on the loop thread, as the start-up would do
        // once the server listens.
        zqCommandLineOptions::instance().mPort = mPort;
        return mHub->saveHubIni();
    });
}

std::unique_ptr<LineClient> HubHarness::connect()
{
    return std::unique_ptr<LineClient>(new LineClient(mPort));
}

zqJson::Object HubHarness::registerParams(const std::string& clientName, const std::string& instanceName,
                                          const zqJson::Object& extraParams) const
{
    zqJson::Object params = extraParams;
    params[kClientName] = clientName;
    params[kClientInstance] = instanceName;
    params[kTokenKey] = mToken;
    return params;
}

std::unique_ptr<LineClient> HubHarness::connectAndRegister(const std::string& clientName,
                                                           const std::string& instanceName,
                                                           const zqJson::Object& extraParams)
{
    std::unique_ptr<LineClient> client = connect();
    const zqJson::Value answer = client->call(makeRequest(++mNextRequestId, kMethodClientsRegister, kZQHubTarget,
                                                          registerParams(clientName, instanceName, extraParams)));
    // Only an object whose "result" equals true counts; an error object or no answer fails the
    // test.
    const bool registered = answer.type() == zqJson::obj_type && answer.getObj().count("result") &&
                            answer.getObj().at("result") == zqJson::Value(true);
    if (!registered)
        ADD_FAILURE() << "registering " << clientName << "/" << instanceName
                      << " failed: " << (answer.isNull() ? std::string("no answer") : zqJson::write(answer));
    // The client is returned even after a failed registration, so the test can still inspect or
    // use it.
    return client;
}

} // namespace zqtest
