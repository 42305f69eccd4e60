/*
 * Keeps everything the loop touches (acceptor, accepted connections, received lines and the result
 * of a background write) in one shared State, so the server object is only a handle to it.
 * Accepting re-arms itself after each connection, and each connection gets its own read chain that
 * records lines and calls the script's callback. Every accept, read and background-write
 * completion holds a shared pointer to State, so one that runs after the server is destroyed still
 * touches valid memory. Nothing is locked, so the public calls and the loop share State only when
 * both run on the same thread.
 */
#include "support/ScriptedLineServer.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <stdexcept>

namespace zqtest {

using boost::asio::ip::tcp;

// Completions hold the state, so it outlives the server object while one is
// pending on a loop that goes on running.
struct ScriptedLineServer::State : std::enable_shared_from_this<State> {
    struct Connection {
        tcp::socket socket;
        boost::asio::streambuf buffer;
        explicit Connection(boost::asio::io_context& ioContext) : socket(ioContext) {}
    };

    explicit State(boost::asio::io_context& ioContext) : ioContext(ioContext), acceptor(ioContext) {}

    void startAccept()
    {
        auto connection = std::make_shared<Connection>(ioContext);
        auto self = shared_from_this();
        // Each accept gets a fresh Connection; on any error, such as the abort from closing the
        // acceptor, the chain ends and no further accept is posted.
        acceptor.async_accept(connection->socket, [self, connection](const boost::system::error_code& error) {
            if (error)
                return;
            self->connections.push_back(connection);
            self->startRead(connection);
            // Accepting is re-armed only after the new connection is stored and reading, so
            // connections are taken one after another.
            self->startAccept();
        });
    }

    void startRead(const std::shared_ptr<Connection>& connection)
    {
        auto self = shared_from_this();
        boost::asio::async_read_until(
            connection->socket, connection->buffer, '\n',
            [self, connection](const boost::system::error_code& error, std::size_t length) {
                if (error) {
                    // An aborted read comes from closing the socket on this side, so only other
                    // errors, end of file from the peer among them, count as closed by peer.
                    if (error != boost::asio::error::operation_aborted)
                        ++self->closedByPeer;
                    return;
                }
                const auto bytes = connection->buffer.data();
                // The length includes the '\n', so length - 1 drops it: for "ab\n" the length is 3
                // and the line is "ab". Bytes already buffered past the newline stay for the next
                // read after the consume.
                std::string line(boost::asio::buffers_begin(bytes), boost::asio::buffers_begin(bytes) + (length - 1));
                connection->buffer.consume(length);
                self->lines.push_back(line);
                if (self->onLine)
                    self->onLine(line);
                // The next read starts only after the callback returns, so lines of one connection
                // are recorded in order.
                self->startRead(connection);
            });
    }

    boost::asio::io_context& ioContext;
    tcp::acceptor acceptor;
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::string> lines;
    int closedByPeer = 0;
    bool backgroundSendEnded = false;
    std::size_t backgroundBytesSent = 0;
    std::function<void(const std::string&)> onLine;
};

ScriptedLineServer::ScriptedLineServer(boost::asio::io_context& ioContext)
    : mState(std::make_shared<State>(ioContext)), mPort(0)
{
    // Port 0 lets the system pick a free port, which is read back once listening.
    const tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    mState->acceptor.open(endpoint.protocol());
    mState->acceptor.set_option(tcp::acceptor::reuse_address(true));
    mState->acceptor.bind(endpoint);
    mState->acceptor.listen();
    mPort = mState->acceptor.local_endpoint().port();
    mState->startAccept();
}

ScriptedLineServer::~ScriptedLineServer()
{
    close();
    // Clearing the callback releases what the script captured, even while queued completions keep
    // State alive.
    mState->onLine = nullptr;
}

int ScriptedLineServer::connections() const
{
    return static_cast<int>(mState->connections.size());
}

std::vector<std::string> ScriptedLineServer::lines() const
{
    return mState->lines;
}

int ScriptedLineServer::closedByPeer() const
{
    return mState->closedByPeer;
}

bool ScriptedLineServer::connectionWaiting(std::chrono::milliseconds wait) const
{
    pollfd entry{mState->acceptor.native_handle(), POLLIN, 0};
    // A listening socket is readable when a completed connection waits; both a timeout (0) and an
    // error (-1) give false.
    return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
}

void ScriptedLineServer::setOnLine(std::function<void(const std::string& line)> onLine)
{
    mState->onLine = std::move(onLine);
}

void ScriptedLineServer::sendRaw(const std::string& bytes)
{
    if (mState->connections.empty())
        throw std::logic_error("ScriptedLineServer::sendRaw: no connection yet");
    // This blocks until every byte is handed to the socket, so a large write to a peer served by
    // this same loop could stall; the background variant avoids that.
    boost::asio::write(mState->connections.back()->socket, boost::asio::buffer(bytes));
}

void ScriptedLineServer::sendRawInBackground(std::string bytes)
{
    if (mState->connections.empty())
        throw std::logic_error("ScriptedLineServer::sendRawInBackground: no connection yet");
    // The bytes live in a shared string captured by the completion, so the buffer outlives this
    // call until the write ends.
    auto data = std::make_shared<std::string>(std::move(bytes));
    auto connection = mState->connections.back();
    auto state = mState;
    // Both results are reset first so a previous background write's outcome is not read as this
    // one's.
    state->backgroundSendEnded = false;
    state->backgroundBytesSent = 0;
    boost::asio::async_write(connection->socket, boost::asio::buffer(*data),
                             [state, connection, data](const boost::system::error_code&, std::size_t written) {
                                 state->backgroundBytesSent = written;
                                 state->backgroundSendEnded = true;
                             });
}

bool ScriptedLineServer::backgroundSendEnded() const
{
    return mState->backgroundSendEnded;
}

std::size_t ScriptedLineServer::backgroundBytesSent() const
{
    return mState->backgroundBytesSent;
}

void ScriptedLineServer::shutdownWrite()
{
    if (mState->connections.empty())
        return;
    boost::system::error_code ignored;
    // The peer sees end of file while this side's read chain goes on.
    mState->connections.back()->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void ScriptedLineServer::closeConnection()
{
    if (mState->connections.empty())
        return;
    boost::system::error_code ignored;
    mState->connections.back()->socket.shutdown(tcp::socket::shutdown_both, ignored);
    // Closing aborts the pending read, which therefore is not counted as closed by peer.
    mState->connections.back()->socket.close(ignored);
}

void ScriptedLineServer::close()
{
    boost::system::error_code ignored;
    // Errors are ignored so closing twice, as the destructor does after an explicit close, is
    // harmless; the connections stay listed and still count.
    mState->acceptor.close(ignored);
    for (const auto& connection : mState->connections)
        connection->socket.close(ignored);
}

} // namespace zqtest
