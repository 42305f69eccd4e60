#include "hub/zqProcessStreamSession.h"

#include "env/zqChildProcess.h"
#include "hub/zqHub.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"
#include "logging/zqLoggingManager.h"

#include <boost/asio/read_until.hpp>

static logging::Logger sLogger("zqHub.ProcessStreamSession");

std::shared_ptr<zqProcessStreamSession> zqProcessStreamSession::create(boost::asio::io_context& io,
                                                                       const std::shared_ptr<zqHub>& hub,
                                                                       const std::string& name,
                                                                       bool withLogFile,
                                                                       int pid,
                                                                       const std::shared_ptr<zqChildProcess>& child)
{
    std::shared_ptr<zqProcessStreamSession> session(new zqProcessStreamSession(io, hub, name, pid, child));
    hub->addBlocker();
    session->openLog(withLogFile);
    return session;
}

zqProcessStreamSession::zqProcessStreamSession(boost::asio::io_context& io,
                                               const std::shared_ptr<zqHub>& hub,
                                               const std::string& name,
                                               int pid,
                                               const std::shared_ptr<zqChildProcess>& child)
    : mDescriptor(io), mName(name), mHub(hub), mChild(child), mPid(pid)
{
}

zqProcessStreamSession::~zqProcessStreamSession()
{
    // The child is reaped on the loop when it ends (reapChildWhenEnded), never
    // here: a blocking wait would freeze the whole hub while a child that
    // closed its output keeps running.
    try {
        mHub->removeBlocker();
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqProcessStreamSession::~zqProcessStreamSession: removeBlocker failed: " << e.what());
    }
}

void zqProcessStreamSession::openLog(bool withLogFile)
{
    if (!mAppender)
        mAppender = zqLoggingManager::createStreamAppender(mName, withLogFile);
}

void zqProcessStreamSession::start()
{
    reapChildWhenEnded();
    startRead();
}

void zqProcessStreamSession::startRead()
{
    auto self = shared_from_this();
    boost::asio::async_read_until(mDescriptor, mReadBuffer, kLineDelimiter,
                                  [self](const boost::system::error_code& error, std::size_t) {
                                      self->handleRead(error);
                                  });
}

void zqProcessStreamSession::handleRead(const boost::system::error_code& error)
{
    // Everything buffered is handed on, also what follows the last newline:
    // a line not ended yet becomes a record of its own.
    std::string text(boost::asio::buffers_begin(mReadBuffer.data()), boost::asio::buffers_end(mReadBuffer.data()));
    mReadBuffer.consume(text.size());
    std::string::size_type begin = 0;
    for (;;) {
        std::string::size_type end = text.find(kLineDelimiter, begin);
        if (end == std::string::npos)
            break;
        mAppender->append(logging::LEVEL_ERROR, text.substr(begin, end - begin));
        begin = end + kLineDelimiter.size();
    }
    if (begin < text.size())
        mAppender->append(logging::LEVEL_ERROR, text.substr(begin));

    if (!error) {
        startRead();
        return;
    }
    ZQ_INFO(sLogger, "zqProcessStreamSession::handleRead msg: " << error.category().name() << ":" << error.value()
                         << ", " << error.message() << ", value: " << error.value() << ", pid: " << mPid);
}

void zqProcessStreamSession::reapChildWhenEnded()
{
    if (!mChild)
        return;
    int pid = mPid;
    // Should the loop refuse to watch the child, its output is read all the
    // same; it then stays unreaped, and so counts as running, until the hub ends.
    try {
        mChild->asyncWait(mHub->getIoService(), [pid](int status) {
            ZQ_INFO(sLogger, "zqProcessStreamSession: child ended, pid: " << pid << ", status: " << status);
        });
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqProcessStreamSession: can't watch child, pid: " << pid << ", " << e.what());
    }
}
