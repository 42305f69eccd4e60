#pragma once

#include "flash/zqFlashFaultReports.h"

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

    // An existing segment of that key and size, owned and made by the
    // user: never created here, the segment is Flash Player's, and Flash
    // Player runs as the user. -1 when there is none; a segment of another
    // user counts as none and is logged at ERROR, once while it is
    // remembered (see zqFlashFaultReports).
    virtual int getSegment(std::int32_t key, std::size_t size);
    // (void*) -1 on failure, as shmat gives it.
    virtual void* attachSegment(int id);
    // An existing semaphore only; SEM_FAILED when there is none. Its file
    // below /dev/shm must be a regular file of the user or of root, large
    // enough for a semaphore; any other counts as none and is logged at
    // ERROR, once for each file and fault while it is remembered (see
    // zqFlashFaultReports), however often it goes and comes back.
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

    // The file the C library maps for a named semaphore.
    static std::string semaphoreFile(const std::string& name);

private:
    // The semaphore files and the other users' segments told to the log.
    zqFlashFaultReports mSemaphoreFaults;
    zqFlashFaultReports mForeignSegments;
};
