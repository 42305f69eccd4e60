/*
 * Tests the shared-memory poller zqFlashShm against a fake platform that counts every call, so
 * each test can check which keys a poll asks for and how often it lists segments, opens the
 * semaphore, attaches, waits or posts. A poll first finds a key: the three built-in keys, then
 * keys read from the learnt-keys file, then keys parsed from the segment listing, which may be
 * written back to that file. Once a key is found, the poll opens the semaphore, attaches and hands
 * the segment to the engine callbacks. Each failing stage returns its own negative code and resets
 * the engine. The listing and learnt-key parsers are also tested on their own.
 */
#include "flash/zqFlashShm.h"
#include "flash/zqFlashShmPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

using namespace zqtest;

namespace {

const std::int32_t kFirstBuiltIn = static_cast<std::int32_t>(0xCBC384F8u);
const std::int32_t kSecondBuiltIn = static_cast<std::int32_t>(0x53414E44u);
const std::int32_t kThirdBuiltIn = static_cast<std::int32_t>(0xDD3ADABDu);
const std::vector<std::int32_t> kBuiltIns = {kFirstBuiltIn, kSecondBuiltIn, kThirdBuiltIn};

// The machine as a poll sees it, with every call counted. Segments exist
// under the keys of `segments`; the semaphore and attach succeed unless told.
class FakePlatform : public zqFlashShmPlatform {
public:
    // The learnt-keys path is injected so each test writes the file inside its own temporary
    // directory.
    explicit FakePlatform(const std::string& keysFile) : mKeysFile(keysFile) {}

    int getSegment(std::int32_t key, std::size_t size) override
    {
        // Every lookup must ask for exactly this size; a segment of any other size is not the one
        // searched for.
        EXPECT_EQ(64528u, size);
        asked.push_back(key);
        const auto segment = segments.find(key);
        // An unknown key gives -1, and no segment is created, as when a lookup of a missing
        // segment fails.
        return segment == segments.end() ? -1 : segment->second;
    }
    void* attachSegment(int) override
    {
        ++attaches;
        // The all-ones pointer is the failure value of a real attach, so the poller must test for
        // it rather than for null.
        return attachFails ? reinterpret_cast<void*>(-1) : segment.data();
    }
    sem_t* openSemaphore(const std::string& name) override
    {
        // Every poll must open the same fixed name.
        EXPECT_EQ("MacromediaSemaphoreDig", name);
        ++semaphoreOpens;
        return semaphoreFails ? SEM_FAILED : &semaphore;
    }
    bool waitSemaphore(sem_t* s) override
    {
        EXPECT_EQ(&semaphore, s);
        ++waits;
        return waitSucceeds;
    }
    void postSemaphore(sem_t* s) override
    {
        EXPECT_EQ(&semaphore, s);
        ++posts;
    }
    std::string readSegmentListing() override
    {
        ++listings;
        return listing;
    }
    std::string learntKeysFile() override { return mKeysFile; }
    std::uint64_t monotonicMilliseconds() override { return milliseconds; }

