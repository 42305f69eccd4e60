/*
 * Reads what the fixture program leaves behind and probes live processes through /proc.
 * readFakeAppRecord parses "prefix=value" lines into a FakeAppRecord. waitForFakeAppRecords polls
 * a directory through waitUntil until enough ".rec" files exist, then parses them all. maskHolds
 * reads the hexadecimal signal masks that /proc status shows, for both recorded and live
 * processes. Every poll sleeps 5 ms between checks.
 */
#include "support/ProcessFixture.h"

#include "env/zqDirectories.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace zqtest {

boost::filesystem::path fakeAppPath() { return testBinaryDir() / "fakeapp"; }

bool FakeAppRecord::hasEnvironment(const std::string& entry) const
{
    for (const std::string& e : environment) {
        if (e == entry)
            return true;
    }
    return false;
}

bool FakeAppRecord::ignores(int signal) const { return maskHolds(ignoredSignals, signal); }

// Signal n is bit n-1: for example, the mask "0000000000000002" holds signal 2 only. Signals
// outside 1..64 and an empty mask give false.
bool maskHolds(const std::string& hexMask, int signal)
{
    if (hexMask.empty() || signal < 1 || signal > 64)
        return false;
    return (std::stoull(hexMask, nullptr, 16) >> (signal - 1)) & 1u;
}

std::string ignoredSignalsOf(int pid)
{
    // Returns the text after "SigIgn:" with leading blanks removed, the same form that
    // readFakeAppRecord stores.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 7, "SigIgn:") == 0)
            return line.substr(line.find_first_not_of(" \t", 7));
    }
    return std::string();
}

FakeAppRecord readFakeAppRecord(const boost::filesystem::path& file)
{
    FakeAppRecord record;
    std::istringstream in(readFile(file));
    std::string line;
    // Lines that match no prefix are skipped. A repeated pid, cwd or mask overwrites the earlier
    // value, while args, envs and fds accumulate in file order.
    auto take = [&line](const char* prefix, std::string& into) {
        size_t length = std::char_traits<char>::length(prefix);
        if (line.compare(0, length, prefix) != 0)
            return false;
        into = line.substr(length);
        return true;
    };
    std::string value;
    while (std::getline(in, line)) {
        if (take("pid=", value))
            record.pid = std::stoi(value);
        else if (take("cwd=", value))
            record.cwd = value;
        else if (take("arg=", value))
            record.arguments.push_back(value);
        else if (take("env=", value))
            record.environment.push_back(value);
        else if (take("fd=", value))
            record.descriptors.push_back(value);
        else if (take("sig=SigBlk:", value))
            record.blockedSignals = value.substr(value.find_first_not_of(" \t"));
        else if (take("sig=SigIgn:", value))
            record.ignoredSignals = value.substr(value.find_first_not_of(" \t"));
    }
    return record;
}

static std::vector<boost::filesystem::path> recordFiles(const boost::filesystem::path& dir)
{
    std::vector<boost::filesystem::path> files;
    for (const auto& entry : boost::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".rec")
            files.push_back(entry.path());
    }
    return files;
}

std::vector<FakeAppRecord> waitForFakeAppRecords(const boost::filesystem::path& dir, size_t count,
                                                 std::chrono::milliseconds deadline)
{
    bool found = waitUntil([&] { return recordFiles(dir).size() >= count; }, deadline);
    // EXPECT_TRUE does not stop the test, so whatever records exist are still parsed and returned,
    // possibly fewer than count.
    EXPECT_TRUE(found) << "expected " << count << " fixture records in " << dir;
    std::vector<FakeAppRecord> records;
    for (const auto& file : recordFiles(dir))
        records.push_back(readFakeAppRecord(file));
    return records;
}

// Checks once more at the deadline, so a condition that turns true during the last sleep still
// counts. A zero deadline still checks twice.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A missing status file means the process is gone; the letters Z and X mark a zombie or a dead
// process on the State line.
bool processAlive(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return false;
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "State:") == 0)
            return line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
    }
    return false;
}

std::vector<boost::filesystem::path> logFilesStartingWith(const std::string& prefix)
{
    std::vector<boost::filesystem::path> files;
    const boost::filesystem::path dir = zqDirectories::getLogsDir();
    if (!boost::filesystem::is_directory(dir))
        return files;
    for (const boost::filesystem::path& file : filesIn(dir)) {
        // Only the file name is compared with the prefix, not the directory part of the path.
        if (file.filename().string().compare(0, prefix.size(), prefix) == 0)
            files.push_back(file);
    }
    return files;
}

} // namespace zqtest
