#pragma once

#include <cstdint>
#include <string>

// The random texts of the system: access tokens and instance names over
// letters and digits, and 32-digit hexadecimal install ids.
class zqTokenGenerator {
public:
    static const char* const kTokenAlphabet;
    static const char* const kHexAlphabet;

    // Never fails: when the system's random device does, a clock-seeded
    // generator takes its place.
    static std::string generateToken(std::uint8_t length);

    // A failure of the random device reaches the caller.
    static std::string generateHexToken();

    static bool hasTokenInFile(std::string& token);
    static std::string getTokenFromFile();
};
