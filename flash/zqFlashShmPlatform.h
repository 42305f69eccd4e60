#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <string>

// What the Flash shared-memory attachment needs from the machine: System V
// segments, Flash Player's named semaphore, the list of the machine's
// segments, a private file for the keys learnt from it, and a monotonic
// clock. The methods are the real calls; a test derives from it for a
// private segment and semaphore and hands that to its own zqFlashShm.
class zqFlashShmPlatform {
public:
    virtual ~zqFlashShmPlatform() = default;

    // An existing segment of that key and size: never created here, the
    // segment is Flash Player's. -1 when there is none.
    virtual int getSegment(std::int32_t key, std::size_t size);
    // (void*) -1 on failure, as shmat gives it.
    virtual void* attachSegment(int id);
    // An existing semaphore only; SEM_FAILED when there is none.
    virtual sem_t* openSemaphore(const std::string& name);
    // Waits at most 100 ms, so no peer can hang the polling thread; false
    // when the wait did not take the semaphore (a signal included).
    virtual bool waitSemaphore(sem_t* semaphore);
    virtual void postSemaphore(sem_t* semaphore);
    // The machine's segments as /proc/sysvipc/shm lists them; empty when
    // they cannot be read.
    virtual std::string readSegmentListing();
    // "learntShmKeys.tmp" in the per-user data directory.
    virtual std::string learntKeysFile();
    virtual std::uint64_t monotonicMilliseconds();
};