    // Maps key to segment id; tests add or clear entries to make segments appear and vanish
    // between polls.
    std::map<std::int32_t, int> segments;
    std::vector<std::int32_t> asked;
    std::string listing = "       key      shmid perms       size\n";
    bool attachFails = false;
    bool semaphoreFails = false;
    bool waitSucceeds = true;
    int attaches = 0;
    int semaphoreOpens = 0;
    int waits = 0;
    int posts = 0;
    int listings = 0;
    std::uint64_t milliseconds = 1000;
    // Backing store of the size the lookup demands; its address is what passes and stops must
    // receive.
    std::vector<std::uint8_t> segment = std::vector<std::uint8_t>(64528);
    // Never used as a real semaphore; only its address is compared.
    sem_t semaphore{};

private:
    std::string mKeysFile;
};

// A /proc/sysvipc/shm line: key, shmid, perms, size, cpid, lpid, nattch,
// uid, gid, cuid, cgid and the times; the hub's user owns and made it.
std::string listingLine(long long key, int id, unsigned long long size)
{
    // The uid and creator uid columns both hold the effective user, so the listing parser keeps
    // the line.
    const std::string user = std::to_string(::geteuid());
    return std::to_string(key) + " " + std::to_string(id) + " 1600 " + std::to_string(size) + " 1 2 0 " + user +
           " 100 " + user + " 100 0 0 1700000000\n";
}

class FlashShmTest : public ::testing::Test {
protected:
    // The engine's pass and stop callbacks may call lock() on mShm while it is polling, which
    // models engine work that takes the semaphore.
    FlashShmTest()
        : mKeysFile((mDir.path() / "data" / "learntShmKeys.tmp").string()),
          mPlatform(std::make_shared<FakePlatform>(mKeysFile)),
          mShm(mPlatform, zqFlashShm::Engine{[this] { ++mResets; },
                                             [this](std::uint8_t* segment, std::int32_t timeStamp) {
                                                 mPasses.emplace_back(segment, timeStamp);
                                                 // While mEngineLocks is set, each pass takes the
                                                 // semaphore, so the poller must post it afterwards.
                                                 if (mEngineLocks)
                                                     mShm.lock();
                                             },
                                             [this](std::uint8_t* segment) {
                                                 mStops.push_back(segment);
                                                 if (mEngineLocks)
                                                     mShm.lock();
                                             }})
    {
        // The data directory is made before any test body polls, so a search can write the
        // learnt-keys file there.
        boost::filesystem::create_directory(mDir.path() / "data");
    }

    // Keys asked from index `from` on; asked(3) skips the three built-in keys tried first.
    std::vector<std::int32_t> asked(std::size_t from = 0) const
    {
        return std::vector<std::int32_t>(mPlatform->asked.begin() + from, mPlatform->asked.end());
    }

