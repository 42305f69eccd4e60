#pragma once

#include "hub/zqHubTcpSession.h"
#include "hub/zqJson.h"
#include "support/HubLogCapture.h"
#include "support/LineClient.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class zqHub;
class zqHubTcpServer;
class zqMethod;
class zqMethodClients;
class zqTargetZQHub;

namespace zqtest {

// A real hub for tests: the hub target, the broadcast target and the client
// registry as the hub's start-up makes them, the given method objects
// registered in order with the registry last, and the TCP server on
// 127.0.0.1 with a port the system chooses. Its event loop runs on a thread
// of its own; clients talk to it over real loopback TCP.
class HubHarness {
public:
    // Method objects that need the registry are made from it.
    using MethodFactory = std::function<std::vector<std::shared_ptr<zqMethod>>(const std::shared_ptr<zqMethodClients>&)>;

    struct Options {
        // One blocker held for the whole test, so the hub does not stop its
        // loop when the last registered instance leaves.
        bool holdBlocker = true;
        // Start accepting and run the loop from the constructor; otherwise
        // the test prepares the hub and calls start().
        bool start = true;
        zqHubTcpSession::Limits limits = zqHubTcpSession::kDefaultLimits;
        // stop() ends every registered session first; a test of what the
        // hub frees by itself at its end turns that off.
        bool endSessionsOnStop = true;
    };

    HubHarness();
    explicit HubHarness(Options options);
    explicit HubHarness(std::vector<std::shared_ptr<zqMethod>> methods);
    HubHarness(std::vector<std::shared_ptr<zqMethod>> methods, Options options);
    HubHarness(const MethodFactory& factory, Options options);
    ~HubHarness();
    HubHarness(const HubHarness&) = delete;
    HubHarness& operator=(const HubHarness&) = delete;

    void start();
    // Ends every registered connection, stops the loop and releases the hub.
    // The destructor calls it; a test may call it earlier.
    void stop();

    std::uint16_t port() const { return mPort; }
    const std::string& token() const { return mToken; }
    std::shared_ptr<zqHub> hub() const { return mHub; }
    std::shared_ptr<zqMethodClients> clients() const { return mClients; }
    std::shared_ptr<zqTargetZQHub> hubTarget() const { return mHubTarget; }
    std::shared_ptr<zqHubTcpServer> server() const { return mServer; }
    boost::asio::io_context& ioContext() { return *mIoContext; }

    // Runs f on the loop's thread and returns its result, so a test can look
    // at the hub's state without racing it. When the loop is not running, f
    // runs at once on the calling thread.
    template <class F>
    auto onLoop(F f) -> decltype(f());

    // The loop ended by itself (the hub stopped it, or a handler threw).
    bool waitLoopEnded(std::chrono::milliseconds wait = std::chrono::milliseconds(20000));
    bool loopEnded();
    // What escaped the loop, empty when nothing did.
    std::string loopError();

    // What the start-up does once the server listens: the port into the
    // command-line options and hub.ini written with the port and the token
    // (the per-user directory comes from the environment the test set up).
    bool publishHubIni();

    std::unique_ptr<LineClient> connect();
    // Connects and registers clientName/instanceName with the hub's token;
    // fails the test when the answer is not true.
    std::unique_ptr<LineClient> connectAndRegister(const std::string& clientName, const std::string& instanceName,
                                                   const zqJson::Object& extraParams = zqJson::Object());
    // The params of "clients.register" with the hub's token.
    zqJson::Object registerParams(const std::string& clientName, const std::string& instanceName,
                                  const zqJson::Object& extraParams = zqJson::Object()) const;

private:
    void build(const MethodFactory& factory);
    void runLoop();
    bool loopRunning();

    Options mOptions;
    std::unique_ptr<boost::asio::io_context> mIoContext;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWork;
    std::shared_ptr<zqMethodClients> mClients;
    std::shared_ptr<zqTargetZQHub> mHubTarget;
    std::shared_ptr<zqHub> mHub;
    std::shared_ptr<zqHubTcpServer> mServer;
    std::uint16_t mPort;
    std::string mToken;
    int mNextRequestId;

    std::thread mThread;
    std::thread::id mThreadId;
    std::mutex mMutex;
    std::condition_variable mEnded;
    bool mStarted;
    bool mLoopEnded;
    std::string mLoopError;
};

template <class F>
auto HubHarness::onLoop(F f) -> decltype(f())
{
    using Result = decltype(f());
    if (!loopRunning() || std::this_thread::get_id() == mThreadId)
        return f();
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(f));
    std::future<Result> result = task->get_future();
    boost::asio::post(*mIoContext, [task] { (*task)(); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        throw std::runtime_error("the hub's loop did not run the task within 10 s");
    return result.get();
}

} // namespace zqtest
