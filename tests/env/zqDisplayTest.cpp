/*
 * Checks zqDisplay's two outputs with a helper that points file descriptor 2 at a file: error
 * writes its text to standard error exactly as given and also logs it at error level, while
 * message writes to standard error only.
 */
#include "env/zqDisplay.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Sends standard error into a file while it lives.
class CapturedStderr {
public:
    explicit CapturedStderr(const boost::filesystem::path& file) : mFile(file)
    {
        // Flushed first so output buffered before the switch still goes to the old standard error.
        std::fflush(stderr);
        // The saved descriptor lets restore put the original standard error back.
        mSaved = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }

    std::string text()
    {
        // Restoring flushes the stdio buffer into the file before it is read; restore does nothing
        // on later calls.
        restore();
        return zqtest::readFile(mFile);
    }

private:
    void restore()
    {
        // Makes restore callable twice, from text and then from the destructor.
        if (mSaved < 0)
            return;
        std::fflush(stderr);
        ::dup2(mSaved, 2);
        ::close(mSaved);
        mSaved = -1;
    }

    boost::filesystem::path mFile;
    // -1 means standard error has been restored.
    int mSaved = -1;
};

TEST(zqDisplay, ErrorLogsTheTextAndWritesItToStandardErrorAsItIs)
{
    zqtest::TempDir dir;
    zqtest::LogCapture capture;
    CapturedStderr err(dir.path() / "stderr");
    zqDisplay::error("Update state invalid");
    zqDisplay::error("second");
    // No newline is added, so the two texts run together.
    EXPECT_EQ(err.text(), "Update state invalidsecond");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, 4);
    EXPECT_NE(lines[0].second.find(" ERROR zqHub.zqDispal zqDisplay::error: Update state invalid"), std::string::npos)
        << lines[0].second;
}

TEST(zqDisplay, MessageOnlyWritesToStandardError)
{
    zqtest::TempDir dir;
    zqtest::LogCapture capture;
    CapturedStderr err(dir.path() / "stderr");
    zqDisplay::message("just this\n");
    EXPECT_EQ(err.text(), "just this\n");
    EXPECT_TRUE(capture.lines().empty());
}

} // namespace
