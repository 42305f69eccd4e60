#pragma once

#include "flash/zqFlashShmPlatform.h"

#include <cstdint>

namespace zqtest {

// The machine's own calls under a clock the test moves, so that minutes of
// polling pass without waiting for them.
class ClockedShmPlatform : public zqFlashShmPlatform {
public:
    std::uint64_t monotonicMilliseconds() override { return mNow; }

    std::uint64_t mNow = 1000;
};

} // namespace zqtest
