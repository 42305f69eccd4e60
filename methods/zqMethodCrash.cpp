#include "methods/zqMethodCrash.h"

#include "hub/zqHubException.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

static logging::Logger sLogger("zqHub.zqMethodCrash");

namespace {

[[noreturn]] void throwUncaught()
{
    throw 5;
}

// An exception that leaves a noexcept function always ends in
// std::terminate; thrown plainly, the router's last-resort catch clause
// would answer it instead of letting the process die.
void crashByUncaughtException() noexcept
{
    throwUncaught();
}

// Dereferencing null and dividing by zero are undefined behaviour, which an
// optimiser or a sanitizer may turn into anything; the signal the hardware
// fault would give is raised instead, so the crash handler sees the same.
void crashByInvalidAccess()
{
    std::raise(SIGSEGV);
}

void crashByDivisionByZero()
{
    const int dividend = 3;
    for (int n = 5; n >= -5; --n) {
        if (n == 0) {
            std::raise(SIGFPE);
            return;
        }
        std::fprintf(stderr, "Compute %d / %d successed. Result: %d\n", dividend, n, dividend / n);
        std::fprintf(stderr, "Compute %d %% %d successed. Result: %d\n", dividend, n, dividend % n);
    }
}

[[noreturn]] void hangForever()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace

std::shared_ptr<zqMethodCrash> zqMethodCrash::create()
{
    return std::shared_ptr<zqMethodCrash>(new zqMethodCrash());
}

zqMethodTable zqMethodCrash::getMethods()
{
    zqMethodTable table;
    table[kMethodCrash] = bindMethodHandler(shared_from_this(), &zqMethodCrash::crash);
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodCrash::crash(std::shared_ptr<zqHub>, std::shared_ptr<zqMethodMessage> message)
{
    const zqJson::Object params = message->tryGetParams();
    int crashType = 1;
    const auto found = params.find(kCrashType);
    if (found != params.end()) {
        requireInt(found->second, "\"crashType\" property not an int");
        // A number beyond int is no crash type; cut to 32 bits it could
        // become one, so it reads as the unknown type 0.
        crashType = isInt32(found->second) ? found->second.getInt() : 0;
    }
    doCrash(crashType);
    message->setOutError(kCrashUnsuccessfulCode, kCrashUnsuccessfulText);
    return message;
}

void zqMethodCrash::doCrash(int crashType)
{
    switch (crashType) {
    case 1:
        crashByUncaughtException();
        return;
    case 2:
        crashByInvalidAccess();
        return;
    case 3:
        crashByDivisionByZero();
        return;
    case 4:
        std::abort();
    case 5:
        hangForever();
    default:
        return;
    }
}