    TempDir mDir;
    std::string mKeysFile;
    std::shared_ptr<FakePlatform> mPlatform;
    zqFlashShm mShm;
    int mResets = 0;
    bool mEngineLocks = false;
    std::vector<std::pair<std::uint8_t*, std::int32_t>> mPasses;
    std::vector<std::uint8_t*> mStops;
};

TEST_F(FlashShmTest, FailedSearchPausesFiveHundredPollsAndThe502ndSearchesAgain)
{
    // A first poll with no segment anywhere tries the three built-ins, lists once and returns -2.
    EXPECT_EQ(-2, mShm.poll());
    EXPECT_EQ(kBuiltIns, asked());
    EXPECT_EQ(1, mPlatform->listings);

    // The next 500 polls return -1 without lookups or listings; poll 502 searches again.
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(-1, mShm.poll()) << "poll " << i + 2;
    EXPECT_EQ(3u, mPlatform->asked.size()) << "no search while paused";
    EXPECT_EQ(1, mPlatform->listings);

    EXPECT_EQ(-2, mShm.poll());
    EXPECT_EQ(6u, mPlatform->asked.size());
    EXPECT_EQ(2, mPlatform->listings);
    // 2 searching polls and 500 paused ones make 502 resets.
    EXPECT_EQ(502, mResets) << "every failing poll resets the engine";
    EXPECT_EQ(0, mPlatform->semaphoreOpens);
}

TEST_F(FlashShmTest, SegmentUnderSecondBuiltInKeyIsFoundWithoutListing)
{
    writeFile(mKeysFile, "0x00001234\n");
    mPlatform->segments[kSecondBuiltIn] = 7;

    EXPECT_EQ(0, mShm.poll());

    EXPECT_EQ(kSecondBuiltIn, mShm.mKey);
    // The second built-in key is asked a second time once it has been found, and the third
    // built-in is never reached.
    EXPECT_EQ((std::vector<std::int32_t>{kFirstBuiltIn, kSecondBuiltIn, kSecondBuiltIn}), asked());
    EXPECT_EQ(0, mPlatform->listings);
    EXPECT_EQ("0x00001234\n", readFile(mKeysFile)) << "the file is left alone";
}

TEST_F(FlashShmTest, LearntKeysComeBeforeFreshOnesAndKeyZeroIsNeverTried)
{
    writeFile(mKeysFile, "  0xA1\n0\n");
    mPlatform->listing += listingLine(0xB2, 3, 64528) + listingLine(0xA1, 4, 64528) + listingLine(0, 5, 64528);

    EXPECT_EQ(-2, mShm.poll());

    // After the built-ins, learnt key 0xA1 comes first, then the listing's keys in order; 0xA1 is
    // asked again and the listing's key 0 is skipped.
    EXPECT_EQ((std::vector<std::int32_t>{0xA1, 0xB2, 0xA1}), asked(3));
    // The file takes the listing's keys as eight-digit lowercase hex, key 0 included, even though
    // key 0 is never looked up.
    EXPECT_EQ("0x000000b2\n0x000000a1\n0x00000000\n", readFile(mKeysFile));
    EXPECT_EQ(0600u, modeOf(mKeysFile));
}

// The search comes back every 500 polls while Flash Player is not running;
// the file is replaced (with a sync of file and directory) only when the
// listing gives other keys than it holds.
TEST_F(FlashShmTest, SounderLearntKeysFileIsWrittenOnlyWhenItsKeysChange)
{
    // A replaced file gets a new inode, so an unchanged inode shows the file was not written
    // again.
    const auto inode = [this] {
        struct stat file {};
        EXPECT_EQ(0, ::stat(mKeysFile.c_str(), &file)) << mKeysFile;
        return file.st_ino;
    };
    // 500 paused polls and then one more that searches and fails with -2.
    const auto searchAgain = [this] {
        for (int i = 0; i < 500; ++i)
            mShm.poll();
        EXPECT_EQ(-2, mShm.poll());
    };
    EXPECT_EQ(-2, mShm.poll());
    EXPECT_FALSE(boost::filesystem::exists(mKeysFile)) << "an empty listing over no file writes nothing";

    mPlatform->listing += listingLine(0xB2, 3, 64528);
    searchAgain();
    EXPECT_EQ("0x000000b2\n", readFile(mKeysFile));
    const ino_t first = inode();

    searchAgain();
    searchAgain();
    // The first search plus three repeats make four listings.
    EXPECT_EQ(4, mPlatform->listings);
    EXPECT_EQ(first, inode()) << "the same keys are not written again";
    EXPECT_EQ("0x000000b2\n", readFile(mKeysFile));

    mPlatform->listing += listingLine(0xC3, 4, 64528);
    searchAgain();
    EXPECT_EQ("0x000000b2\n0x000000c3\n", readFile(mKeysFile));
    EXPECT_NE(first, inode());
    EXPECT_EQ(0600u, modeOf(mKeysFile));
}

TEST_F(FlashShmTest, LearntKeysFileIsReadUpToItsFirstEmptyLine)
{
    // Only 0x1234 is read: "rest" after the key is ignored, "not hex" gives nothing, and reading
    // ends at the empty line, so 0x5678 is never tried although its segment exists.
    writeFile(mKeysFile, "0x1234 rest\nnot hex\n\n0x5678\n");
    mPlatform->segments[0x5678] = 9;

    EXPECT_EQ(-2, mShm.poll());
    EXPECT_EQ((std::vector<std::int32_t>{0x1234}), asked(3));

    mPlatform->segments[0x1234] = 8;
    writeFile(mKeysFile, "0x1234 rest\nnot hex\n\n0x5678\n");
    for (int i = 0; i < 500; ++i)
        mShm.poll();
    // Poll 502 searches again and now finds 0x1234 through the file.
    EXPECT_EQ(0, mShm.poll());
    EXPECT_EQ(0x1234, mShm.mKey);
}

TEST_F(FlashShmTest, SemaphoreFailureIsRetriedEveryPollWithoutSearching)
{
    mPlatform->segments[kFirstBuiltIn] = 1;
    mPlatform->semaphoreFails = true;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(-3, mShm.poll());
    EXPECT_EQ(3, mPlatform->semaphoreOpens);
    // Only one lookup happens in total, so later polls keep the key and retry just the semaphore.
    EXPECT_EQ(1u, mPlatform->asked.size()) << "the key found once is kept";

    mPlatform->semaphoreFails = false;
    EXPECT_EQ(0, mShm.poll());
    EXPECT_EQ(4, mPlatform->semaphoreOpens);
}

TEST_F(FlashShmTest, SounderVanishedSegmentIsNotCreatedAndIsLookedForNextPoll)
{
    mPlatform->segments[kFirstBuiltIn] = 1;
    mShm.mKey = kFirstBuiltIn;
    mPlatform->segments.clear();

    // A key kept from before whose segment is gone gives -4 on each poll, and each of those polls
    // resets the engine.
    EXPECT_EQ(-4, mShm.poll());
    EXPECT_EQ(-4, mShm.poll());
    EXPECT_EQ(2, mResets);

    mPlatform->segments[kFirstBuiltIn] = 5;
    EXPECT_EQ(0, mShm.poll());
    // Once the segment is back under a new id, the poll takes that id.
    EXPECT_EQ(5, mShm.mSegmentId);
}

TEST_F(FlashShmTest, FailedAttachIsRetriedAndThenEverythingIsKept)
{
    mPlatform->segments[kThirdBuiltIn] = 2;
    mPlatform->attachFails = true;
    EXPECT_EQ(-5, mShm.poll());
    mPlatform->attachFails = false;
    // The clock is set past 32 bits: 0x100000005 cut to its low 32 bits gives the timestamp 5.
    mPlatform->milliseconds = 0x100000005ull;

    EXPECT_EQ(0, mShm.poll());
    const std::size_t lookups = mPlatform->asked.size();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(0, mShm.poll());

    EXPECT_EQ(lookups, mPlatform->asked.size());
    // One failed and one successful attach; after success, polls neither look up, attach nor
    // reopen the semaphore.
    EXPECT_EQ(2, mPlatform->attaches);
    EXPECT_EQ(1, mPlatform->semaphoreOpens);
    EXPECT_EQ(1, mResets);
    // One pass on the first successful poll and five after it.
    ASSERT_EQ(6u, mPasses.size());
    EXPECT_EQ(mPlatform->segment.data(), mPasses.back().first);
    EXPECT_EQ(5, mPasses.back().second) << "the clock's milliseconds cut to 32 bits";
}

TEST_F(FlashShmTest, SemaphoreIsPostedOnlyAfterAWaitThatTookIt)
{
    mPlatform->segments[kFirstBuiltIn] = 1;
    EXPECT_EQ(0, mShm.poll());
    EXPECT_EQ(0, mPlatform->waits);
    EXPECT_EQ(0, mPlatform->posts) << "a pass without work posts nothing";

    mEngineLocks = true;
    // The pass's lock() waits once and takes the semaphore; the poll then posts it and clears
    // mLocked.
    EXPECT_EQ(0, mShm.poll());
    EXPECT_EQ(1, mPlatform->posts);
    EXPECT_FALSE(mShm.mLocked);

    // A wait that fails leaves nothing taken, so that poll posts nothing.
    mPlatform->waitSucceeds = false;
    EXPECT_EQ(0, mShm.poll());
    EXPECT_EQ(2, mPlatform->waits);
    EXPECT_EQ(1, mPlatform->posts) << "a failed wait posts nothing";
}

TEST_F(FlashShmTest, StopLetsTheEngineEndOnTheAttachedSegmentAndPostsWhatItTook)
{
    // Before any attach, stop() does not call the engine's stop callback.
    mShm.stop();
    EXPECT_TRUE(mStops.empty()) << "nothing attached, nothing to end";

    mPlatform->segments[kFirstBuiltIn] = 1;
    ASSERT_EQ(0, mShm.poll());
    mEngineLocks = true;
    // The stop callback locks, and stop() posts that lock afterwards.
    mShm.stop();
    EXPECT_EQ(std::vector<std::uint8_t*>{mPlatform->segment.data()}, mStops);
    EXPECT_EQ(1, mPlatform->posts);
    EXPECT_FALSE(mShm.mLocked);
}

TEST_F(FlashShmTest, LockWithoutAnOpenSemaphoreLeavesTheFlag)
{
    // With no semaphore open, lock() neither waits nor changes the flag, and unlock() clears it
    // without posting.
    mShm.mLocked = true;
    mShm.lock();
    EXPECT_TRUE(mShm.mLocked);
    EXPECT_EQ(0, mPlatform->waits);
    mShm.unlock();
    EXPECT_FALSE(mShm.mLocked);
    EXPECT_EQ(0, mPlatform->posts);
}

TEST(FlashShmListing, KeepsKeysOfSegmentsOfExactlyTheFlashSize)
{
    const std::string listing = "       key      shmid perms                  size  cpid  lpid nattch   uid   gid  cuid  cgid\n"
                                "         0          4  1600                524288  1  2  2  1000  100  1000  100\n"
                                "-876378888          5   666                 64528  1  2  2  1000  100  1000  100\n"
                                "1396788804          6   666                645280  1  2  2  1000  100  1000  100\n"
                                "      4660          7   600                 64528  1  2  2  1000  100  1000  100\n"
                                "      4661          8   600                  6452  1  2  2  1000  100  1000  100\n"
                                "garbage line\n"
                                "  99999999999       9   600                 64528  1  2  2  1000  100  1000  100\n";
    // Kept: -876378888, the first built-in key read as a signed 32-bit value, and 4660, both at
    // size 64528. Dropped: the wrong sizes, the garbage line and 99999999999, which does not fit
    // in 32 bits.
    EXPECT_EQ((std::vector<std::int32_t>{static_cast<std::int32_t>(0xCBC384F8u), 4660}),
              zqFlashShm::parseSegmentListing(listing, 1000));
    EXPECT_TRUE(zqFlashShm::parseSegmentListing("", 1000).empty());
    // The first line is always skipped as titles, even when it is a valid segment line.
    EXPECT_TRUE(zqFlashShm::parseSegmentListing("4660 7 600 64528 1 2 2 1000 100 1000 100\n", 1000).empty())
        << "the first line is the titles";
}

struct OwnerCase {
    const char* name;
    std::string line;
    bool kept;
};

void PrintTo(const OwnerCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListingOwner : public ::testing::TestWithParam<OwnerCase> {};

// Another user may make a segment of Flash Player's size and even hand its
// ownership to the hub's user; neither is learnt.
TEST_P(ListingOwner, SounderOnlySegmentsTheUserOwnsAndMadeAreLearnt)
{
    const std::string titles = "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid\n";
    // User 1000 must appear in both the uid and creator-uid columns; a line too short to have them
    // is dropped.
    const std::vector<std::int32_t> keys = zqFlashShm::parseSegmentListing(titles + GetParam().line, 1000);
    EXPECT_EQ(GetParam().kept ? std::vector<std::int32_t>{4660} : std::vector<std::int32_t>(), keys);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListingOwner, ::testing::Values(
    OwnerCase{"OwnedAndMadeByTheUser", "4660 7 600 64528 1 2 0 1000 100 1000 100 0 0 0\n", true},
    OwnerCase{"AnotherUsers", "4660 7 666 64528 1 2 0 1001 100 1001 100 0 0 0\n", false},
    OwnerCase{"HandedToTheUserByAnother", "4660 7 666 64528 1 2 0 1000 100 1001 100 0 0 0\n", false},
    OwnerCase{"MadeByTheUserOwnedByAnother", "4660 7 666 64528 1 2 0 1001 100 1000 100 0 0 0\n", false},
    OwnerCase{"RootsSegment", "4660 7 666 64528 1 2 0 0 0 0 0 0 0 0\n", false},
    OwnerCase{"LineWithoutOwnerColumns", "4660 7 600 64528 1 2 0\n", false}),
    [](const ::testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });

TEST(FlashShmListing, LearntKeyLinesTakeAnOptionalPrefixAndBlanks)
{
    // An optional 0x or 0X prefix and leading blanks are allowed, and text after the key is
    // ignored. "x12", a bare "0x" and "-5" give nothing, and 0x112345678 comes back as its low 32
    // bits.
    EXPECT_EQ((std::vector<std::int32_t>{0x1F, 0x2A, static_cast<std::int32_t>(0xCBC384F8u), 0xAB, 0x12345678}),
              zqFlashShm::parseLearntKeys("0x1f\n \t2a\n0XCBC384F8\nab cd\nx12\n0x\n-5\n0x112345678\n"));
    // Reading stops at the first empty line, so 2 is never read.
    EXPECT_EQ((std::vector<std::int32_t>{1}), zqFlashShm::parseLearntKeys("1\n\n2\n"));
}

} // namespace
