/*
 * Builds the hub's log appenders and prunes the logs directory. createMultiAppender makes a
 * MultiAppender and, when asked, gives it a FileAppender whose base name is made unique by a
 * process-wide count per name. createAppender then adds the one shared TailAppender, so every
 * appender made that way also feeds the in-memory tail that getLogTail reads back.
 * cleanLogDirectoryPath stands apart and deletes .log files older than kMaxLogAgeSeconds.
 */
#include "logging/zqLoggingManager.h"

#include "env/zqDirectories.h"
#include "logging/FileAppender.h"
#include "logging/Logger.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

static logging::Logger sLogger("zqHub.zqLoggingManager");

namespace {

// How many file appenders each name has had, so later ones get _1, _2, ...
std::map<std::string, int>& nameCounts()
{
    // Built on the first call, so the map is ready even when an appender is made during static
    // initialisation.
    static std::map<std::string, int> counts;
    return counts;
}

std::string uniqueName(const std::string& name)
{
    // operator[] inserts 0 for a new name. For "hub" created three times, the names are "hub",
    // "hub_1" and "hub_2".
    int& count = nameCounts()[name];
    const std::string unique = count == 0 ? name : name + "_" + std::to_string(count);
    // Counted before the file is opened: a name whose file fails still uses up its number.
    ++count;
    return unique;
}

} // namespace

// The circular buffer holds at most kCapacity (50) lines; pushing the 51st drops the oldest. Every
// level from debug up is kept until setLevel says otherwise.
zqLoggingManager::TailAppender::TailAppender() : mLines(kCapacity), mLevel(logging::LEVEL_DEBUG) {}

void zqLoggingManager::TailAppender::setLevel(int level) { mLevel = level; }

void zqLoggingManager::TailAppender::append(int level, const std::string& line)
{
    // Lines below the set level are dropped, not stored.
    if (level >= mLevel)
        mLines.push_back(line);
}

std::string zqLoggingManager::TailAppender::getLines() const
{
    std::string text;
    for (const std::string& line : mLines) {
        text += line;
        text += '\n';
    }
    return text;
}

// Fills buffer with each line and a newline until capacity is reached, and returns the bytes used;
// the text gets no terminating NUL. With capacity 10 and the lines "abcd" and "efghij", "abcd\n"
// uses 5 bytes, then 5 bytes of the second line fill the buffer and the loop stops before its
// newline.
std::size_t zqLoggingManager::TailAppender::copyLines(char* buffer, std::size_t capacity) const
{
    std::size_t used = 0;
    for (const std::string& line : mLines) {
        const std::size_t take = std::min(line.size(), capacity - used);
        std::memcpy(buffer + used, line.data(), take);
        used += take;
        if (used == capacity)
            break;
        // Reached only while used is below capacity, so the newline always fits.
        buffer[used++] = '\n';
    }
    return used;
}

std::shared_ptr<MultiAppender> zqLoggingManager::createMultiAppender(const std::string& name, bool withFile)
{
    auto multi = std::make_shared<MultiAppender>();
    // Without a file, the MultiAppender starts with no children.
    if (!withFile)
        return multi;
    try {
        auto file = std::make_shared<FileAppender>();
        file->mBaseName = uniqueName(name);
        file->openLogFile();
        // If opening fails, the error is logged and the throw lands in the catch below. The caller
        // still gets the MultiAppender, only without a file child.
        if (!file->isGood()) {
            ZQ_ERROR(sLogger, "Can't create log file");
            throw std::runtime_error("Can't create log file");
        }
        multi->mChildren.push_back(file);
    } catch (const std::exception&) {
        ZQ_ERROR(sLogger, "zqLoggingManager::createAppender: can't create FileAppender");
    }
    return multi;
}

std::shared_ptr<logging::Appender> zqLoggingManager::createStreamAppender(const std::string& name, bool withFile)
{
    return createMultiAppender(name, withFile);
}

std::shared_ptr<logging::Appender> zqLoggingManager::createAppender(const std::string& name, bool withFile)
{
    // Any file child comes first, then the shared tail. createStreamAppender skips the tail, so
    // its output never shows up in getLogTail.
    std::shared_ptr<MultiAppender> multi = createMultiAppender(name, withFile);
    try {
        multi->mChildren.push_back(getTailAppender());
    } catch (const std::exception&) {
        ZQ_ERROR(sLogger, "zqLoggingManager::createAppender: can't create TailAppender");
    }
    return multi;
}

std::shared_ptr<zqLoggingManager::TailAppender> zqLoggingManager::getTailAppender()
{
    // Never released: a crash while the process's statics are being destroyed
    // still reads the tail for its report.
    static const auto* tail = new std::shared_ptr<TailAppender>(std::make_shared<TailAppender>());
    // Each caller gets its own shared_ptr to the same TailAppender.
    return *tail;
}

std::string zqLoggingManager::getLogTail()
{
    return getTailAppender()->getLines();
}

void zqLoggingManager::getLogTail(std::string& tail)
{
    tail = getLogTail();
}

void zqLoggingManager::cleanLogDirectoryPath()
{
    namespace fs = boost::filesystem;
    // Taken once before the scan, so every file is judged against the same moment.
    const std::time_t now = std::time(nullptr);
    const fs::path logsDir(zqDirectories::getLogsDir());
    boost::system::error_code error;
    // An empty or missing logs directory, or one whose status cannot be read, leaves nothing to
    // clean.
    if (logsDir.empty() || !fs::is_directory(logsDir, error))
        return;

    std::vector<std::pair<std::time_t, fs::path>> entries;
    try {
        // An error while iterating throws and is caught below, and then nothing is removed, not
        // even files already found to be old.
        for (fs::directory_iterator it(logsDir), end; it != end; ++it) {
            // Any name containing ".log" counts, so "hub.log.1" is cleaned along with "hub.log".
            if (it->path().filename().string().find(".log") == std::string::npos)
                continue;
            // A dangling link or a file deleted meanwhile has no time to go
            // by; it is left alone and the others are still cleaned.
            const std::time_t written = fs::last_write_time(it->path(), error);
            if (error) {
                ZQ_ERROR(sLogger, "zqLoggingManager::cleanLogDirectoryPath: skipping " << it->path() << ": "
                                                                                       << error.message());
                continue;
            }
            entries.emplace_back(written, it->path());
        }
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqLoggingManager::cleanLogDirectoryPath: ignoring exception: " << e.what());
        return;
    }

    // Newest first; entries with equal times are ordered by path.
    std::sort(entries.begin(), entries.end(), std::greater<std::pair<std::time_t, fs::path>>());
    for (const auto& entry : entries) {
        // With kMaxLogAgeSeconds at 864000 (ten days), a file written exactly 864000 seconds ago
        // stays, and one written a second earlier is removed.
        if (now - entry.first <= kMaxLogAgeSeconds)
            continue;
        // One entry that cannot go must not keep the older ones around.
        try {
            // This overload of boost's remove reports failure by throwing.
            fs::remove(entry.second);
        } catch (const std::exception& e) {
            ZQ_ERROR(sLogger, "zqLoggingManager::cleanLogDirectoryPath: ignoring exception: " << e.what());
        }
    }
}
