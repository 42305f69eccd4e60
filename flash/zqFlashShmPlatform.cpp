#include "flash/zqFlashShmPlatform.h"

#include "env/zqDirectories.h"
#include "logging/Logger.h"

#include <boost/filesystem.hpp>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

static logging::Logger sLogger("zqHub.zqFlashShmPlatform");

namespace {

const long kWaitNanoseconds = 100L * 1000 * 1000;
const char* const kSemaphoreDirectory = "/dev/shm/sem.";

// Why the file cannot be a semaphore the hub may wait on; empty when it can.
std::string semaphoreFault(const struct stat& file)
{
    if (!S_ISREG(file.st_mode))
        return "not a regular file";
    if (file.st_uid != ::geteuid() && file.st_uid != 0)
        return "owned by uid " + std::to_string(file.st_uid);
    if (static_cast<std::size_t>(file.st_size) < sizeof(sem_t))
        return std::to_string(file.st_size) + " bytes, too short for a semaphore";
    return std::string();
}

} // namespace

int zqFlashShmPlatform::getSegment(std::int32_t key, std::size_t size)
{
    const int id = ::shmget(static_cast<key_t>(key), size, 0);
    if (id == -1)
        return -1;
    // Any user of the machine may make a segment under Flash Player's keys;
    // one whose owner or maker is someone else could be changed or removed
    // under the hub by that user.
    shmid_ds status;
    if (::shmctl(id, IPC_STAT, &status) != 0)
        return -1;
    const uid_t user = ::geteuid();
    if (status.shm_perm.uid == user && status.shm_perm.cuid == user)
        return id;
    // A segment is told apart by its identifier, which changes whenever one
    // is made again, and by who owns and made it.
    const std::string segment = std::to_string(id) + " " + std::to_string(status.shm_perm.uid) + " " +
                                std::to_string(status.shm_perm.cuid);
    if (mForeignSegments.shouldReport(segment, monotonicMilliseconds()))
        ZQ_ERROR(sLogger, "zqFlashShmPlatform::getSegment(): passing over segment " << id << " of key " << key
                                                                                   << ": owned by uid "
                                                                                   << status.shm_perm.uid
                                                                                   << ", made by uid "
                                                                                   << status.shm_perm.cuid);
    return -1;
}

void* zqFlashShmPlatform::attachSegment(int id)
{
    return ::shmat(id, nullptr, 0);
}

sem_t* zqFlashShmPlatform::openSemaphore(const std::string& name)
{
    // The C library maps the semaphore's file without looking at it: a file
    // another user planted there, shorter than a semaphore, ends the first
    // wait with SIGBUS. A file that passes is the user's or root's, and in
    // the sticky directory no other user can put another in its place.
    const std::string path = semaphoreFile(name);
    struct stat file;
    if (::lstat(path.c_str(), &file) != 0)
        return SEM_FAILED;
    const std::string fault = semaphoreFault(file);
    if (fault.empty())
        return ::sem_open(name.c_str(), 0);
    // A file is told apart by its device and inode, so one that is moved
    // away and back is not told again.
    const std::string planted = std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino) + " " + fault;
    if (mSemaphoreFaults.shouldReport(planted, monotonicMilliseconds()))
        ZQ_ERROR(sLogger, "zqFlashShmPlatform::openSemaphore(): not opening \"" << path << "\": " << fault);
    return SEM_FAILED;
}

std::string zqFlashShmPlatform::semaphoreFile(const std::string& name)
{
    // The C library drops the leading slashes of the name.
    const std::size_t start = name.find_first_not_of('/');
    return kSemaphoreDirectory + (start == std::string::npos ? std::string() : name.substr(start));
}

bool zqFlashShmPlatform::waitSemaphore(sem_t* semaphore)
{
    timespec deadline;
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += kWaitNanoseconds;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    return ::sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline) == 0;
}

void zqFlashShmPlatform::postSemaphore(sem_t* semaphore)
{
    ::sem_post(semaphore);
}

std::string zqFlashShmPlatform::readSegmentListing()
{
    std::ifstream file("/proc/sysvipc/shm");
    std::ostringstream text;
    text << file.rdbuf();
    return file ? text.str() : std::string();
}

std::string zqFlashShmPlatform::learntKeysFile()
{
    return (boost::filesystem::path(zqDirectories::getUserDataDir()) / "learntShmKeys.tmp").string();
}

std::uint64_t zqFlashShmPlatform::monotonicMilliseconds()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}
