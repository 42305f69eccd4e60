/*
 * Hands (id, text) entries between two threads: each call holds mMutex for its whole body, so
 * push, tryPop and isEmpty never overlap on the deque.
 */
#include "flash/zqFlashMessageQueue.h"

void zqFlashMessageQueue::push(Entry entry)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.push_back(std::move(entry));
}

bool zqFlashMessageQueue::tryPop(Entry& entry)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEntries.empty())
        return false;
    entry = std::move(mEntries.front());
    mEntries.pop_front();
    return true;
}

bool zqFlashMessageQueue::isEmpty()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.empty();
}
