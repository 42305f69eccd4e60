#include "flash/zqFlashFaultReports.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::uint64_t kPause = zqFlashFaultReports::kPauseMilliseconds;

TEST(FlashFaultReports, EachFaultIsToldOnceAndANewOneAtMostOnceAPause)
{
    zqFlashFaultReports reports;
    EXPECT_TRUE(reports.shouldReport("a", 5));
    EXPECT_FALSE(reports.shouldReport("b", 5 + kPause - 1)) << "within the pause";
    EXPECT_TRUE(reports.shouldReport("b", 5 + kPause)) << "held back, so not taken as told";
    EXPECT_FALSE(reports.shouldReport("a", 5 + 10 * kPause)) << "told once, however long it stays";
    EXPECT_FALSE(reports.shouldReport("b", 5 + 10 * kPause));
    EXPECT_TRUE(reports.shouldReport("c", 5 + 10 * kPause));
}

// Others choose how many distinct faults there are: the record keeps only
// the last few told, and a forgotten one is told again at the pace of new ones.
TEST(FlashFaultReports, RemembersOnlyTheLastFewFaultsTold_MadeSafe)
{
    zqFlashFaultReports reports;
    std::uint64_t now = 0;
    for (std::size_t fault = 0; fault <= zqFlashFaultReports::kRemembered; ++fault, now += kPause)
        EXPECT_TRUE(reports.shouldReport(std::to_string(fault), now)) << fault;

    for (std::size_t fault = 1; fault <= zqFlashFaultReports::kRemembered; ++fault)
        EXPECT_FALSE(reports.shouldReport(std::to_string(fault), now)) << fault << " is remembered";
    EXPECT_TRUE(reports.shouldReport("0", now)) << "the oldest was forgotten";
}

} // namespace
