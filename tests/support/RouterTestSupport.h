#pragma once

// Stand-ins for driving the router in-process: connections that record what
// they are sent, targets and method objects that record what they are told,
// an instance target that forwards as a client instance does, and a small
// registry with the two members the router reads.

#include "hub/zqHub.h"
#include "hub/zqHubParticipant.h"
#include "hub/zqJson.h"
#include "hub/zqMethod.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqTarget.h"
#include "support/HubLogCapture.h"
#include "support/LineClient.h"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zqtest {

// Every text a connection was sent, in order.
class RecordingParticipant : public zqHubParticipant {
public:
    explicit RecordingParticipant(std::vector<std::string>* journal = nullptr, const std::string& name = "");
    void send(const std::string& text) override;

    // The texts parsed back; fails the test on a text that is not JSON.
    std::vector<zqJson::Value> values() const;
    zqJson::Object object(size_t index) const;

    std::vector<std::string> texts;
    // Makes send throw, for the paths where answering fails.
    bool failSend = false;

private:
    std::vector<std::string>* mJournal;
    std::string mName;
};

// A target that writes each notice to a shared journal as "name:notice" and
// runs an optional hook for it.
class RecordingTarget : public zqTarget {
public:
    RecordingTarget(const std::string& name, std::vector<std::string>* journal);

    std::shared_ptr<zqMethodMessage> execute(std::shared_ptr<zqHub> hub,
                                             std::shared_ptr<zqMethodMessage> message) override;
    void participantJoined(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant> participant) override;
    void join(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target) override;
    void leave(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target, int unclean) override;
    void participantLeft(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant> participant) override;
    void blockersChanged(std::shared_ptr<zqHub> hub, int count) override;
    void shutdown(std::shared_ptr<zqHub> hub, bool force) override;
    std::string getTargetName() override { return mName; }
    std::string getName() override { return mName; }

    std::function<std::shared_ptr<zqMethodMessage>(std::shared_ptr<zqHub>, std::shared_ptr<zqMethodMessage>)> onExecute;
    std::function<void(std::shared_ptr<zqHub>)> onNotice;  // after any notice is journaled
    std::function<void(std::shared_ptr<zqHub>, bool)> onShutdown;
    std::vector<std::shared_ptr<zqMethodMessage>> executed;

private:
    void note(const std::string& text);

    std::string mName;
    std::vector<std::string>* mJournal;
};

// A registered connection's target "#name", forwarding as a client instance
// does: a request goes out as a new request of the hub whose continuation puts
// the answer back under the caller's own id; a notification goes out as it came.
class ForwardingInstance : public zqTarget, public std::enable_shared_from_this<ForwardingInstance> {
public:
    ForwardingInstance(const std::string& name, std::shared_ptr<zqHubParticipant> participant);

    std::shared_ptr<zqMethodMessage> execute(std::shared_ptr<zqHub> hub,
                                             std::shared_ptr<zqMethodMessage> message) override;
    std::string getTargetName() override { return "#" + mName; }
    std::string getName() override { return mName; }
    const std::shared_ptr<zqHubParticipant>& participant() const { return mParticipant; }

private:
    std::string mName;
    std::shared_ptr<zqHubParticipant> mParticipant;
};

// A target that passes everything to whatever instance it currently points at,
// as a client's current-instance target does.
class ForwardingCurrent : public zqTarget {
public:
    ForwardingCurrent(const std::string& name, std::shared_ptr<zqTarget> instance);
    std::shared_ptr<zqMethodMessage> execute(std::shared_ptr<zqHub> hub,
                                             std::shared_ptr<zqMethodMessage> message) override;
    std::string getTargetName() override { return mName; }
    std::string getName() override { return mName; }

private:
    std::string mName;
    std::shared_ptr<zqTarget> mInstance;
};

// The two members of the client registry that the router reads.
struct FakeClients {
    std::shared_ptr<zqTarget> findInstance(const std::shared_ptr<zqHubParticipant>& participant) const;

    std::map<std::shared_ptr<zqHubParticipant>, std::shared_ptr<zqTarget>> instances;
    std::map<std::string, std::shared_ptr<zqTarget>> mClients;
};

// A method object with a table given by the test and notices written to a journal.
class RecordingMethod : public zqMethod, public std::enable_shared_from_this<RecordingMethod> {
public:
    static std::shared_ptr<RecordingMethod> create(const std::string& name, std::vector<std::string>* journal);

    zqMethodTable getMethods() override { return table; }
    void participantJoined(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant> participant) override;
    void join(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target) override;
    void leave(std::shared_ptr<zqHub> hub, std::shared_ptr<zqTarget> target, int unclean) override;
    void participantLeft(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant> participant) override;
    void blockersChanged(std::shared_ptr<zqHub> hub, int count) override;
    void shutdown(std::shared_ptr<zqHub> hub, bool force) override;

    zqMethodTable table;
    std::function<void(const std::string& notice)> onNotice;

private:
    RecordingMethod(const std::string& name, std::vector<std::string>* journal);
    void note(const std::string& text);

    std::string mName;
    std::vector<std::string>* mJournal;
};

// One io_context, a hub over a FakeClients, and helpers to connect and
// register connections the way the tests need them.
class RouterBench {
public:
    RouterBench();

    std::shared_ptr<RecordingParticipant> connect(const std::string& name = "");
    // Connects and registers "#name" with a forwarding instance target.
    std::shared_ptr<RecordingParticipant> connectInstance(const std::string& name);
    std::shared_ptr<RecordingTarget> addTarget(const std::string& name);

    // A JSON text from members given as a JSON object text without the
    // version, e.g. request(R"("id":5,"method":"m","target":"#b")").
    static std::string request(const std::string& members);

    boost::asio::io_context io;
    std::shared_ptr<FakeClients> clients;
    std::shared_ptr<zqHub> hub;
    std::vector<std::string> journal;
    HubLogCapture* log;  // cleared when the bench is made
};

zqJson::Object errorOf(const zqJson::Object& response);

} // namespace zqtest
