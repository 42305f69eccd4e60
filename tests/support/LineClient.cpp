/*
 * Implements the line client over a nonblocking loopback TCP socket. The constructor connects
 * within a deadline, and sendRaw pushes every byte through poll-driven retries. Every read path
 * loops on two helpers: fill, which appends one received chunk to mBuffer, and takeLine, which
 * cuts one "\n"-terminated line off its front. readLine, waitClosed, staysSilent and call each fix
 * one deadline at their start, so a stream of small chunks cannot stretch the wait. Lines that
 * call sets aside go into mHeld, which readLine empties before reading anything new, keeping the
 * hub's order.
 */
#include "support/LineClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace zqtest {

namespace {

using Clock = std::chrono::steady_clock;

// The result is clamped at 0, so a passed deadline gives poll a zero time-out (an immediate check)
// instead of a negative one, which poll would treat as waiting forever.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for the events on the descriptor until the deadline; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    // After a signal interruption, poll is retried with the time left recomputed, so EINTR neither
    // ends the wait early nor restarts it at full length; any other poll error throws.
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        // Readiness includes POLLHUP and POLLERR, so true does not promise data; the caller learns
        // the outcome from recv or SO_ERROR.
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
}

} // namespace

// Gives the static constexpr member a definition, which is needed before C++17 wherever it is
// odr-used, for example when it is bound to a reference.
constexpr LineClient::Duration LineClient::kDefaultWait;

LineClient::LineClient(std::uint16_t port, Duration connectWait) : mFd(-1), mPeerClosed(false), mEndError(0)
{
    // Nonblocking from the start: connect returns EINPROGRESS instead of blocking, and send or
    // recv report EAGAIN, so every wait goes through poll with a deadline. CLOEXEC keeps the
    // descriptor out of child processes.
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (mFd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Each sendRaw goes out at once, so a test controls how a text is split.
    const int on = 1;
    ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback, connect may succeed at once and return 0, which skips the whole wait below.
    if (::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            // The reason is saved before close, because ::close may overwrite errno.
            const std::string reason = std::strerror(errno);
            // The descriptor must be closed here because the destructor does not run when a
            // constructor throws.
            close();
            throw std::runtime_error("connect: " + reason);
        }
        // Writability only says the connect attempt has finished; whether it succeeded is read
        // from SO_ERROR below.
        if (!waitFor(mFd, POLLOUT, Clock::now() + connectWait)) {
            close();
            throw std::runtime_error("connect: timed out");
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(mFd, SOL_SOCKET, SO_ERROR, &error, &length);
        // For example, a port nobody listens on gives ECONNREFUSED here.
        if (error != 0) {
            close();
            throw std::runtime_error(std::string("connect: ") + std::strerror(error));
        }
    }
}

LineClient::~LineClient() { close(); }

bool LineClient::sendRaw(const std::string& bytes)
{
    // An empty text returns true without touching the descriptor, even on a closed client.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (mFd < 0)
            return false;
        // A partial send advances sent and loops for the rest. MSG_NOSIGNAL turns a write to a
        // closed peer into an EPIPE error, which ends in false below.
        const ssize_t count = ::send(mFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // This wait is a fixed 30 seconds, independent of any read wait the test passes.
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The hub reads on its own thread; a full socket buffer only
            // means it has not caught up yet.
            if (!waitFor(mFd, POLLOUT, Clock::now() + std::chrono::seconds(30)))
                return false;
            continue;
        }
        // Other errors, such as EPIPE or ECONNRESET, report that the hub's side is gone.
        return false;
    }
    return true;
}

