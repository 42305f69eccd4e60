#include "flash/zqFlashShmPlatform.h"

#include "env/zqDirectories.h"

#include <boost/filesystem.hpp>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

const long kWaitNanoseconds = 100L * 1000 * 1000;

} // namespace

int zqFlashShmPlatform::getSegment(std::int32_t key, std::size_t size)
{
    return ::shmget(static_cast<key_t>(key), size, 0);
}

void* zqFlashShmPlatform::attachSegment(int id)
{
    return ::shmat(id, nullptr, 0);
}

sem_t* zqFlashShmPlatform::openSemaphore(const std::string& name)
{
    return ::sem_open(name.c_str(), 0);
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
