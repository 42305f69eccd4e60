#pragma once

#include <boost/filesystem.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zqtest {

// What the crash tests read back from a minidump file. Parsing fails the test
// (through gtest assertions) when the file is not laid out as the format says.
struct CrashMinidump {
    struct Location {
        std::uint32_t size = 0;
        std::uint32_t rva = 0;
    };
    struct Module {
        std::uint64_t base = 0;
        std::uint32_t size = 0;
        std::string name;
        // The CodeView record: its signature and the bytes after it; both
        // empty when the module has none.
        std::uint32_t codeViewSignature = 0;
        std::string codeViewBytes;
    };

    std::uint32_t signature = 0;
    std::uint32_t version = 0;
    std::map<std::uint32_t, Location> streams;

    std::uint16_t architecture = 0;
    std::uint32_t platform = 0;

    std::uint32_t exceptionThreadId = 0;
    std::uint32_t exceptionCode = 0;
    std::uint64_t exceptionAddress = 0;

    std::uint32_t threadCount = 0;
    std::uint32_t threadId = 0;
    std::uint64_t stackStart = 0;
    Location stack;
    std::uint32_t contextFlags = 0;
    std::uint64_t instructionPointer = 0;
    std::uint64_t stackPointer = 0;

    std::vector<Module> modules;

    static CrashMinidump read(const boost::filesystem::path& file);

    bool stackHolds(std::uint64_t address) const { return address >= stackStart && address < stackStart + stack.size; }
    // The module whose image holds address, nullptr when none does.
    const Module* moduleAt(std::uint64_t address) const;
    const Module* moduleNamed(const std::string& path) const;
};

} // namespace zqtest
