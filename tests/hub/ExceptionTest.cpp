/*
 * Checks the hub's exception classes against a table of expected codes. Each class is thrown
 * through one shared helper and caught as zqHubException, which must carry the class's code and
 * the given reason, with what() returning the same text. A second test catches one class as
 * std::exception, a third checks that -32600 is the only code used by two classes, and a fourth
 * pins the code and text constants that have no class of their own.
 */
#include "hub/zqHubException.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// One row per class: the name used in failure messages, the code the class must carry, and a
// function that throws that class with a given reason.
struct ExceptionCase {
    const char* name;
    int code;
    std::function<void(const std::string&)> raise;
};

// raiser<E> yields a lambda that throws E built from the reason, so every row raises its class
// through the same call signature.
template <typename E>
std::function<void(const std::string&)> raiser()
{
    return [](const std::string& reason) { throw E(reason); };
}

const std::vector<ExceptionCase>& exceptionCases()
{
    // Function-local static: built on first use and shared by every test in this file.
    static const std::vector<ExceptionCase> cases = {
        {"zqHubPropertyException", -32600, raiser<zqHubPropertyException>()},
        {"zqHubInvalidRequestException", -32600, raiser<zqHubInvalidRequestException>()},
        {"zqMethodNotFoundException", -32601, raiser<zqMethodNotFoundException>()},
        {"zqHubInternalErrorException", -32603, raiser<zqHubInternalErrorException>()},
        {"zqTargetNotFoundException", -32801, raiser<zqTargetNotFoundException>()},
        {"zqRunAppExecutableNotFound", -32900, raiser<zqRunAppExecutableNotFound>()},
        {"zqRunAppGetRunningZQAppsArgumentsEmpty", -32902, raiser<zqRunAppGetRunningZQAppsArgumentsEmpty>()},
        {"zqClientsRegisterInstanceException", 10010, raiser<zqClientsRegisterInstanceException>()},
        {"zqClientsRegisterConnectionException", 10020, raiser<zqClientsRegisterConnectionException>()},
        {"zqClientsRegisterNameException", 10030, raiser<zqClientsRegisterNameException>()},
        {"zqClientsInvalidToken", 10031, raiser<zqClientsInvalidToken>()},
        {"zqClientsClientNotRegistered", 10032, raiser<zqClientsClientNotRegistered>()},
        {"zqClientsClientRegisteredWithoutPID", 10033, raiser<zqClientsClientRegisteredWithoutPID>()},
        {"zqClientsClientCouldNotBeRestarted", 10034, raiser<zqClientsClientCouldNotBeRestarted>()},
        {"zqObserveInstanceNameNotFoundException", 10040, raiser<zqObserveInstanceNameNotFoundException>()},
        {"zqCantUnregisterNotRegistered", 10080, raiser<zqCantUnregisterNotRegistered>()},
        {"zqClientsUnregisterInstanceException", 10110, raiser<zqClientsUnregisterInstanceException>()},
        {"zqClientsUnregisterException", 10120, raiser<zqClientsUnregisterException>()},
        {"zqStorageNoKeyException", 10130, raiser<zqStorageNoKeyException>()},
        {"zqOsZQProtocolUnregisterUrlException", 10140, raiser<zqOsZQProtocolUnregisterUrlException>()},
        {"zqClientsCurrentInstanceClientNameException", 10310, raiser<zqClientsCurrentInstanceClientNameException>()},
        {"zqClientsCurrentInstanceInstanceException", 10320, raiser<zqClientsCurrentInstanceInstanceException>()},
        {"zqMulticastWithIDException", 10910, raiser<zqMulticastWithIDException>()},
        {"zqTokenNotFound", 10911, raiser<zqTokenNotFound>()},
        {"zqHubShuttingDown", 10912, raiser<zqHubShuttingDown>()},
    };
    return cases;
}

TEST(Exception, EveryClassCarriesItsFixedCodeAndTheReasonAsWhat)
{
    // Pins the table at 25 rows, so a row dropped or added shows up here rather than silently
    // shrinking what the other tests cover.
    ASSERT_EQ(exceptionCases().size(), 25u);
    for (const ExceptionCase& c : exceptionCases()) {
        // The reason contains quotes so the checks below prove it is kept verbatim, with no
        // escaping.
        const std::string reason = std::string("reason of ") + c.name + " \"quoted\"";
        try {
            c.raise(reason);
            // Reached only if raise returned normally; an exception not derived from
            // zqHubException would leave the try block and fail the test as uncaught.
            ADD_FAILURE() << c.name << " did not raise";
        } catch (const zqHubException& e) {
            EXPECT_EQ(e.code, c.code) << c.name;
            EXPECT_EQ(e.reason, reason) << c.name;
            EXPECT_EQ(std::string(e.what()), reason) << c.name;
        }
    }
}

TEST(Exception, CaughtAsStandardExceptionGivesTheReason)
{
    try {
        throw zqClientsClientNotRegistered("client not registered");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "client not registered");
    }
}

TEST(Exception, PropertyAndInvalidRequestShareTheInvalidRequestCode)
{
    // A multiset keeps duplicates, so count() gives how many classes share each code.
    std::multiset<int> codes;
    for (const ExceptionCase& c : exceptionCases())
        codes.insert(c.code);
    // zqHubPropertyException and zqHubInvalidRequestException both use -32600; every other code
    // must occur exactly once.
    EXPECT_EQ(codes.count(-32600), 2u);
    for (int code : codes) {
        if (code != -32600) {
            EXPECT_EQ(codes.count(code), 1u) << code;
        }
    }
}

TEST(Exception, CodesWithoutAClassAreTheProtocolsCodes)
{
    // kInternalErrorCode equals the code of zqHubInternalErrorException in the table above. The
    // crash text is checked with its spelling exactly as defined.
    EXPECT_EQ(kParseErrorCode, -32700);
    EXPECT_EQ(kInternalErrorCode, -32603);
    EXPECT_EQ(kConnectionLostCode, -32802);
    EXPECT_EQ(kAccessDeniedCode, 10410);
    EXPECT_EQ(kCrashUnsuccessfulCode, 10510);
    EXPECT_EQ(kConnectionLostText, "connection to client lost");
    EXPECT_EQ(kAccessDeniedText, "access denied");
    EXPECT_EQ(kCrashUnsuccessfulText, "zqhub crash unsuccessfull");
}

} // namespace
