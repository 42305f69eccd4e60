/*
 * Draws random strings by picking each character uniformly from an alphabet, using the system's
 * random device as the source. When the device throws, generateToken falls back to a clock-seeded
 * Mersenne Twister; generateHexToken has no fallback. The token lookups read through
 * zqXulProperties::getHubIniWithRetries with three tries.
 */
#include "env/zqTokenGenerator.h"

#include "env/zqXulProperties.h"
#include "hub/zqHubException.h"
#include "logging/Logger.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/random_device.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include <cstring>
#include <ctime>

static logging::Logger sLogger("zqHub.zqTokenGenerator");

const char* const zqTokenGenerator::kTokenAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
const char* const zqTokenGenerator::kHexAlphabet = "0123456789abcdef";

namespace {

template <typename Engine>
std::string draw(Engine& engine, const char* alphabet, std::size_t length)
{
    // Indexes run from 0 to the alphabet's length minus one (62 characters for tokens, 16 for
    // hex), so every character is equally likely.
    boost::random::uniform_int_distribution<std::size_t> index(0, std::strlen(alphabet) - 1);
    std::string token;
    token.reserve(length);
    for (std::size_t i = 0; i < length; ++i)
        token += alphabet[index(engine)];
    return token;
}

std::string drawFromDevice(const char* alphabet, std::size_t length)
{
    boost::random::random_device device;
    return draw(device, alphabet, length);
}

std::uint32_t fallbackSeed()
{
    const std::uint32_t kClockSalt = 0x9e3779b9u;
    const std::uint32_t kSeedSalt = 0x5bd1e995u;
    const std::uint32_t now = static_cast<std::uint32_t>(std::time(nullptr));
    const std::uint32_t used = static_cast<std::uint32_t>(std::clock());
    // Mixes wall-clock seconds with processor time, so that starts within the same second can
    // still get different seeds.
    return now ^ (used + kClockSalt) ^ kSeedSalt;
}

} // namespace

std::string zqTokenGenerator::generateToken(std::uint8_t length)
{
    try {
        return drawFromDevice(kTokenAlphabet, length);
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqTokenGenerator::generateToken: exception: " << e.what());
        ZQ_INFO(sLogger, "zqTokenGenerator::generateToken fallback to mt19937");
    }
    boost::random::mt19937 twister(fallbackSeed());
    return draw(twister, kTokenAlphabet, length);
}

std::string zqTokenGenerator::generateHexToken()
{
    return drawFromDevice(kHexAlphabet, 32);
}

bool zqTokenGenerator::hasTokenInFile(std::string& token)
{
    int port = 0;
    // Only the token is wanted; the port read alongside it is discarded.
    return zqXulProperties::getHubIniWithRetries(port, token, 3);
}

std::string zqTokenGenerator::getTokenFromFile()
{
    std::string token;
    int port = 0;
    if (!zqXulProperties::getHubIniWithRetries(port, token, 3))
        throw zqTokenNotFound("getTokenFromFile");
    return token;
}
