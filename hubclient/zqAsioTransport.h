#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// One TCP connection to 127.0.0.1 carrying "\n"-framed texts both ways: a
// connect with an optional timer, one read pending that hands over each line,
// and a queue of texts written one at a time. Every asynchronous operation
// holds a shared reference, so the transport lives in a shared pointer and
// outlives its owner while one is pending.
//
// A peer may be anything that listens on the port: a line longer than the
// protocol's limit, or more texts waiting than the protocol lets wait, end
// the connection, which is reported as failed rather than grown without end.
//
// The io_context is run by one thread. Reads, queueing and writes run on the
// strand (send may be called from any thread); connect and disconnect act on
// the socket directly and are called on that thread or before it runs.
class zqAsioTransport : public std::enable_shared_from_this<zqAsioTransport> {
public:
    explicit zqAsioTransport(boost::asio::io_context& ioService);
    virtual ~zqAsioTransport();

    // Starts connecting on a new socket; a connect timer of timeoutMs when it
    // is greater than 0. A resolver failure raises boost::system::system_error.
    void connect(int port, int timeoutMs);
    // Shuts the connection down; the pending read then ends with
    // onConnectionClosed and a zero code.
    void disconnect();
    // Queues one text (without its "\n"); returns at once. A text that would
    // take the queue beyond kMaxWriteQueueBytes is dropped, and ends the
    // connection when one is up.
    void send(std::string text);

protected:
    // One received line without its "\n" ("\r" is kept).
    virtual void processReceivedMessage(const std::string& line) = 0;
    // The connect failed, the connection failed, or (zero code) it ended
    // after disconnect. A line beyond kMaxLineLength gives message_size, a
    // full send queue no_buffer_space.
    virtual void onConnectionClosed(const boost::system::error_code& error) = 0;
    // The connect succeeded and reading has started.
    virtual void onConnected() = 0;

    bool isConnected() const { return mConnected; }

private:
    void connectDone(const boost::system::error_code& error);
    void onConnectTimeout(const boost::system::error_code& error, unsigned connectSerial);
    void startRead();
    void readDone(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket,
                  const std::shared_ptr<boost::asio::streambuf>& buffer, const boost::system::error_code& error,
                  std::size_t length);
    void endConnection(const std::string& why, const boost::system::error_code& error);
    bool wasEnded(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket) const;
    bool isConnectionUp() const;
    void dispatchSend(std::string& text);
    void startWrite();
    void writeDone(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket, const boost::system::error_code& error);

    boost::asio::io_context& mIoService;
    std::shared_ptr<boost::asio::ip::tcp::socket> mSocket;
    boost::asio::strand<boost::asio::io_context::executor_type> mStrand;
    // One per connection, held by the read pending on it; it never holds more
    // than one line of the longest kind and its "\n".
    std::shared_ptr<boost::asio::streambuf> mReadBuffer;
    std::shared_ptr<boost::asio::deadline_timer> mConnectTimer;
    std::deque<std::string> mSendQueue;
    std::size_t mQueuedBytes;
    // Read by the sending operations of the client on any thread.
    std::atomic<bool> mConnected;
    bool mConnecting;
    // A write is outstanding on some socket; a second one would send the
    // front text twice.
    bool mWriting;
    // The connections the transport ended itself, and reported, while
    // something is still pending on them: that ends without a second report.
    std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> mEndedSockets;
    // Tells a connect timer that fired for an earlier connect from the
    // current one.
    unsigned mConnectSerial;
};
