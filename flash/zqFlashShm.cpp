#include "flash/zqFlashShm.h"

#include "env/zqPlatform.h"
#include "flash/zqFlashLocalConnection.h"
#include "flash/zqFlashShmPlatform.h"

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

const char* const zqFlashShm::kSemaphoreName = "MacromediaSemaphoreDig";

namespace {

void* const kFailedAddress = reinterpret_cast<void*>(-1);

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hexValue(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// A hexadecimal number after optional blanks, with an optional 0x; a number
// longer than 32 bits keeps its low 32 bits.
bool parseHexKey(const std::string& line, std::int32_t& key)
{
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos)
        return false;
    if (line.compare(at, 2, "0x") == 0 || line.compare(at, 2, "0X") == 0)
        at += 2;
    if (at >= line.size() || !isHexDigit(line[at]))
        return false;
    std::uint32_t value = 0;
    for (; at < line.size() && isHexDigit(line[at]); ++at)
        value = value << 4 | hexValue(line[at]);
    key = static_cast<std::int32_t>(value);
    return true;
}

} // namespace

const std::vector<std::int32_t>& zqFlashShm::builtInKeys()
{
    static const std::vector<std::int32_t> keys = {static_cast<std::int32_t>(0xCBC384F8u),
                                                   static_cast<std::int32_t>(0x53414E44u),
                                                   static_cast<std::int32_t>(0xDD3ADABDu)};
    return keys;
}

zqFlashShm& zqFlashShm::instance()
{
    // Never destroyed: the polling thread may still poll while the process exits.
    static zqFlashShm* const shm = new zqFlashShm(
        std::make_shared<zqFlashShmPlatform>(),
        Engine{[] { zqFlashLocalConnection::getInstance().reset(); },
               [](std::uint8_t* segment, std::int32_t timeStamp) {
                   zqFlashLocalConnection::getInstance().process(segment, timeStamp);
               },
               [](std::uint8_t* segment) { zqFlashLocalConnection::getInstance().stop(segment); }});
    return *shm;
}

zqFlashShm::zqFlashShm(std::shared_ptr<zqFlashShmPlatform> platform, Engine engine)
    : mSemaphore(SEM_FAILED),
      mSegmentId(-1),
      mKey(0),
      mRetryCountdown(0),
      mAddress(kFailedAddress),
      mLocked(false),
      mPlatform(std::move(platform)),
      mEngine(std::move(engine))
{
}

int zqFlashShm::poll()
{
    if (mRetryCountdown > 0) {
        --mRetryCountdown;
        return fail(-1);
    }
    if (mKey == 0 && !searchKey()) {
        mRetryCountdown = kRetryPolls;
        return fail(-2);
    }
    // The hub only opens what Flash Player made: a semaphore or segment that
    // is not there (yet, or any more) is looked for again at the next poll.
    if (mSemaphore == SEM_FAILED) {
        mSemaphore = mPlatform->openSemaphore(kSemaphoreName);
        if (mSemaphore == SEM_FAILED)
            return fail(-3);
    }
    if (mSegmentId == -1) {
        mSegmentId = mPlatform->getSegment(mKey, kSegmentSize);
        if (mSegmentId == -1)
            return fail(-4);
    }
    if (mAddress == kFailedAddress) {
        mAddress = mPlatform->attachSegment(mSegmentId);
        if (mAddress == kFailedAddress)
            return fail(-5);
    }
    const std::int32_t timeStamp = static_cast<std::int32_t>(mPlatform->monotonicMilliseconds());
    mEngine.process(static_cast<std::uint8_t*>(mAddress), timeStamp);
    unlock();
    return 0;
}

void zqFlashShm::stop()
{
    if (mAddress == kFailedAddress)
        return;
    mEngine.stop(static_cast<std::uint8_t*>(mAddress));
    unlock();
}

void zqFlashShm::lock()
{
    if (mSemaphore == SEM_FAILED)
        return;
    mLocked = mPlatform->waitSemaphore(mSemaphore);
}

void zqFlashShm::unlock()
{
    if (mLocked && mSemaphore != SEM_FAILED)
        mPlatform->postSemaphore(mSemaphore);
    mLocked = false;
}

int zqFlashShm::fail(int code)
{
    mEngine.reset();
    return code;
}

bool zqFlashShm::searchKey()
{
    for (std::int32_t key : builtInKeys()) {
        if (trySegment(key))
            return true;
    }
    // Keys learnt at an earlier search first, then the fresh ones.
    std::vector<std::int32_t> keys;
    const std::string learnt = readLearntKeys();
    appendKeys(keys, learnt);
    appendKeys(keys, learnKeys(learnt));
    for (std::int32_t key : keys) {
        if (key != 0 && trySegment(key))
            return true;
    }
    return false;
}

bool zqFlashShm::trySegment(std::int32_t key)
{
    if (mPlatform->getSegment(key, kSegmentSize) == -1)
        return false;
    mKey = key;
    return true;
}

std::string zqFlashShm::readLearntKeys()
{
    std::ifstream file(mPlatform->learntKeysFile());
    if (!file)
        return std::string();
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void zqFlashShm::appendKeys(std::vector<std::int32_t>& keys, const std::string& learnt)
{
    for (std::int32_t key : parseLearntKeys(learnt))
        keys.push_back(key);
}

// Writes the keys of the user's segments of the right size over the
// learnt-keys file, in a directory only the user may write. The search comes
// back every few seconds while Flash Player is not running; a listing like
// the last one is not written again. Returns what the file holds afterwards.
std::string zqFlashShm::learnKeys(const std::string& learnt)
{
    std::string keys;
    for (std::int32_t key : parseSegmentListing(mPlatform->readSegmentListing(), ::geteuid())) {
        char line[16];
        std::snprintf(line, sizeof line, "0x%08x\n", static_cast<unsigned>(static_cast<std::uint32_t>(key)));
        keys += line;
    }
    if (keys == learnt)
        return learnt;
    const boost::filesystem::path file(mPlatform->learntKeysFile());
    try {
        if (zqPlatform::createPrivateDirectories(file.parent_path().string()) &&
            zqPlatform::replaceFile(file.string(), std::string(), keys))
            return keys;
    } catch (const std::exception&) {
    }
    // The search goes on with the keys it has; a listing that cannot be kept
    // only adds no fresh keys.
    return learnt;
}

std::vector<std::int32_t> zqFlashShm::parseSegmentListing(const std::string& listing, uid_t user)
{
    std::vector<std::int32_t> keys;
    std::istringstream lines(listing);
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        long long key;
        long long id;
        std::string permissions;
        unsigned long long size;
        long long creatorPid;
        long long lastPid;
        long long attaches;
        unsigned long long owner;
        unsigned long long group;
        unsigned long long creator;
        if (!(fields >> key >> id >> permissions >> size >> creatorPid >> lastPid >> attaches >> owner >> group >>
              creator))
            continue;
        if (size == kSegmentSize && key >= INT32_MIN && key <= INT32_MAX && owner == user && creator == user)
            keys.push_back(static_cast<std::int32_t>(key));
    }
    return keys;
}

std::vector<std::int32_t> zqFlashShm::parseLearntKeys(const std::string& text)
{
    std::vector<std::int32_t> keys;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line) && !line.empty()) {
        std::int32_t key;
        if (parseHexKey(line, key))
            keys.push_back(key);
    }
    return keys;
}
