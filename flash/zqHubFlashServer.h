#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class zqFlashLocalConnection;
class zqHub;
class zqHubFlashSession;

// Connects Flash clients, reached through the LocalConnection engine, to the
// hub. A polling thread drives the engine every 10 ms, keeps one session per
// Flash connection and posts each message a Flash client sends to the hub's
// event loop, where it becomes a "flash.parse" request to "zq:current"; the
// answer's "msg" goes back to the same connection.
//
// The sessions' maps are shared by the two threads under mMutex, which is
// never held across a call into the hub or the engine.
class zqHubFlashServer : public std::enable_shared_from_this<zqHubFlashServer> {
public:
    // One tick of the shared-memory attachment and the engine.
    using Poll = std::function<void()>;
    using EngineAccess = std::function<zqFlashLocalConnection&()>;

    // The running hub has no Flash server: always an empty pointer.
    static std::shared_ptr<zqHubFlashServer> create(std::shared_ptr<zqHub> hub);

    // On Flash Player's segment (zqFlashShm) and the process-wide engine.
    explicit zqHubFlashServer(std::shared_ptr<zqHub> hub);
    // finish runs on the polling thread after its last pass.
    zqHubFlashServer(std::shared_ptr<zqHub> hub, Poll poll, EngineAccess engine, Poll finish);
    ~zqHubFlashServer();
    zqHubFlashServer(const zqHubFlashServer&) = delete;
    zqHubFlashServer& operator=(const zqHubFlashServer&) = delete;

    void start();
    // Ends the polling thread within one pass and 10 ms, then lets go of the
    // sessions; a second call does nothing.
    void stop();

    void threadBody();
    void pollOnce();
    void syncSessions();
    void pollMessages();
    void processMessage(const std::string& text, const std::string& connectionId);
    // Raises the JSON layer's type error for an answer that is not an object
    // whose "result" object holds a string "msg"; nothing is written then.
    void sendToFlash(const std::string& text, const std::shared_ptr<zqHubFlashSession>& session);

    // The session of a connection id, or none.
    std::shared_ptr<zqHubFlashSession> getSession(const std::string& connectionId);

private:
    std::shared_ptr<std::thread> mThread;
    std::shared_ptr<zqHub> mHub;
    std::map<std::string, std::shared_ptr<zqHubFlashSession>> mSessions;
    std::map<std::shared_ptr<zqHubFlashSession>, std::string, std::owner_less<std::shared_ptr<zqHubFlashSession>>>
        mConnectionIds;
    std::atomic<bool> mStopped;
    std::mutex mMutex;
    Poll mPoll;
    EngineAccess mEngine;
    Poll mFinish;
};
