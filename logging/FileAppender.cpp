#include "logging/FileAppender.h"

#include "env/zqDirectories.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shared by every file appender: the first roll that fails stops rolling for
// the rest of the process.
bool gRolling = true;

// Creates the file private to the user when it is new, then opens it for
// appending. Tells whether something was already there.
int openForAppend(const boost::filesystem::path& file, bool& existed)
{
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    existed = fd < 0 && errno != ENOENT;
    if (fd < 0 && existed)
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    return fd;
}

std::uint64_t sizeOf(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

} // namespace

FileAppender::FileAppender() : mLevel(logging::LEVEL_DEBUG), mFd(-1), mSize(0) {}

FileAppender::~FileAppender()
{
    if (mFd >= 0)
        ::close(mFd);
}

std::string FileAppender::fileName(const std::string& baseName, const boost::posix_time::ptime& time)
{
    const boost::gregorian::date day = time.date();
    const boost::posix_time::time_duration clock = time.time_of_day();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%4d.%02d.%02dT%02d_%02d_%02d_%03d",
                  static_cast<int>(day.year()), static_cast<int>(day.month()), static_cast<int>(day.day()),
                  static_cast<int>(clock.hours()), static_cast<int>(clock.minutes()),
                  static_cast<int>(clock.seconds()),
                  static_cast<int>(clock.fractional_seconds() * 1000 / clock.ticks_per_second()));
    return baseName + "_" + stamp + ".log";
}

bool FileAppender::openLogFile()
{
    const boost::filesystem::path file = boost::filesystem::path(zqDirectories::getLogsDir())
        / fileName(mBaseName, boost::posix_time::microsec_clock::universal_time());
    bool existed = false;
    const int fd = openForAppend(file, existed);
    const bool fresh = !existed && fd >= 0;
    // A roll that cannot start a fresh file keeps the old one open, so no
    // line is lost to a file that never opened.
    if (mFd >= 0 && !fresh) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    if (fd < 0)
        return false;
    if (mFd >= 0)
        ::close(mFd);
    mFd = fd;
    mSize = sizeOf(fd);
    return fresh;
}

void FileAppender::syncSize()
{
    if (mFd >= 0)
        mSize = sizeOf(mFd);
}

void FileAppender::setLevel(int level) { mLevel = level; }

void FileAppender::append(int level, const std::string& line)
{
    if (level < mLevel || mFd < 0)
        return;
    write(line);
    if (!gRolling || mSize <= static_cast<std::uint64_t>(kRollSize))
        return;
    write("logging::FileAppender::append: rolling log files, size: " + std::to_string(mSize));
    gRolling = openLogFile();
}

// The line and its line feed in one write(2), before the caller goes on: a
// crash loses no line that was written. One contiguous buffer rather than a
// gathered write: the copy costs less than the kernel's work per iovec.
void FileAppender::write(const std::string& line)
{
    mBuffer.assign(line);
    mBuffer.push_back('\n');
    const char* next = mBuffer.data();
    std::size_t left = mBuffer.size();
    while (left > 0) {
        const ssize_t written = ::write(mFd, next, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        mSize += static_cast<std::uint64_t>(written);
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}
