// Which writes wait for the disk. The files that keep data across runs are
// forced to it before the call returns; hub.ini is not: it lives for one run,
// the next start writes it anew, and the whole suite waits for it at every
// start, where a forced write on a busy disk cost more than all the rest.

#include "env/zqDirectories.h"
#include "env/zqXulProperties.h"
#include "support/EnvInstallation.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

std::mutex gSyncedMutex;
std::vector<std::string> gSynced;

std::vector<std::string> takeSynced()
{
    std::lock_guard<std::mutex> lock(gSyncedMutex);
    std::vector<std::string> synced;
    synced.swap(gSynced);
    return synced;
}

} // namespace

// Every fsync of this test program comes here: the file it was asked for is
// noted by path, then the system call is made as the C library makes it.
extern "C" int fsync(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    {
        std::lock_guard<std::mutex> lock(gSyncedMutex);
        gSynced.push_back(length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string());
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

struct WriteCase {
    const char* name;
    std::function<bool()> write;
    const char* file;  // the name the bytes are written under before the rename
    bool forced;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class FileDurability : public ::testing::TestWithParam<WriteCase> {
protected:
    void SetUp() override
    {
        mInstallation.init();
        mUser = zqDirectories::getUserDataDir();
        ASSERT_TRUE(fs::is_directory(mUser));
        takeSynced();
    }

    zqtest::EnvInstallation mInstallation;
    fs::path mUser;
};

} // namespace

TEST_P(FileDurability, StoredFilesAreForcedToTheDiskAndHubIniIsNot)
{
    const WriteCase& c = GetParam();
    ASSERT_TRUE(c.write());
    const std::vector<std::string> synced = takeSynced();
    if (!c.forced) {
        EXPECT_THAT(synced, IsEmpty());
        return;
    }
    // The bytes first, then the directory that holds the new name.
    ASSERT_EQ(synced.size(), 2u);
    EXPECT_THAT(synced[0], StartsWith((mUser / c.file).string()));
    EXPECT_EQ(synced[1], mUser.string());
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileDurability,
    ::testing::Values(
        WriteCase{"HubIni", [] { return zqXulProperties::saveOrReplaceHubIni(4242, "token12"); }, "hub.ini", false},
        WriteCase{"InstallId",
                  [] { return zqXulProperties::generateInstallId("0123456789abcdef0123456789abcdef"); },
                  "installid.ini", true},
        WriteCase{"Storage", [] { return zqXulProperties::saveHubStorage({{"keep", "1"}}); }, "hubStorageTmp.ini",
                  true}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });
