/*
 * Supplies the helpers the hub client tests rely on. A listener turns each callback into a
 * ClientEvent and appends it to events in arrival order, and helpers query and print that record.
 * Loop drivers pump an io_context on the caller's thread, and a redirect of descriptor 2 into a
 * temporary file lets log output be read back. describe gives every event kind a fixed one-line
 * form, so expected callbacks can be written as vectors of strings. The equality and output
 * operators for zqHubClientError sit at global scope so EXPECT_EQ and its failure messages can use
 * them.
 */
#include "hubclient/HubClientTestSupport.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace zqtest {

namespace {

// Only kind and id are set; the other members keep their defaults, such as ok false and an empty
// error.
ClientEvent eventOf(const char* kind, int id = 0)
{
    ClientEvent event;
    event.kind = kind;
    event.id = id;
    return event;
}

// Shared by the answer callbacks; those without an ok flag of their own pass false.
ClientEvent answerOf(const char* kind, int id, bool ok, const zqHubClientError& error)
{
    ClientEvent event = eventOf(kind, id);
    event.ok = ok;
    event.error = error;
    return event;
}

} // namespace

void RecordingListener::record(ClientEvent event)
{
    events.push_back(std::move(event));
    // The event is appended first, so the hook sees it as events.back().
    if (onEvent)
        onEvent(events.back());
}

void RecordingListener::onRegisterResponse(int id, bool ok, const zqHubClientError& error)
{
    record(answerOf("onRegisterResponse", id, ok, error));
}

void RecordingListener::onUnregisterResponse(int id, bool ok, const zqHubClientError& error)
{
    record(answerOf("onUnregisterResponse", id, ok, error));
}

void RecordingListener::onVersionResponse(int id, const std::string& version)
{
    ClientEvent event = eventOf("onVersionResponse", id);
    event.version = version;
    record(std::move(event));
}

void RecordingListener::onRegisterUrlResponse(int id, bool ok, const zqHubClientError& error)
{
    record(answerOf("onRegisterUrlResponse", id, ok, error));
}

void RecordingListener::onUnregisterUrlResponse(int id, bool ok, const zqHubClientError& error)
{
    record(answerOf("onUnregisterUrlResponse", id, ok, error));
}

void RecordingListener::onListResponse(int id, const zqJson::Value& result, const zqHubClientError& error)
{
    // onListResponse carries no ok flag; false is stored, and describe leaves ok out for this
    // kind.
    ClientEvent event = answerOf("onListResponse", id, false, error);
    event.result = result;
    record(std::move(event));
}

void RecordingListener::onMethodResponse(int id, const zqJson::Value& result, const zqHubClientError& error,
                                         const std::string& from)
{
    ClientEvent event = answerOf("onMethodResponse", id, false, error);
    event.result = result;
    event.from = from;
    record(std::move(event));
}

void RecordingListener::onError(int id, const zqHubClientError& error)
{
    record(answerOf("onError", id, false, error));
}

void RecordingListener::onConnectingDone()
{
    record(eventOf("onConnectingDone"));
}

void RecordingListener::onDisconnected()
{
    record(eventOf("onDisconnected"));
}

void RecordingListener::onMethod(const std::string& method, const std::string& from, const zqJson::Object& params,
                                 int id)
{
    ClientEvent event = eventOf("onMethod", id);
    event.method = method;
    event.from = from;
    event.params = params;
    record(std::move(event));
}

int RecordingListener::count(const std::string& kind) const
{
    int n = 0;
    for (const ClientEvent& event : events)
        n += event.kind == kind ? 1 : 0;
    return n;
}

ClientEvent RecordingListener::last(const std::string& kind) const
{
    // Scanning from the end makes the newest matching event win; with no match a non-fatal failure
    // is recorded and a default event returned so the test goes on.
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        if (event->kind == kind)
            return *event;
    }
    ADD_FAILURE() << "no " << kind << " among the callbacks";
    return ClientEvent();
}

std::vector<std::string> RecordingListener::described() const
{
    std::vector<std::string> result;
    for (const ClientEvent& event : events)
        result.push_back(describe(event));
    return result;
}

