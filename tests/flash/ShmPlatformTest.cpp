#include "ClockedShmPlatform.h"

#include "flash/zqFlashFaultReports.h"
#include "flash/zqFlashShmPlatform.h"
#include "support/HubLogCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace zqtest;

namespace {

// A user id that is not the test's.
const uid_t kOtherUser = 54321;

// Semaphore names of the test's own below /dev/shm, each file removed when
// the test ends, whatever it was made into.
class SemaphoreFiles {
public:
    ~SemaphoreFiles()
    {
        for (const std::string& name : mNames) {
            const std::string file = zqFlashShmPlatform::semaphoreFile(name);
            if (::rmdir(file.c_str()) != 0)
                ::unlink(file.c_str());
        }
    }

    std::string fresh()
    {
        mNames.push_back("zqtest-sem-" + std::to_string(::getpid()) + "-" +
                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                         std::to_string(mNames.size()));
        return mNames.back();
    }

    // A real semaphore under a fresh name, closed again: its file stays.
    std::string semaphore()
    {
        const std::string name = fresh();
        sem_t* made = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 1);
        EXPECT_NE(SEM_FAILED, made) << std::strerror(errno);
        if (made != SEM_FAILED)
            ::sem_close(made);
        return name;
    }

private:
    std::vector<std::string> mNames;
};

void plantFile(const std::string& file, std::size_t size)
{
    const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    ASSERT_NE(-1, fd) << file << ": " << std::strerror(errno);
    ::fchmod(fd, 0666);
    ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size)));
    ::close(fd);
}

struct PlantedCase {
    const char* name;
    // Puts something at the file of `name`; `files` makes further names.
    std::function<void(const std::string& name, SemaphoreFiles& files)> plant;
    bool needsRoot;
};

void PrintTo(const PlantedCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlantedSemaphore : public ::testing::TestWithParam<PlantedCase> {
protected:
    PlantedSemaphore() { HubLogCapture::instance().clear(); }

    SemaphoreFiles mFiles;
    zqFlashShmPlatform mPlatform;
};

// Another user can make the semaphore's file before Flash Player does; the C
// library would map it unchecked, and the first wait on a file shorter than a
// semaphore ends the process with SIGBUS.
TEST_P(PlantedSemaphore, SounderIsTakenAsMissingAndLoggedOnce)
{
    if (GetParam().needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    const std::string name = mFiles.fresh();
    GetParam().plant(name, mFiles);

    for (int poll = 0; poll < 3; ++poll)
        EXPECT_EQ(SEM_FAILED, mPlatform.openSemaphore(name));

    const std::string line = "not opening \"" + zqFlashShmPlatform::semaphoreFile(name) + "\"";
    EXPECT_EQ(1u, HubLogCapture::instance().count(line)) << HubLogCapture::instance().dump();
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_ERROR, line));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedSemaphore, ::testing::Values(
    PlantedCase{"EmptyFile",
                [](const std::string& name, SemaphoreFiles&) { plantFile(zqFlashShmPlatform::semaphoreFile(name), 0); },
                false},
    PlantedCase{"FileShorterThanASemaphore",
                [](const std::string& name, SemaphoreFiles&) {
                    plantFile(zqFlashShmPlatform::semaphoreFile(name), sizeof(sem_t) - 1);
                },
                false},
    PlantedCase{"Directory",
                [](const std::string& name, SemaphoreFiles&) {
                    ASSERT_EQ(0, ::mkdir(zqFlashShmPlatform::semaphoreFile(name).c_str(), 0777));
                },
                false},
    PlantedCase{"LinkToARealSemaphore",
                [](const std::string& name, SemaphoreFiles& files) {
                    const std::string real = zqFlashShmPlatform::semaphoreFile(files.semaphore());
                    ASSERT_EQ(0, ::symlink(real.c_str(), zqFlashShmPlatform::semaphoreFile(name).c_str()));
                },
                false},
    PlantedCase{"AnotherUsersSemaphore",
                [](const std::string& name, SemaphoreFiles&) {
                    sem_t* made = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0666, 1);
                    ASSERT_NE(SEM_FAILED, made);
                    ::sem_close(made);
                    ASSERT_EQ(0, ::chown(zqFlashShmPlatform::semaphoreFile(name).c_str(), kOtherUser, kOtherUser));
                },
                true}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });

