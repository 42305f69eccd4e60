// The main of every test program: gtest and gmock with the early-exit guard.

#include "support/EarlyExitGuard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    zqtest::EarlyExitGuard::install();
    return RUN_ALL_TESTS();
}
