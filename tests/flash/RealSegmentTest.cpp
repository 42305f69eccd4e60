#include "ClockedShmPlatform.h"
#include "FlashPeer.h"

#include "flash/zqFlashFaultReports.h"
#include "flash/zqFlashLocalConnection.h"
#include "flash/zqFlashSecureDomains.h"
#include "flash/zqFlashSegment.h"
#include "flash/zqFlashShm.h"
#include "flash/zqFlashShmPlatform.h"
#include "support/HubLogCapture.h"
#include "support/ProcessFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>

using namespace zqtest;

namespace {

const std::chrono::seconds kDeadline(20);

// The machine's own calls, narrowed to the test's private segment and
// semaphore: Flash Player's keys and every other key of the machine read as
// absent, and the peer's semaphore name opens the test's.
class PrivatePlatform : public zqFlashShmPlatform {
public:
    PrivatePlatform(std::int32_t key, const std::string& semaphore, const std::string& keysFile)
        : mKey(key), mSemaphore(semaphore), mKeysFile(keysFile)
    {
    }

    int getSegment(std::int32_t key, std::size_t size) override
    {
        return key == mKey ? zqFlashShmPlatform::getSegment(key, size) : -1;
    }
    sem_t* openSemaphore(const std::string& name) override
    {
        return name == zqFlashShm::kSemaphoreName ? zqFlashShmPlatform::openSemaphore(mSemaphore) : SEM_FAILED;
    }
    std::string readSegmentListing() override
    {
        const std::string user = " " + std::to_string(::geteuid()) + " 0 " + std::to_string(::geteuid()) + " 0\n";
        return "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid\n" +
               std::to_string(mKey) + " 1 600 64528 1 1 0" + user + std::to_string(mKey + 1) + " 2 600 4096 1 1 0" +
               user;
    }
    std::string learntKeysFile() override { return mKeysFile; }

private:
    std::int32_t mKey;
    std::string mSemaphore;
    std::string mKeysFile;
};

// The Flash client in a forked child: registers its listener, answers the
// token, sends one text, and leaves once it has the hub's reply and a ping.
// Only the segment and the semaphore are touched; the child never returns.
[[noreturn]] void runFlashClient(int segmentId, const std::string& semaphoreName)
{
    void* segment = ::shmat(segmentId, nullptr, 0);
    sem_t* semaphore = ::sem_open(semaphoreName.c_str(), 0);
    if (segment == reinterpret_cast<void*>(-1) || semaphore == SEM_FAILED)
        ::_exit(2);
    FlashPeer peer(static_cast<std::uint8_t*>(segment), "d.com", "C1");
    bool registered = false;
    bool replied = false;
    bool pinged = false;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::sem_wait(semaphore) != 0)
            continue;
        if (!registered)
            registered = peer.addListener();
        std::string method, argument;
        if (peer.take(method, argument)) {
            if (method == "onToken")
                peer.send("onTokenResponse", argument);
            else if (method == "onTokenAccept")
                peer.send("zqMsg", "hello from flash");
            else if (method == "zqMsg")
                replied = argument == "reply";
            else if (method == "onPing")
                pinged = true;
        }
        const bool done = replied && pinged && peer.removeListener();
        ::sem_post(semaphore);
        if (done)
            ::_exit(0);
        ::usleep(1000);
    }
    ::_exit(1);
}

class RealSegmentTest : public ::testing::Test {
protected:
    RealSegmentTest()
    {
        // A key of our own, made only if free: the test never opens a
        // segment it did not make.
        for (int attempt = 0; attempt < 64 && mSegmentId == -1; ++attempt) {
            mKey = static_cast<std::int32_t>(0x7A000000 | ((::getpid() & 0xFFFF) << 6) | attempt);
            mSegmentId = ::shmget(mKey, zqFlashShm::kSegmentSize, IPC_CREAT | IPC_EXCL | 0600);
        }
        // A name of our own too, in case an earlier run was killed before
        // it could unlink its semaphore.
        for (int attempt = 0; attempt < 64 && mSemaphore == SEM_FAILED; ++attempt) {
            mSemaphoreName = "/zqtest-flash-" + std::to_string(::getpid()) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                             std::to_string(attempt);
            mSemaphore = ::sem_open(mSemaphoreName.c_str(), O_CREAT | O_EXCL, 0600, 1);
        }
    }

