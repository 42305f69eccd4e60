#pragma once

#include <boost/asio/io_context.hpp>

// The hub's one event loop. After the loop has ended the run sequence drops
// every handler still queued (and with them the sessions and timers they
// hold), but the object itself must stay until the last timer and socket of
// the method objects is gone: those outlive the loop, and a timer destroyed
// after its io_context reaches freed memory.
class zqHubIoService : public boost::asio::io_context {
public:
    // Destroys every queued handler unrun. Safe to repeat; the destructor
    // does it once more.
    void destroyHandlers() { shutdown(); }
};
