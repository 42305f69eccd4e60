#pragma once

#include "flash/zqFlashSegment.h"

#include <semaphore.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class zqFlashShmPlatform;

// The attachment to Flash Player's LocalConnection segment and its
// semaphore, and one engine pass per poll. The hub never creates, closes,
// detaches or removes either: both belong to Flash Player. Each step, once
// achieved, is kept for the life of the process; a failed step is retried at
// the next poll, and a failed key search pauses the search for 500 polls.
//
// Only the polling thread touches the record.
class zqFlashShm {
public:
    // What a poll drives: the LocalConnection engine's reset and one pass;
    // and what stop drives: the engine's own end over the segment.
    struct Engine {
        std::function<void()> reset;
        std::function<void(std::uint8_t* segment, std::int32_t timeStamp)> process;
        std::function<void(std::uint8_t* segment)> stop;
    };

    static constexpr std::size_t kSegmentSize = zqFlashSegment::kSize;
    static constexpr int kRetryPolls = 500;
    static const char* const kSemaphoreName;
    // Flash Player's keys, in search order.
    static const std::vector<std::int32_t>& builtInKeys();

    // The process-wide record, driving zqFlashLocalConnection::getInstance;
    // made at first call and never destroyed.
    static zqFlashShm& instance();

    zqFlashShm(std::shared_ptr<zqFlashShmPlatform> platform, Engine engine);

    // 0 after an engine pass over the attached segment; -1 while a failed
    // search pauses, -2 when no key yields a segment, -3 without the
    // semaphore, -4 without the segment's identifier, -5 when the attach
    // fails. Every failure resets the engine.
    int poll();
    // After the last poll: lets the engine take its own listeners out of the
    // attached segment, then posts the semaphore if the engine took it.
    // Nothing happens while no segment is attached.
    void stop();
    // Waits on the semaphore when it is open; mLocked tells whether the wait
    // took it.
    void lock();
    // Posts the semaphore only when a wait took it.
    void unlock();
    int fail(int code);

    // The keys of the segments of exactly kSegmentSize bytes that the user
    // owns and made (the uid and cuid columns) in a /proc/sysvipc/shm
    // listing, in listing order.
    static std::vector<std::int32_t> parseSegmentListing(const std::string& listing, uid_t user);
    // The keys a learnt-keys text holds: lines read up to the first empty
    // one, each that begins with a hexadecimal number taken as a key.
    static std::vector<std::int32_t> parseLearntKeys(const std::string& text);

    sem_t* mSemaphore;
    int mSegmentId;
    std::int32_t mKey;
    int mRetryCountdown;
    void* mAddress;
    bool mLocked;

private:
    bool searchKey();
    bool trySegment(std::int32_t key);
    // The learnt-keys file's text; empty when it cannot be read.
    std::string readLearntKeys();
    static void appendKeys(std::vector<std::int32_t>& keys, const std::string& learnt);
    std::string learnKeys(const std::string& learnt);

    std::shared_ptr<zqFlashShmPlatform> mPlatform;
    Engine mEngine;
};
