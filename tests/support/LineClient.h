#pragma once

#include "hub/zqJson.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace zqtest {

// A raw line client of the hub on 127.0.0.1: it writes bytes as given and
// reads "\n"-terminated lines. Every read waits at most until its deadline,
// so a test never hangs on a hub that stays silent.
class LineClient {
public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kDefaultWait{20000};

    explicit LineClient(std::uint16_t port, Duration connectWait = kDefaultWait);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    // Writes every byte or returns false when the hub has closed the
    // connection (a closed peer never raises SIGPIPE here).
    bool sendRaw(const std::string& bytes);
    bool sendLine(const std::string& text) { return sendRaw(text + "\n"); }
    bool sendJson(const zqJson::Value& message) { return sendLine(zqJson::write(message)); }

    // The next line without its "\n"; false when none came in time or the
    // connection ended first.
    bool readLine(std::string& line, Duration wait = kDefaultWait);
    // The next line parsed; fails the running test and returns null when no
    // line comes in time or the line is no JSON.
    zqJson::Value readJson(Duration wait = kDefaultWait);

    // True when the hub closes the connection within the wait. Lines that
    // arrive first are collected into *linesSeen when it is given.
    bool waitClosed(Duration wait = kDefaultWait, std::string* linesSeen = nullptr);

    // True when the connection is still open and nothing arrives within the wait.
    bool staysSilent(Duration wait);

    // Sends a request with the given id and returns the response to it;
    // lines that come before it (notifications, other responses) are kept for
    // later reads.
    zqJson::Value call(const zqJson::Value& request, Duration wait = kDefaultWait);

    // How the hub's side ended for reading: 0 for an orderly end (or none
    // yet), otherwise the error of the read that failed, ECONNRESET for a reset.
    int endError() const { return mEndError; }

    void shutdownWrite();
    void close();
    bool isOpen() const { return mFd >= 0; }
    int fd() const { return mFd; }

private:
    enum class Fill { data, closed, timeout };
    Fill fill(std::chrono::steady_clock::time_point deadline);
    bool takeLine(std::string& line);

    int mFd;
    bool mPeerClosed;
    int mEndError;
    std::string mBuffer;
    std::deque<std::string> mHeld;  // whole lines set aside by call()
};

// {"jsonrpc":"2.0","id":id,"method":method,"target":target,"params":params}
zqJson::Value makeRequest(int id, const std::string& method, const std::string& target,
                          const zqJson::Value& params = zqJson::Object());
// The same without "id".
zqJson::Value makeNotification(const std::string& method, const std::string& target,
                               const zqJson::Value& params = zqJson::Object());

// Tolerant readers of an answer: null, 0 or "" when the member is absent.
zqJson::Value memberOf(const zqJson::Value& value, const std::string& key);
int errorCodeOf(const zqJson::Value& answer);
std::string errorMessageOf(const zqJson::Value& answer);

} // namespace zqtest
