#include "app/zqHubCommunicationListener.h"

#include "env/zqTokenGenerator.h"
#include "env/zqXulProperties.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqProtocol.h"
#include "hubclient/zqIHubClient.h"
#include "logging/Logger.h"

#include <chrono>
#include <thread>

static logging::Logger sLogger("zqHub.zqHubCommunication");

namespace {

const char* const kClientNameText = "zqHubCommunication";
const int kConnectTimeoutMs = 1000;
const std::chrono::milliseconds kReconnectPause(500);
const std::chrono::milliseconds kReregisterPause(500);
const std::chrono::milliseconds kResendPause(100);

// Budgets of the whole process, never reset: each call of the callback that
// owns one spends one, whatever the call then does.
int connectTrials = 4;
int registerTrials = 4;
int methodTrials = 4;

// The waits hold the only thread of the exchange on purpose: nothing else is
// due while a retry waits.
void pause(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

} // namespace

std::shared_ptr<zqHubCommunicationListener> zqHubCommunicationListener::create(boost::asio::io_context& ioService)
{
    return std::shared_ptr<zqHubCommunicationListener>(new zqHubCommunicationListener(ioService));
}

zqHubCommunicationListener::zqHubCommunicationListener(boost::asio::io_context& ioService)
    : mPort(0),
      mExitCode(0),
      mIoService(ioService),
      mLastRequest(false),
      mRequestId(0),
      mLinkRequestId(0),
      mBringToFrontRequestId(0)
{
}

void zqHubCommunicationListener::init(int port, const std::string& token)
{
    mClientName = kClientNameText;
    mClientInstance = kClientNameText + zqTokenGenerator::generateToken(8);
    mExitCode = 11;
    mPort = port;
    mToken = token;
    // A client that cannot be built has told onError already; nothing is
    // connected or sent then, and the exchange ends with 11.
    mClient = zqIHubClient::create(weak_from_this(), mIoService);
    if (mClient)
        mClient->connect(mPort, kConnectTimeoutMs);
}

int zqHubCommunicationListener::nextId()
{
    return mClient ? mClient->nextId() : 0;
}

void zqHubCommunicationListener::setRequest(bool quit, const std::string& link)
{
    if (quit) {
        mMethod = kMethodQuit;
        mTarget = kZQHubTarget;
        mLastRequest = true;
        mRequestId = 0;
        return;
    }
    mMethod = kMethodBringToFront;
    mTarget = kZQCurrentTarget;
    mLastRequest = false;
    mRequestId = mBringToFrontRequestId = nextId();
    if (!link.empty()) {
        mLink = link;
        mLinkRequestId = nextId();
    }
}

void zqHubCommunicationListener::sendRequest()
{
    mClient->sendMethod(mMethod, mTarget, mParams, mRequestId);
    if (mLastRequest)
        unregisterInstance();
}

void zqHubCommunicationListener::registerInstance()
{
    mClient->registerInstance(mClientName, mClientInstance, zqJson::Object(), mToken, nextId(),
                              zqIHubClient::kRegisterNonblocking);
}

void zqHubCommunicationListener::unregisterInstance()
{
    mClient->unregisterInstance(mClientName, mClientInstance, nextId());
}

void zqHubCommunicationListener::onConnectingDone()
{
    mExitCode = 10;
    ZQ_INFO(sLogger, "zqHubCommunicationListener::onConnectingDone: register instance");
    registerInstance();
}

void zqHubCommunicationListener::onRegisterResponse(int /*id*/, bool /*ok*/, const zqHubClientError& error)
{
    --registerTrials;
    if (error.code == 0) {
        mExitCode = 5;
        ZQ_INFO(sLogger, "zqHubCommunicationListener::onRegisterResponse: register ok");
        sendRequest();
        return;
    }
    if (registerTrials <= 0 || mLastRequest) {
        mExitCode = 7;
        ZQ_ERROR(sLogger, "zqHubCommunicationListener::onRegisterResponse: error " << error.message);
        mClient->disconnect();
        return;
    }
    mExitCode = 6;
    ZQ_INFO(sLogger, "zqHubCommunicationListener::onRegisterResponse: register error, another trial in 500ms");
    pause(kReregisterPause);
    // A refused name may still be taken: the retry registers under a new one.
    mClientInstance = std::string(kClientNameText) + "_" + zqTokenGenerator::generateToken(8);
    registerInstance();
}

void zqHubCommunicationListener::onUnregisterResponse(int /*id*/, bool /*ok*/, const zqHubClientError& /*error*/)
{
    mClient->disconnect();
}

void zqHubCommunicationListener::onMethodResponse(int id, const zqJson::Value& result, const zqHubClientError& error,
                                                  const std::string& /*from*/)
{
    --methodTrials;
    // Any failed answer counts against the request in flight, whatever its id.
    if (error.code != 0) {
        if (methodTrials <= 0 || mLastRequest) {
            mExitCode = 4;
            ZQ_ERROR(sLogger, "zqHubCommunicationListener::onMethodResponse: error " << error.message);
            mClient->disconnect();
            return;
        }
        ZQ_INFO(sLogger, "zqHubCommunicationListener::onMethodResponse: send error, another trial in 100ms");
        mExitCode = 3;
        pause(kResendPause);
        sendRequest();
        return;
    }
    ZQ_INFO(sLogger, "zqHubCommunicationListener::onMethodResponse: OK");
    mExitCode = 0;
    if (mLink.empty() && !mLastRequest)
        unregisterInstance();
    if (id == mBringToFrontRequestId)
        readBringToFrontResult(result);
    if (!mLink.empty())
        sendLink();
}

// The member is read and not used: a client that answers otherwise has
// still come to the front.
void zqHubCommunicationListener::readBringToFrontResult(const zqJson::Value& result)
{
    try {
        int activateHWND = 0;
        getProperty(activateHWND, result.getObj(), kActivateHWND);
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqHubCommunicationListener::onMethodResponse: " << e.what());
    }
}

// The last request: it goes out with the unregistration right behind it.
void zqHubCommunicationListener::sendLink()
{
    mParams[kZQLink] = mLink;
    mLink.clear();
    mMethod = kMethodClientOnExternalLinkClicked;
    mTarget = kZQCurrentTarget;
    mRequestId = mLinkRequestId;
    mLastRequest = true;
    mExitCode = 11;
    sendRequest();
}

void zqHubCommunicationListener::onError(int /*id*/, const zqHubClientError& error)
{
    --connectTrials;
    if (error.category != zqHubClientError::kCategoryConnection) {
        ZQ_ERROR(sLogger, error.message);
        return;
    }
    // Once the last request is out, the end of the connection is expected.
    if (error.code == 0 || mLastRequest)
        return;
    if (connectTrials > 0) {
        mExitCode = 8;
        ZQ_INFO(sLogger, "zqHubCommunicationListener::onError: connecting error, another trial in 500ms");
        pause(kReconnectPause);
        readHubIniAgain();
        mClient->connect(mPort, kConnectTimeoutMs);
        return;
    }
    mExitCode = 9;
    ZQ_ERROR(sLogger, "zqHubCommunicationListener::onError: error" << error.message);
}

// The port that failed may be that of a hub that is gone, named by the
// hub.ini it left behind, while a new hub has replaced the file since: the
// port and token read now are used from here on. A file that cannot be read
// leaves those read before.
void zqHubCommunicationListener::readHubIniAgain()
{
    int port = 0;
    std::string token;
    if (!zqXulProperties::getHubIni(port, token))
        return;
    if (port != mPort)
        ZQ_INFO(sLogger, "zqHubCommunicationListener::readHubIniAgain: port = " << port);
    mPort = port;
    mToken = token;
}

// A connection that ends before the exchange did is a connection error:
// reconnect while the budget lasts, unless the last request went out.
void zqHubCommunicationListener::onDisconnected()
{
    if (mExitCode == 0)
        return;
    zqHubClientError lost;
    lost.category = zqHubClientError::kCategoryConnection;
    lost.code = zqHubClientError::kCodeNotConnected;
    onError(0, lost);
}
