#pragma once

#include "flash/zqFlashShm.h"

// Holds the process-wide semaphore for a scope. Nothing in the hub makes one;
// the engine takes the semaphore through zqFlashShm::lock and the poll that
// ran it releases it.
class zqFlashShmLock {
public:
    zqFlashShmLock() { zqFlashShm::instance().lock(); }
    ~zqFlashShmLock() { zqFlashShm::instance().unlock(); }
    zqFlashShmLock(const zqFlashShmLock&) = delete;
    zqFlashShmLock& operator=(const zqFlashShmLock&) = delete;
};