// Kinds not named below, the register, unregister and url answers, print id, ok and error, e.g.
// onRegisterResponse(5, true, {0, 0, ""}); onConnectingDone and onDisconnected print empty
// parentheses. Quoted strings are not escaped.
std::string describe(const ClientEvent& event)
{
    std::ostringstream text;
    auto quoted = [](const std::string& value) { return "\"" + value + "\""; };
    text << event.kind << "(";
    if (event.kind == "onMethod") {
        text << quoted(event.method) << ", " << quoted(event.from) << ", " << zqJson::write(event.params) << ", "
             << event.id;
    } else if (event.kind == "onVersionResponse") {
        text << event.id << ", " << quoted(event.version);
    } else if (event.kind == "onError") {
        text << event.id << ", " << event.error;
    } else if (event.kind == "onListResponse") {
        text << event.id << ", " << zqJson::write(event.result) << ", " << event.error;
    } else if (event.kind == "onMethodResponse") {
        text << event.id << ", " << zqJson::write(event.result) << ", " << event.error << ", " << quoted(event.from);
    } else if (event.kind != "onConnectingDone" && event.kind != "onDisconnected") {
        text << event.id << ", " << (event.ok ? "true" : "false") << ", " << event.error;
    }
    text << ")";
    return text.str();
}

std::vector<std::string> RecordingListener::kinds() const
{
    std::vector<std::string> result;
    for (const ClientEvent& event : events)
        result.push_back(event.kind);
    return result;
}

bool runUntil(boost::asio::io_context& ioContext, const std::function<bool()>& condition,
              std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is checked first, so one that already holds returns at once without running
    // the loop, and the deadline is checked only between rounds.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // run_one_for leaves the loop stopped once it runs out of work, and a stopped loop runs
        // nothing until restarted.
        if (ioContext.stopped())
            ioContext.restart();
        if (ioContext.run_one_for(std::chrono::milliseconds(50)) == 0 && ioContext.stopped()) {
            // Nothing is pending on the loop: what the test waits for comes
            // from another thread (a hub), so give it a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

void runReady(boost::asio::io_context& ioContext)
{
    // Ten rounds let handlers queued by earlier handlers run too, up to ten generations deep;
    // restart clears the stopped state that poll leaves when the queue empties.
    for (int round = 0; round < 10; ++round) {
        if (ioContext.stopped())
            ioContext.restart();
        ioContext.poll();
    }
}

StderrCapture::StderrCapture() : mSaved(-1)
{
    char path[] = "/tmp/zq-stderr-XXXXXX";
    // mkstemp replaces the XXXXXX with a unique name and opens the file.
    const int fd = ::mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("StderrCapture: mkstemp failed");
    mPath = path;
    // Both streams are flushed before the redirect so earlier output stays on the real stderr.
    std::cerr.flush();
    std::fflush(stderr);
    // The original descriptor 2 is kept for the destructor; fd may be closed afterwards because
    // descriptor 2 then refers to the file.
    mSaved = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture()
{
    // Flushing first makes buffered output land in the file before descriptor 2 is restored and
    // the file removed.
    std::cerr.flush();
    std::fflush(stderr);
    ::dup2(mSaved, 2);
    ::close(mSaved);
    ::unlink(mPath.c_str());
}

std::string StderrCapture::text() const
{
    // Only std::cerr is flushed here, so its buffered text reaches the file before it is read.
    std::cerr.flush();
    return readFile(mPath);
}

std::vector<std::string> StderrCapture::lines() const
{
    // Turns e.g. "debug] obj: 0x7f3a10: zqHubClient::version sending.." into "debug] obj: X:
    // zqHubClient::version sending.." so lines compare across runs.
    static const std::regex address("\\] obj: 0x[0-9a-f]+: ");
    std::vector<std::string> result;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line))
        result.push_back(std::regex_replace(line, address, "] obj: X: "));
    return result;
}

zqHubClientError clientError(int category, int code, const std::string& message)
{
    zqHubClientError error;
    error.category = category;
    error.code = code;
    error.message = message;
    return error;
}

} // namespace zqtest

bool operator==(const zqHubClientError& left, const zqHubClientError& right)
{
    // All three members must match, which lets EXPECT_EQ compare errors directly.
    return left.category == right.category && left.code == right.code && left.message == right.message;
}

std::ostream& operator<<(std::ostream& out, const zqHubClientError& error)
{
    return out << "{" << error.category << ", " << error.code << ", \"" << error.message << "\"}";
}
