#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zqtest {

// A line server on 127.0.0.1 that a test scripts: it runs on the io_context
// the test gives it (usually the one of the client under test, run by the
// test's own thread), accepts connections one after another, records every
// "\n"-terminated line it receives and writes whatever bytes the test tells
// it to, to the latest connection.
class ScriptedLineServer {
public:
    explicit ScriptedLineServer(boost::asio::io_context& ioContext);
    ~ScriptedLineServer();
    ScriptedLineServer(const ScriptedLineServer&) = delete;
    ScriptedLineServer& operator=(const ScriptedLineServer&) = delete;

    std::uint16_t port() const { return mPort; }

    // Connections accepted so far.
    int connections() const;
    // Every line received, on any connection, in arrival order, without "\n".
    std::vector<std::string> lines() const;
    // Connections whose peer has closed (end of file or error on read).
    int closedByPeer() const;

    // True when a connection request has completed and waits to be accepted,
    // within the wait; it looks at the listening socket without the loop.
    bool connectionWaiting(std::chrono::milliseconds wait) const;

    // Called on the loop for each received line, after it is recorded; the
    // script answers from here.
    void setOnLine(std::function<void(const std::string& line)> onLine);

    // Writes the bytes as they are to the latest connection.
    void sendRaw(const std::string& bytes);
    void sendLine(const std::string& text) { sendRaw(text + "\n"); }
    // Writes the bytes to the latest connection from the loop, without
    // waiting: for more than a peer on the same loop takes in one go. The
    // write ends when all are out or the connection fails.
    void sendRawInBackground(std::string bytes);
    // True once a background write has ended; how many of its bytes went out.
    bool backgroundSendEnded() const;
    std::size_t backgroundBytesSent() const;
    // Ends the server's sending side of the latest connection; it still reads.
    void shutdownWrite();
    // Closes the latest connection from the server's side.
    void closeConnection();
    // Stops accepting and closes every connection.
    void close();

private:
    struct State;
    std::shared_ptr<State> mState;
    std::uint16_t mPort;
};

} // namespace zqtest
