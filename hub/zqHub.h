#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class zqHubParticipant;
class zqMethodClients;
class zqMethodMessage;
class zqTarget;

// The router. Every text a connection receives goes through deliver, and every
// message the hub sends to a client through requestToClient or respondToClient;
// it keeps the requests that wait for answers, the target table, the blocker
// count and the shut-down state. Everything runs on the one event loop.
class zqHub : public std::enable_shared_from_this<zqHub> {
public:
    using Participant = std::shared_ptr<zqHubParticipant>;
    using Message = std::shared_ptr<zqMethodMessage>;
    // Participant to (request "id" to message), keyed by the participant's address.
    using Queue = std::unordered_map<Participant, std::unordered_map<int, Message>>;
    using TargetTable = std::unordered_map<std::string, std::shared_ptr<zqTarget>>;

    static std::shared_ptr<zqHub> create(boost::asio::io_context& ioService, std::shared_ptr<zqMethodClients> clients);
    // The router reads the registry through two of its members only: the
    // instance registered on a connection (findInstance) and the clients in
    // name order (mClients). Anything with those two will do, so the router
    // can be driven without a full registry; getClients is empty then.
    template <class Clients>
    static std::shared_ptr<zqHub> create(boost::asio::io_context& ioService, std::shared_ptr<Clients> clients);

    boost::asio::io_context& getIoService();
    std::shared_ptr<zqMethodClients> getClients() const;
    // Every registered client as a target, in ascending order of client name.
    std::vector<std::shared_ptr<zqTarget>> getClientTargets() const;
    const std::string& getToken() const;
    bool isShuttingDown() const;
    bool saveHubIni();

    // Targets, connections and links.
    void registerTarget(std::shared_ptr<zqTarget> target);
    // The refusal of a target name registerTarget would not take: its INFO
    // and WARN lines, then the -32603 "can't register second target".
    [[noreturn]] void refuseTarget(const std::string& name) const;
    void unregisterTarget(const std::string& name, int unclean);
    void join(Participant participant);
    void leave(Participant participant);
    void failOutgoingRequests(Participant participant);
    // Drops what waits to be answered to the participant: its requests and
    // the continuations that would answer them.
    void dropAnswersTo(const Participant& participant);
    void addLink(const std::string& link);
    void deliverQueuedLinks();

    // Delivery.
    void deliver(const std::string& text, Participant participant);
    void setInFromOrRegister(Message message, Participant participant);
    std::string getClientName(const Participant& participant) const;
    // Whether an instance is registered on the participant.
    bool isRegistered(const Participant& participant) const;
    Message requestFromClient(Message message);
    Message execute(Message message);
    void respondToClient(Message message, bool mustBeQueued);
    void respond(Message message);
    void requestToClient(Message message);
    void responseFromClient(Message message);

    void addQueue(Queue& queue, Message message);
    void addToIncoming(Message message);
    void addToOutgoing(Message message);
    Message removeQueue(Queue& queue, const std::string& name, const Participant& participant, int id,
                        bool mustExist);
    Message removeFromIncoming(const Participant& participant, int id, bool mustExist);
    Message removeFromOutgoing(const Participant& participant, int id, bool mustExist);

    // Blockers and shut-down.
    void addBlocker();
    void removeBlocker();
    // Takes back a blocker whose holder never came to be (a registration
    // that was undone): the count goes back, and nobody is told, since the
    // hub is where it was before the blocker was added.
    void withdrawBlocker();
    void notifyBlockersChanged();
    bool quitIfNoBlockers();
    void quitNow();
    // With a time-out, the kill timer forces the shut-down that long after the
    // last call. The time-out is in 64-bit microseconds, so a kill timeout of
    // thousands of seconds does not overflow.
    void shutdown(bool withTimeout, std::int64_t timeoutMicroseconds);
    void shutdownForce();

    int getBlockers() const;
    const Queue& getIncoming() const;
    const Queue& getOutgoing() const;
    const TargetTable& getTargets() const;

private:
    explicit zqHub(boost::asio::io_context& ioService);

    // Calls notice on every target of the table as it was when the walk began
    // that is still registered when its turn comes: a target operation may
    // register or unregister targets while the walk runs.
    void notifyTargets(const std::function<void(const std::shared_ptr<zqTarget>&)>& notice);
    void answerFailure(const Message& message, int code, const std::string& text);
    void armKillTimer(std::int64_t timeoutMicroseconds);

    Queue mIncoming;
    Queue mOutgoing;
    TargetTable mTargets;
    std::string mToken;
    int mBlockers;
    boost::asio::deadline_timer mTimer;
    // Tells a kill-timer wait that was replaced while its completion was
    // already queued from the wait that counts.
    std::uint64_t mTimerGeneration;
    bool mShuttingDown;
    // Set when the hub stops the loop: what is destroyed with the loop (a
    // child's output session giving back its blocker) must not start
    // anything any more.
    bool mStopped;
    boost::asio::io_context* mIoService;
    std::shared_ptr<zqMethodClients> mClients;
    std::function<std::shared_ptr<zqTarget>(const Participant&)> mFindInstance;
    std::function<std::vector<std::shared_ptr<zqTarget>>()> mListClients;
    std::deque<std::string> mLinks;
};

template <class Clients>
std::shared_ptr<zqHub> zqHub::create(boost::asio::io_context& ioService, std::shared_ptr<Clients> clients)
{
    std::shared_ptr<zqHub> hub(new zqHub(ioService));
    hub->mFindInstance = [clients](const Participant& participant) -> std::shared_ptr<zqTarget> {
        if (!clients)
            return std::shared_ptr<zqTarget>();
        return clients->findInstance(participant);
    };
    hub->mListClients = [clients]() {
        std::vector<std::shared_ptr<zqTarget>> targets;
        if (clients) {
            for (const auto& entry : clients->mClients)
                targets.push_back(entry.second);
        }
        return targets;
    };
    return hub;
}
