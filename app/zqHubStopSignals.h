#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>
#include <vector>

class zqHub;

// Takes the signals by which a session manager, a terminal or a user ends
// the hub (SIGTERM, SIGINT, SIGHUP) on the event loop, and stops the hub as
// a "quit" with a kill timeout does: the clients are told to quit, and the
// loop ends once they have left, or when the kill timer forces the end. The
// run sequence then ends as after any other stop: hub.ini is removed, the
// closing lines are logged and the exit status is 0.
//
// A stop signal that the process was started with ignored (nohup, a
// background job of a shell) is the starter's wish: it is left ignored, so
// that it neither stops the hub nor reaches, as a default action, the
// programs the hub starts, which inherit the ignore.
//
// The run keeps the object past the loop's end: while it lives Asio's
// handler stays installed, so a signal in the steps after the loop is
// swallowed, where without it the default action would end the process
// with hub.ini left behind.
class zqHubStopSignals : public std::enable_shared_from_this<zqHubStopSignals> {
public:
    static const int kKillTimeoutSeconds = 3;

    static std::shared_ptr<zqHubStopSignals> create(boost::asio::io_context& ioService, std::shared_ptr<zqHub> hub);

    // Notes which stop signals the process was started with ignored. The
    // first call decides, so the entry makes it before anything else: once
    // a handler is installed an inherited ignore can no longer be told.
    static void noteInheritedIgnores();

    // The stop signals that were ignored when the process started, in
    // the order SIGTERM, SIGINT, SIGHUP.
    static const std::vector<int>& ignoredAtStart();

    void start();

    // For the last steps of the process, once it starts no more programs
    // (an ignored signal stays ignored in a program it starts): the stop
    // signals are ignored from here to its end, whatever becomes of the
    // object.
    void ignoreFromNowOn();

private:
    zqHubStopSignals(boost::asio::io_context& ioService, std::shared_ptr<zqHub> hub);

    void onSignal(int signal);

    boost::asio::signal_set mSignals;
    // Not owned: the hub goes with the loop's handlers as before, while
    // this object stays to the end of the run.
    std::weak_ptr<zqHub> mHub;
    bool mQuitting;
};
