// The user folders that the platform layer finds from the environment.

#include "env/zqPlatform.h"
#include "support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace zqtest;

TEST(zqPlatform, TheTemporaryFolderFollowsTmpdirOnlyWhenItIsAbsolute_MadeSafe)
{
    const struct {
        const char* name;
        const char* tmpdir;  // nullptr: unset; "" and relative values count as unset
        bool own;            // TMPDIR is an absolute directory of the test's own
    } cases[] = {
        {"absolute", nullptr, true},
        {"unset", nullptr, false},
        {"empty", "", false},
        {"relative", "relx", false},
        {"dot relative", "./relx", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        const fs::path own = work.path() / "tmp";
        std::unique_ptr<ScopedEnv> tmpdir;
        if (c.own)
            tmpdir.reset(new ScopedEnv("TMPDIR", own.string()));
        else if (c.tmpdir)
            tmpdir.reset(new ScopedEnv("TMPDIR", c.tmpdir));
        else
            tmpdir.reset(new ScopedEnv("TMPDIR"));
        // A relative value taken as it stands would be made below the working directory.
        const fs::path previous = fs::current_path();
        fs::current_path(work.path());

        std::string folder;
        EXPECT_TRUE(zqPlatform::findUserFolder(zqPlatform::TemporaryItems, folder));
        const std::vector<std::string> madeInWork = namesIn(work.path());
        fs::current_path(previous);

        EXPECT_EQ(folder, c.own ? own.string() : std::string("/tmp"));
        EXPECT_EQ(madeInWork, c.own ? std::vector<std::string>{"tmp"} : std::vector<std::string>());
    }
}