// Another user can plant an unusable semaphore file, take it away and plant
// it again as fast as the bridge polls, every 10 ms. Here each poll moves the
// bridge's clock by 10 ms: each cycle is a new file, and the 939 polls of 313
// cycles, about 9 s, stay well within one minute.
class SemaphoreFileComingAndGoing : public ::testing::Test {
protected:
    static constexpr int kCycles = 313;

    SemaphoreFileComingAndGoing() : mName(mFiles.fresh()), mFile(zqFlashShmPlatform::semaphoreFile(mName))
    {
        HubLogCapture::instance().clear();
    }

    void poll()
    {
        EXPECT_EQ(SEM_FAILED, mPlatform.openSemaphore(mName));
        mPlatform.mNow += 10;
    }

    std::size_t logged() { return HubLogCapture::instance().count("not opening \"" + mFile + "\""); }

    SemaphoreFiles mFiles;
    const std::string mName;
    const std::string mFile;
    ClockedShmPlatform mPlatform;
};

TEST_F(SemaphoreFileComingAndGoing, DistinctFilesAreLoggedAtMostOnceAMinute_MadeSafe)
{
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        plantFile(mFile, 0);
        poll();
        // Kept under a name of the test's, so the next file has an inode of its own.
        ASSERT_EQ(0, ::link(mFile.c_str(), zqFlashShmPlatform::semaphoreFile(mFiles.fresh()).c_str()));
        ASSERT_EQ(0, ::unlink(mFile.c_str()));
        poll();
        poll();
    }
    EXPECT_EQ(1u, logged()) << HubLogCapture::instance().dump();

    mPlatform.mNow += zqFlashFaultReports::kPauseMilliseconds;
    plantFile(mFile, 0);
    poll();
    poll();
    EXPECT_EQ(2u, logged()) << "a new file is told once the minute is over";
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_ERROR, "not opening \"" + mFile + "\": 0 bytes"));
}

TEST_F(SemaphoreFileComingAndGoing, SameFileTakenAwayAndBackIsLoggedOnce_MadeSafe)
{
    plantFile(mFile, 0);
    const std::string away = zqFlashShmPlatform::semaphoreFile(mFiles.fresh());
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        poll();
        ASSERT_EQ(0, ::rename(mFile.c_str(), away.c_str()));
        poll();
        poll();
        ASSERT_EQ(0, ::rename(away.c_str(), mFile.c_str()));
        if (cycle % 100 == 99)
            mPlatform.mNow += zqFlashFaultReports::kPauseMilliseconds;
    }
    poll();
    EXPECT_EQ(1u, logged()) << "the file's absence forgets nothing, and minutes later it is still the same file\n"
                            << HubLogCapture::instance().dump();
}

TEST(FlashShmPlatform, UsersOwnSemaphoreOpensAndAMissingOneQuietlyDoesNot)
{
    HubLogCapture::instance().clear();
    SemaphoreFiles files;
    zqFlashShmPlatform platform;

    EXPECT_EQ(SEM_FAILED, platform.openSemaphore(files.fresh()));

    const std::string name = files.semaphore();
    sem_t* semaphore = platform.openSemaphore("/" + name);
    ASSERT_NE(SEM_FAILED, semaphore) << "a leading slash names the same file";
    EXPECT_TRUE(platform.waitSemaphore(semaphore));
    EXPECT_FALSE(platform.waitSemaphore(semaphore)) << "taken: the wait gives up";
    platform.postSemaphore(semaphore);
    ::sem_close(semaphore);
    EXPECT_EQ(0u, HubLogCapture::instance().count("zqFlashShmPlatform::openSemaphore"));
}

TEST(FlashShmPlatform, SemaphoreFileIsTheOneTheCLibraryMaps)
{
    EXPECT_EQ("/dev/shm/sem.MacromediaSemaphoreDig", zqFlashShmPlatform::semaphoreFile("MacromediaSemaphoreDig"));
    EXPECT_EQ("/dev/shm/sem.x", zqFlashShmPlatform::semaphoreFile("//x"));
}

} // namespace
