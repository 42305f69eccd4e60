#pragma once

#include "hubclient/HubClientTestSupport.h"
#include "hubclient/zqHubClient.h"
#include "support/ScriptedLineServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zqtest {

// A hub client connected to a scripted line server; the test's thread runs
// the loop of both.
class HubClientScriptedFixture {
protected:
    HubClientScriptedFixture() : mClient(zqHubClient::create(mListener, mLoop)) {}

    // Connects and forgets the connect's own callback.
    void connect()
    {
        const int before = mServer.connections();
        mClient->connect(mServer.port(), 5000);
        ASSERT_TRUE(runUntil(mLoop, [&] {
            return mListener->count("onConnectingDone") > 0 && mServer.connections() > before;
        }));
        runReady(mLoop);
        mListener->events.clear();
    }

    // The index-th line the server received (waits for it).
    std::string sentLine(std::size_t index)
    {
        if (!runUntil(mLoop, [&] { return mServer.lines().size() > index; })) {
            ADD_FAILURE() << "the server received no line " << index;
            return std::string();
        }
        return mServer.lines()[index];
    }

    // Sends the lines to the client and waits until it has processed them
    // all: a marker notification behind them comes back through onMethod
    // last, and is then dropped from the record.
    void deliver(const std::vector<std::string>& lines)
    {
        for (const std::string& line : lines)
            mServer.sendLine(line);
        mServer.sendLine(kMarker);
        ASSERT_TRUE(runUntil(mLoop, [&] {
            return !mListener->events.empty() && mListener->events.back().method == "marker";
        }));
        mListener->events.pop_back();
    }

    static constexpr const char* kMarker = "{\"from\":\"#test\",\"method\":\"marker\",\"params\":{}}";

    boost::asio::io_context mLoop;
    ScriptedLineServer mServer{mLoop};
    std::shared_ptr<RecordingListener> mListener = std::make_shared<RecordingListener>();
    std::shared_ptr<zqHubClient> mClient;
};

} // namespace zqtest