// Makes at most one successful recv: data means up to 64 KiB were appended, which may be less than
// a line, so callers loop with takeLine. Once the end has been seen, mPeerClosed makes every later
// call return closed at once.
LineClient::Fill LineClient::fill(Clock::time_point deadline)
{
    if (mFd < 0 || mPeerClosed)
        return Fill::closed;
    if (!waitFor(mFd, POLLIN, deadline))
        return Fill::timeout;
    char chunk[65536];
    for (;;) {
        const ssize_t count = ::recv(mFd, chunk, sizeof chunk, 0);
        if (count > 0) {
            mBuffer.append(chunk, static_cast<std::size_t>(count));
            return Fill::data;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // Readiness with nothing to read counts as data with no bytes appended, so callers loop
        // back to poll; staysSilent checks for a non-empty buffer for this reason.
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Fill::data;
        // recv returning 0 is an orderly end and leaves mEndError at 0; a failure stores its
        // errno, such as ECONNRESET. Bytes already buffered stay available to takeLine.
        mPeerClosed = true;
        mEndError = count < 0 ? errno : 0;
        return Fill::closed;
    }
}

// Cuts the first line off the buffer and leaves an incomplete tail for the next fill. For example,
// "a\nb" yields "a" and leaves "b"; a "\r" before the "\n" is kept.
bool LineClient::takeLine(std::string& line)
{
    const std::size_t end = mBuffer.find('\n');
    if (end == std::string::npos)
        return false;
    line = mBuffer.substr(0, end);
    mBuffer.erase(0, end + 1);
    return true;
}

bool LineClient::readLine(std::string& line, Duration wait)
{
    // Held lines arrived before anything still in mBuffer, so they are handed out first to
    // preserve order.
    if (!mHeld.empty()) {
        line = mHeld.front();
        mHeld.pop_front();
        return true;
    }
    const auto deadline = Clock::now() + wait;
    // A closed connection or a time-out returns false; a trailing fragment without "\n" is never
    // returned as a line.
    while (!takeLine(line)) {
        if (fill(deadline) != Fill::data)
            return false;
    }
    return true;
}

// ADD_FAILURE does not abort the test, so the caller goes on with a null value, which memberOf and
// the error readers treat as absent members.
zqJson::Value LineClient::readJson(Duration wait)
{
    std::string line;
    if (!readLine(line, wait)) {
        ADD_FAILURE() << "no line from the hub within " << wait.count() << " ms";
        return zqJson::Value();
    }
    try {
        return zqJson::read(line);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "line from the hub is no JSON (" << e.what() << "): " << line;
        return zqJson::Value();
    }
}

// Whole lines are drained before each fill, so linesSeen gets them in arrival order. Lines already
// held by call and a final fragment without "\n" are not reported. An end seen earlier makes this
// return true at once.
bool LineClient::waitClosed(Duration wait, std::string* linesSeen)
{
    const auto deadline = Clock::now() + wait;
    for (;;) {
        std::string line;
        while (takeLine(line)) {
            if (linesSeen)
                *linesSeen += line + "\n";
        }
        const Fill result = fill(deadline);
        if (result == Fill::closed)
            return true;
        if (result == Fill::timeout)
            return false;
    }
}

bool LineClient::staysSilent(Duration wait)
{
    // A complete line already waiting fails at once without any wait.
    if (!mHeld.empty() || mBuffer.find('\n') != std::string::npos)
        return false;
    const auto deadline = Clock::now() + wait;
    // A time-out from fill leaves the clock at or past the deadline, which ends the loop with
    // true. Any received bytes, even a fragment such as "ab" without "\n", make it false.
    while (Clock::now() < deadline) {
        const Fill result = fill(deadline);
        if (result == Fill::closed)
            return false;
        if (result == Fill::data && !mBuffer.empty())
            return false;
    }
    return true;
}

// Only lines read from the socket are searched; lines already in mHeld are not checked for the
// answer. For example, a notification followed by the answer with id 7 returns the answer, and the
// notification is later returned by readLine.
zqJson::Value LineClient::call(const zqJson::Value& request, Duration wait)
{
    const zqJson::Value id = request.getObj().at("id");
    if (!sendJson(request)) {
        ADD_FAILURE() << "cannot send to the hub: " << zqJson::write(request);
        return zqJson::Value();
    }
    // The deadline starts after the send, so time spent writing does not count against the wait.
    const auto deadline = Clock::now() + wait;
    std::deque<std::string> before;
    for (;;) {
        std::string line;
        while (!takeLine(line)) {
            if (fill(deadline) != Fill::data) {
                ADD_FAILURE() << "no answer from the hub to " << zqJson::write(request);
                // On failure, the lines gathered so far are still kept for later reads.
                mHeld.insert(mHeld.end(), before.begin(), before.end());
                return zqJson::Value();
            }
        }
        zqJson::Value value;
        try {
            value = zqJson::read(line);
        } catch (const std::exception&) {
            before.push_back(line);
            continue;
        }
        // The id must match and a result or error must be present, so a message from the hub that
        // carries the same id but no result or error is set aside as an ordinary line.
        const bool isAnswer = value.type() == zqJson::obj_type && value.getObj().count("id") &&
                              value.getObj().at("id") == id &&
                              (value.getObj().count("result") || value.getObj().count("error"));
        if (isAnswer) {
            mHeld.insert(mHeld.end(), before.begin(), before.end());
            return value;
        }
        before.push_back(line);
    }
}

// Half-closes the connection: the hub sees the end of its input while this client can still read
// the answers.
void LineClient::shutdownWrite()
{
    if (mFd >= 0)
        ::shutdown(mFd, SHUT_WR);
}

// Calling this twice does nothing the second time. Lines already buffered or held stay readable,
// while fill then reports closed.
void LineClient::close()
{
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
}

zqJson::Value makeRequest(int id, const std::string& method, const std::string& target, const zqJson::Value& params)
{
    zqJson::Object request;
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = method;
    request["target"] = target;
    request["params"] = params;
    return request;
}

zqJson::Value makeNotification(const std::string& method, const std::string& target, const zqJson::Value& params)
{
    zqJson::Object notification;
    notification["jsonrpc"] = "2.0";
    notification["method"] = method;
    notification["target"] = target;
    notification["params"] = params;
    return notification;
}

// A non-object value or a missing key yields null, so chained calls such as
// memberOf(memberOf(answer, "error"), "code") never fail on an absent level.
zqJson::Value memberOf(const zqJson::Value& value, const std::string& key)
{
    if (value.type() != zqJson::obj_type)
        return zqJson::Value();
    const auto found = value.getObj().find(key);
    return found == value.getObj().end() ? zqJson::Value() : found->second;
}

// For example, {"error":{"code":-32601}} gives -32601, while an answer with a result, or a code
// that is not an integer, gives 0.
int errorCodeOf(const zqJson::Value& answer)
{
    const zqJson::Value code = memberOf(memberOf(answer, "error"), "code");
    return code.type() == zqJson::int_type ? code.getInt() : 0;
}

std::string errorMessageOf(const zqJson::Value& answer)
{
    const zqJson::Value message = memberOf(memberOf(answer, "error"), "message");
    return message.type() == zqJson::str_type ? message.getStr() : std::string();
}

} // namespace zqtest
