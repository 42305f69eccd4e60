#pragma once

#include "flash/zqFlashAddress.h"
#include "flash/zqFlashMessageQueue.h"
#include "flash/zqFlashOutMessage.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

// Flash Player's LocalConnection protocol as the hub speaks it. Each pass over
// the segment registers one "zqServer" listener per Flash client's "zqClient"
// listener, authenticates the client with a token handshake, hands the texts
// accepted clients send with "zqMsg" to read, writes the texts given to write
// back with "zqMsg", and pings each accepted client every 4 s.
//
// Everything but write runs on the Flash server's polling thread; write runs
// on the hub's event loop and touches only the locked outgoing queue.
class zqFlashLocalConnection {
public:
    // What a pass takes from outside: Flash Player's semaphore (true when
    // taken), the system clock in whole seconds, and a fresh token.
    struct Hooks {
        std::function<bool()> lock;
        std::function<std::time_t()> now;
        std::function<std::string()> token;
    };

    // The process-wide engine on Flash Player's semaphore, the system clock
    // and 16-character random tokens; made at first call.
    static zqFlashLocalConnection& getInstance();

    // Empties the secure-domain list: a new engine trusts no domain until
    // clients add them again.
    explicit zqFlashLocalConnection(Hooks hooks);

    void process(std::uint8_t* segment, std::int32_t timeStamp);
    void reset();
    // The end of polling: takes the server listeners this engine registered
    // or took over out of the list, under the semaphore, and forgets every
    // connection and handshake, so that a later pass starts afresh. Texts
    // already received stay for read, and texts given to write stay queued.
    // Without the semaphore nothing changes; the next engine takes those
    // listeners over.
    void stop(std::uint8_t* segment);
    std::set<std::string> getConnections() const;
    bool read(std::string& connectionId, std::string& text);
    void write(const std::string& connectionId, const std::string& text);
    void setDumpEnabled(bool enabled) { mDumpEnabled = enabled; }
    void appendNameSuffix(const std::string& suffix);
    static void clearSecureDomains();
    // The AMF3 length at position, which ends past the length bytes; false
    // when the bytes run to end without a final byte.
    static bool readAmf3Length(const std::uint8_t*& position, const std::uint8_t* end, std::size_t& length);

    const std::size_t mListenerListOffset;
    const std::size_t mMaxMessageLength;
    const std::string mMsgMethod;
    const std::string mTokenMethod;
    const std::string mTokenResponseMethod;
    const std::string mTokenAcceptMethod;
    const std::string mPingMethod;
    const std::string mHttp;
    const std::string mHttps;
    std::string mClientKind;
    std::string mServerKind;
    std::string mMsgRequestKind;

private:
    void pingConnections();
    bool listenersChanged();
    bool headerChanged();
    void parseListeners();
    void readMessage();
    void receive(const std::string& id, const std::string& method, const std::string& argument);
    void queueServerConnections();
    void writeMessage(std::int32_t timeStamp);
    bool chooseMessage(zqFlashAddress& target, zqFlashOutMessage& message);
    void registerServerListeners();
    void registerPendingServer();
    void removeStaleServer();
    void dumpIfChanged(std::size_t offset, std::size_t length, int number);

    Hooks mHooks;
    std::uint8_t* mData;
    std::string mListenerCache;
    std::string mSlotHeaderCache;
    bool mDumpEnabled;
    std::set<zqFlashAddress> mClientListeners;
    std::map<std::string, zqFlashAddress> mClientById;
    std::set<zqFlashAddress> mServerListeners;
    std::map<std::string, zqFlashAddress> mServerById;
    std::deque<zqFlashAddress> mPendingServers;
    // The server listeners in the list that this engine answers for: those
    // it registered, and those an earlier engine left that it took over.
    std::set<zqFlashAddress> mOwnServers;
    std::set<zqFlashAddress> mStaleServers;
    std::deque<zqFlashOutMessage> mProtocolQueue;
    zqFlashMessageQueue mOutgoing;
    std::deque<std::pair<std::string, std::string>> mReceived;
    std::map<std::string, std::string> mExpectedTokens;
    std::set<std::string> mAccepted;
    std::deque<std::pair<std::time_t, std::string>> mPingSchedule;
    // Names whose listener entry did not fit, warned about once each.
    std::set<std::string> mUnfittingNames;
};

// Prints count bytes from buffer + offset to standard output: sixteen a line
// in hexadecimal, then as characters.
void dumpHex(const std::uint8_t* buffer, std::size_t offset, std::size_t count);
