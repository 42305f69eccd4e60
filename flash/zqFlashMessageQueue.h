#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>

// First-in first-out (connection id, message text) entries handed from the
// hub's event loop to the Flash bridge's polling thread, under a lock of its own.
class zqFlashMessageQueue {
public:
    using Entry = std::pair<std::string, std::string>;

    void push(Entry entry);
    // An empty queue gives false and leaves entry as it was.
    bool tryPop(Entry& entry);
    // A snapshot only: the other thread may push right after it.
    bool isEmpty();

private:
    std::mutex mMutex;
    std::deque<Entry> mEntries;
};
