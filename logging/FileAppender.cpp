#include "logging/FileAppender.h"

#include "env/zqDirectories.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Shared by every file appender: the first roll that fails stops rolling for
// the rest of the process.
bool gRolling = true;

// Creates the file private to the user when it is new, then opens it for
// appending. Tells whether something was already there.
std::shared_ptr<std::ofstream> openForAppend(const boost::filesystem::path& file, bool& existed)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    existed = fd < 0 && errno != ENOENT;
    return std::make_shared<std::ofstream>(file.string(), std::ios::out | std::ios::app);
}

} // namespace

FileAppender::FileAppender() : mLevel(logging::LEVEL_DEBUG) {}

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
    std::shared_ptr<std::ofstream> stream = openForAppend(file, existed);
    const bool fresh = !existed && stream->good();
    // A roll that cannot start a fresh file keeps the old one open, so no
    // line is lost to a stream that never opened.
    if (mStream && !fresh)
        return false;
    mStream = stream;
    return fresh;
}

void FileAppender::setLevel(int level) { mLevel = level; }

void FileAppender::append(int level, const std::string& line)
{
    if (level < mLevel || !mStream)
        return;
    *mStream << line << '\n';
    mStream->flush();
    if (!gRolling)
        return;
    const std::streamoff position = mStream->tellp();
    if (position > kRollSize) {
        *mStream << "logging::FileAppender::append: rolling log files, size: " << position << '\n';
        mStream->flush();
        gRolling = openLogFile();
    }
}
