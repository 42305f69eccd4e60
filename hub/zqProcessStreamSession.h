#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/streambuf.hpp>

#include <memory>
#include <string>

namespace logging {
class Appender;
}
class zqChildProcess;
class zqHub;

// Reads one output stream of a launched child, standard output or standard
// error, line by line on the hub's loop into an appender of its own, and
// holds one hub blocker while it lives. The standard-output session also
// holds the child's handle and reaps the child on the loop once it has
// ended. Kept alive only by its pending read.
class zqProcessStreamSession : public std::enable_shared_from_this<zqProcessStreamSession> {
public:
    static std::shared_ptr<zqProcessStreamSession> create(boost::asio::io_context& io,
                                                          const std::shared_ptr<zqHub>& hub,
                                                          const std::string& name,
                                                          bool withLogFile,
                                                          int pid,
                                                          const std::shared_ptr<zqChildProcess>& child);
    virtual ~zqProcessStreamSession();

    // The launcher assigns the pipe's read end here, then calls start.
    boost::asio::posix::stream_descriptor& descriptor() { return mDescriptor; }
    void start();

private:
    zqProcessStreamSession(boost::asio::io_context& io,
                           const std::shared_ptr<zqHub>& hub,
                           const std::string& name,
                           int pid,
                           const std::shared_ptr<zqChildProcess>& child);
    void openLog(bool withLogFile);
    void startRead();
    void handleRead(const boost::system::error_code& error);
    void reapChildWhenEnded();

    boost::asio::posix::stream_descriptor mDescriptor;
    boost::asio::streambuf mReadBuffer;
    std::string mName;
    std::shared_ptr<zqHub> mHub;
    std::shared_ptr<logging::Appender> mAppender;
    std::shared_ptr<zqChildProcess> mChild;
    int mPid;
};
