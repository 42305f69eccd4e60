#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>

class zqHub;

// Takes the signals by which a session manager, a terminal or a user ends
// the hub (SIGTERM, SIGINT, SIGHUP) on the event loop, and stops the hub as
// a "quit" with a kill timeout does: the clients are told to quit, and the
// loop ends once they have left, or when the kill timer forces the end. The
// run sequence then ends as after any other stop: hub.ini is removed, the
// closing lines are logged and the exit status is 0.
class zqHubStopSignals : public std::enable_shared_from_this<zqHubStopSignals> {
public:
    static const int kKillTimeoutSeconds = 3;

    static std::shared_ptr<zqHubStopSignals> create(boost::asio::io_context& ioService, std::shared_ptr<zqHub> hub);

    void start();

private:
    zqHubStopSignals(boost::asio::io_context& ioService, std::shared_ptr<zqHub> hub);

    void onSignal(int signal);

    boost::asio::signal_set mSignals;
    std::shared_ptr<zqHub> mHub;
    bool mQuitting;
};
