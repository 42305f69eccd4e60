#pragma once

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

// Which faults of the machine's shared objects have been told to the log.
// Any user of the machine may make, remove and make again the files and
// segments the bridge looks at, every time as a new fault, and the polling
// thread looks every 10 ms: told on every change, such faults would push the
// hub's own lines out of its rolling log. So a fault is told once for as long
// as it is remembered, a fault not told before waits a minute after the last
// one told, and only the last few told are remembered, so the record cannot
// grow with what others make.
class zqFlashFaultReports {
public:
    static constexpr std::size_t kRemembered = 8;
    static constexpr std::uint64_t kPauseMilliseconds = 60 * 1000;

    zqFlashFaultReports();

    // Whether the fault, named by what tells it apart from any other, is to
    // be logged at `now` (monotonic milliseconds); it is then remembered. A
    // fault held back by the pause is not remembered: one that is still
    // there after the pause is told then.
    bool shouldReport(const std::string& fault, std::uint64_t now);

private:
    boost::circular_buffer<std::string> mReported;
    std::uint64_t mLastReport;
};