    ~RealSegmentTest() override
    {
        if (mChild > 0) {
            ::kill(mChild, SIGKILL);
            ::waitpid(mChild, nullptr, 0);
        }
        if (mSegmentId != -1)
            ::shmctl(mSegmentId, IPC_RMID, nullptr);
        if (mSemaphore != SEM_FAILED) {
            ::sem_close(mSemaphore);
            ::sem_unlink(mSemaphoreName.c_str());
        }
        if (!mPlantedFile.empty())
            ::unlink(mPlantedFile.c_str());
        zqFlashSecureDomains::clear();
    }

    // Handing a segment to another user needs no privilege: its maker may,
    // and may still remove it afterwards.
    void handSegmentTo(uid_t user)
    {
        shmid_ds status;
        ASSERT_EQ(0, ::shmctl(mSegmentId, IPC_STAT, &status)) << std::strerror(errno);
        status.shm_perm.uid = user;
        ASSERT_EQ(0, ::shmctl(mSegmentId, IPC_SET, &status)) << std::strerror(errno);
    }

    // Removes the test's segment and makes a new one under the same key.
    void remakeSegment()
    {
        ::shmctl(mSegmentId, IPC_RMID, nullptr);
        mSegmentId = ::shmget(mKey, zqFlashShm::kSegmentSize, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_NE(-1, mSegmentId) << std::strerror(errno);
    }

    // The child's exit status, or -1 when it has not ended.
    int childStatus()
    {
        int status = 0;
        if (::waitpid(mChild, &status, WNOHANG) != mChild)
            return -1;
        mChild = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    TempDir mDir;
    std::int32_t mKey = 0;
    int mSegmentId = -1;
    std::string mSemaphoreName;
    sem_t* mSemaphore = SEM_FAILED;
    pid_t mChild = -1;
    // A file a test made in the semaphores' directory, removed however the
    // test ends.
    std::string mPlantedFile;
};

TEST_F(RealSegmentTest, FlashClientInAnotherProcessHandshakesTalksIsPingedAndLeaves)
{
    ASSERT_NE(-1, mSegmentId) << "no free private key";
    ASSERT_NE(SEM_FAILED, mSemaphore) << std::strerror(errno);
    std::atomic<std::time_t> now{1000};
    std::unique_ptr<zqFlashLocalConnection> engine;
    zqFlashShm shm(std::make_shared<PrivatePlatform>(mKey, mSemaphoreName, (mDir.path() / "keys.tmp").string()),
                   zqFlashShm::Engine{[&] { engine->reset(); },
                                      [&](std::uint8_t* segment, std::int32_t timeStamp) {
                                          engine->process(segment, timeStamp);
                                      },
                                      [&](std::uint8_t* segment) { engine->stop(segment); }});
    engine.reset(new zqFlashLocalConnection(zqFlashLocalConnection::Hooks{
        [&] {
            shm.lock();
            return shm.mLocked;
        },
        [&] { return now.load(); }, [] { return std::string("sixteen-char-tok"); }}));
    zqFlashSecureDomains::addUrl("http://d.com");

    mChild = ::fork();
    ASSERT_NE(-1, mChild);
    if (mChild == 0)
        runFlashClient(mSegmentId, mSemaphoreName);

    bool talked = false;
    bool connected = false;
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (int poll = 0; std::chrono::steady_clock::now() < deadline; ++poll) {
        ASSERT_EQ(0, shm.poll());
        std::string id, text;
        while (engine->read(id, text)) {
            EXPECT_EQ("C1", id);
            EXPECT_EQ("hello from flash", text);
            talked = true;
            engine->write(id, "reply");
        }
        connected = connected || engine->getConnections().count("C1");
        if (poll % 20 == 19)
            ++now;  // a second of the ping clock every 20 polls
        if (status == -1)
            status = childStatus();
        if (status != -1 && engine->getConnections().empty() &&
            !FlashPeer(static_cast<std::uint8_t*>(shm.mAddress), "d.com", "C1").hasServerListener())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    EXPECT_EQ(0, status) << "the client got the reply and a ping, and removed its listener";
    EXPECT_TRUE(talked);
    EXPECT_TRUE(connected);
    EXPECT_TRUE(engine->getConnections().empty());
    EXPECT_EQ(mKey, shm.mKey);
    int value = -1;
    ASSERT_EQ(0, ::sem_getvalue(mSemaphore, &value));
    EXPECT_EQ(1, value) << "every wait was followed by its post";
    ::shmdt(shm.mAddress);
}

// Another user made the semaphore's file before Flash Player: an empty file
// that the C library would map, and whose first wait would end the process
// with SIGBUS. The polls run in a child, so that a fault ends only the child.
TEST_F(RealSegmentTest, SounderPlantedEmptySemaphoreFileIsTakenAsMissing)
{
    ASSERT_NE(-1, mSegmentId) << "no free private key";
    const std::string planted = "zqtest-planted-" + mSemaphoreName.substr(1);
    const std::string file = zqFlashShmPlatform::semaphoreFile(planted);
    const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    ASSERT_NE(-1, fd) << std::strerror(errno);
    mPlantedFile = file;
    ::close(fd);

    mChild = ::fork();
    ASSERT_NE(-1, mChild);
    if (mChild == 0) {
        zqFlashShm shm(std::make_shared<PrivatePlatform>(mKey, planted, (mDir.path() / "keys.tmp").string()),
                       zqFlashShm::Engine{[] {}, [&](std::uint8_t*, std::int32_t) { shm.lock(); },
                                          [&](std::uint8_t*) { shm.lock(); }});
        for (int poll = 0; poll < 3; ++poll) {
            if (shm.poll() != -3)
                ::_exit(1);
        }
        ::_exit(shm.mKey == mKey && shm.mAddress == reinterpret_cast<void*>(-1) ? 0 : 2);
    }
    int status = -1;
    EXPECT_TRUE(waitUntil([&] { return (status = childStatus()) != -1; }, kDeadline));
    EXPECT_EQ(0, status) << "every poll found the key and no semaphore; a SIGBUS would end the child otherwise";
}

TEST_F(RealSegmentTest, SounderSegmentOwnedByAnotherUserIsNotFoundAndLoggedOnce)
{
    ASSERT_NE(-1, mSegmentId) << "no free private key";
    HubLogCapture::instance().clear();
    zqFlashShmPlatform platform;
    EXPECT_EQ(mSegmentId, platform.getSegment(mKey, zqFlashShm::kSegmentSize));

    const uid_t otherUser = ::geteuid() + 4321;
    handSegmentTo(otherUser);

    EXPECT_EQ(-1, platform.getSegment(mKey, zqFlashShm::kSegmentSize));
    EXPECT_EQ(-1, platform.getSegment(mKey, zqFlashShm::kSegmentSize));
    const std::string line = "passing over segment " + std::to_string(mSegmentId) + " of key " + std::to_string(mKey) +
                             ": owned by uid " + std::to_string(otherUser) + ", made by uid " +
                             std::to_string(::geteuid());
    EXPECT_EQ(1u, HubLogCapture::instance().count(line)) << HubLogCapture::instance().dump();
}

// Another user can remove a segment under Flash Player's keys and make it
// again as often as the bridge looks, every time under a new identifier.
// Each look here moves the bridge's clock by 10 ms.
TEST_F(RealSegmentTest, SegmentsOfAnotherUserMadeAgainAndAgainAreLoggedAtMostOnceAMinute_MadeSafe)
{
    ASSERT_NE(-1, mSegmentId) << "no free private key";
    HubLogCapture::instance().clear();
    ClockedShmPlatform platform;
    const uid_t otherUser = ::geteuid() + 4321;
    std::set<int> made;
    for (int cycle = 0; cycle < 100; ++cycle) {
        if (cycle > 0) {
            ASSERT_NO_FATAL_FAILURE(remakeSegment());
        }
        ASSERT_NO_FATAL_FAILURE(handSegmentTo(otherUser));
        made.insert(mSegmentId);
        for (int look = 0; look < 3; ++look) {
            EXPECT_EQ(-1, platform.getSegment(mKey, zqFlashShm::kSegmentSize));
            platform.mNow += 10;
        }
    }
    ASSERT_GT(made.size(), 1u) << "a segment made again has a new identifier";
    const std::string line = "passing over segment ";
    EXPECT_EQ(1u, HubLogCapture::instance().count(line)) << HubLogCapture::instance().dump();

    platform.mNow += zqFlashFaultReports::kPauseMilliseconds;
    EXPECT_EQ(-1, platform.getSegment(mKey, zqFlashShm::kSegmentSize));
    EXPECT_EQ(1u, HubLogCapture::instance().count(line + std::to_string(mSegmentId) + " of key "))
        << "the segment there now is told once the minute is over\n"
        << HubLogCapture::instance().dump();
    EXPECT_EQ(2u, HubLogCapture::instance().count(line));
}

} // namespace
