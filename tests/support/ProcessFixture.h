#pragma once

#include <boost/filesystem.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zqtest {

// The fixture program that stands in for zqapp and zqdrive
// (tests/fixtures/fakeapp.cpp, which lists the FAKEAPP_ variables).
boost::filesystem::path fakeAppPath();

// What one run of the fixture wrote into FAKEAPP_RECORD_DIR.
struct FakeAppRecord {
    int pid = 0;
    std::string cwd;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // NAME=VALUE
    std::vector<std::string> descriptors;  // "<fd> <kind>", kind pipe, file, socket, ...
    std::string blockedSignals;            // hexadecimal mask of /proc status
    std::string ignoredSignals;

    bool hasEnvironment(const std::string& entry) const;
    bool ignores(int signal) const;
};

// True when the hexadecimal signal mask of /proc status holds the signal.
bool maskHolds(const std::string& hexMask, int signal);

// The SigIgn mask of a running process's /proc status; empty when none.
std::string ignoredSignalsOf(int pid);

FakeAppRecord readFakeAppRecord(const boost::filesystem::path& file);

// Waits until `dir` holds at least `count` records; fails the test on the
// deadline. Records are returned in no particular order.
std::vector<FakeAppRecord> waitForFakeAppRecords(const boost::filesystem::path& dir, size_t count,
                                                 std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Polls `condition` until it holds or the deadline passes; returns its last value.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

// True while a process with this id exists and is not a zombie.
bool processAlive(int pid);

// The files of the hub's logs directory whose names start with prefix, sorted;
// none when the directory does not exist.
std::vector<boost::filesystem::path> logFilesStartingWith(const std::string& prefix);

} // namespace zqtest
