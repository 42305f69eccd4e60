/*
 * Limits how often faults are logged, using a small ring of remembered fault names.
 */
#include "flash/zqFlashFaultReports.h"

#include <algorithm>

zqFlashFaultReports::zqFlashFaultReports() : mReported(kRemembered), mLastReport(0)
{
}

bool zqFlashFaultReports::shouldReport(const std::string& fault, std::uint64_t now)
{
    if (std::find(mReported.begin(), mReported.end(), fault) != mReported.end())
        return false;
    // With nothing remembered, a fault is told at once; once eight are held, push_back drops the
    // oldest, which may then be told again.
    if (!mReported.empty() && now - mLastReport < kPauseMilliseconds)
        return false;
    mReported.push_back(fault);
    mLastReport = now;
    return true;
}
