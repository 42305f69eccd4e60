/*
 * Tests zqTokenGenerator: tokens drawn from 62 letters and digits, 32-digit lowercase hex tokens,
 * what happens when the random device yields nothing, and reading the token back from the hub.ini
 * that zqXulProperties writes.
 */
#include "env/zqDirectories.h"
#include "env/zqTokenGenerator.h"
#include "env/zqXulProperties.h"
#include "hub/zqHubException.h"
#include "logging/Logger.h"
#include "support/EnvInstallation.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sys/mount.h>

namespace {

// 26 lower-case letters, 26 upper-case letters and 10 digits: every character a token may hold.
const std::string kTokenAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

TEST(TokenGenerator, TokensUseEveryLetterAndDigitAndNothingElse)
{
    std::set<char> seen;
    // 400 tokens of 8 give 3200 characters, enough for every one of the 62 to appear when they are
    // drawn evenly.
    for (int i = 0; i < 400; ++i) {
        const std::string token = zqTokenGenerator::generateToken(8);
        ASSERT_EQ(token.size(), 8u);
        for (char c : token) {
            ASSERT_NE(kTokenAlphabet.find(c), std::string::npos) << token;
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), 62u);
    // Length 0 gives an empty string, and long lengths such as 255 are honoured.
    EXPECT_EQ(zqTokenGenerator::generateToken(0), "");
    EXPECT_EQ(zqTokenGenerator::generateToken(255).size(), 255u);
    EXPECT_NE(zqTokenGenerator::generateToken(16), zqTokenGenerator::generateToken(16));
}

TEST(TokenGenerator, HexTokensAreThirtyTwoLowerCaseHexDigits)
{
    std::set<char> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = zqTokenGenerator::generateHexToken();
        ASSERT_EQ(id.size(), 32u);
        for (char c : id) {
            ASSERT_NE(std::string("0123456789abcdef").find(c), std::string::npos) << id;
            seen.insert(c);
        }
    }
    // 1600 hex digits are enough for each of the 16 to appear.
    EXPECT_EQ(seen.size(), 16u);
}

TEST(TokenGenerator, WithoutTheRandomDeviceTokensComeFromTheFallbackAndHexTokensFail)
{
    // /dev/null in place of the random device: it opens, but yields nothing.
    const int verdict = zqtest::runInPrivateMountNamespace([] {
        // The bind mount lives only in the private namespace; if it is refused the test is
        // skipped, and each other return value names the check that failed.
        if (::mount("/dev/null", "/dev/urandom", nullptr, MS_BIND, nullptr) != 0)
            return zqtest::kCannotIsolate;
        zqtest::LogCapture capture;
        const std::string token = zqTokenGenerator::generateToken(16);
        if (token.size() != 16)
            return 1;
        for (char c : token) {
            if (kTokenAlphabet.find(c) == std::string::npos)
                return 2;
        }
        const auto lines = capture.lines();
        // Exactly two lines: the error for the device's exception, then the info line for the
        // fallback generator.
        if (lines.size() != 2)
            return 3;
        if (lines[0].first != logging::LEVEL_ERROR
            || zqtest::messageOf(lines[0].second).rfind("zqTokenGenerator::generateToken: exception: ", 0) != 0)
            return 4;
        if (lines[1].first != logging::LEVEL_INFO
            || zqtest::messageOf(lines[1].second) != "zqTokenGenerator::generateToken fallback to mt19937")
            return 5;
        try {
            // Hex tokens have no fallback: without the device they throw.
            zqTokenGenerator::generateHexToken();
            return 6;
        } catch (const std::exception&) {
        }
        return 0;
    });
    if (verdict == zqtest::kCannotIsolate)
        GTEST_SKIP() << "no private mount namespace for this user";
    EXPECT_EQ(verdict, 0);
}

TEST(TokenGenerator, TokenFromFileIsTheHubIniToken)
{
    zqtest::EnvInstallation installation;
    installation.init();
    // saveOrReplaceHubIni takes the port first, then the token.
    ASSERT_TRUE(zqXulProperties::saveOrReplaceHubIni(4242, "abcdEFGH"));
    EXPECT_EQ(zqTokenGenerator::getTokenFromFile(), "abcdEFGH");
    std::string token;
    EXPECT_TRUE(zqTokenGenerator::hasTokenInFile(token));
    EXPECT_EQ(token, "abcdEFGH");
}

TEST(TokenGenerator, NoHubIniRaisesTokenNotFoundAfterThreeReads)
{
    zqtest::EnvInstallation installation;
    installation.init();
    zqtest::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    try {
        // With no hub.ini the file is read three times before zqTokenNotFound is thrown.
        zqTokenGenerator::getTokenFromFile();
        FAIL() << "no exception";
    } catch (const zqTokenNotFound& e) {
        EXPECT_EQ(e.code, 10911);
        EXPECT_EQ(e.reason, "getTokenFromFile");
    }
    // At least 300 ms because the reads are retried about 100 ms apart.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(capture.count("zqXulProperties::getHubIni: \"" + zqDirectories::getHubIniFile() + "\" - file not found"), 3);

    std::string token = "keep";
    // hasTokenInFile reports false and leaves its argument as it was.
    EXPECT_FALSE(zqTokenGenerator::hasTokenInFile(token));
    EXPECT_EQ(token, "keep");
}

} // namespace
