/*
 * Parses a minidump's bytes into CrashMinidump. read takes the header, records where each
 * directory entry's stream lies by its type, then fills fields from four stream types, each only
 * when present. Every read goes through Bytes, which throws std::out_of_range past the file's end.
 * Layout mismatches, such as a stream beyond the file, are only non-fatal gtest failures, so
 * parsing goes on. moduleAt and moduleNamed then search the parsed module list.
 */
#include "CrashMinidump.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace zqtest {

namespace {

// Holds the whole file and copies fixed-width values out at byte offsets, in the host's byte
// order.
class Bytes {
public:
    explicit Bytes(std::string data) : mData(std::move(data)) {}

    template <class T>
    T at(std::size_t offset) const
    {
        // Summed in size_t, so a 32-bit offset near its maximum cannot wrap here; 4 bytes at
        // offset 98 of a 100-byte file throw, as 102 > 100.
        if (offset + sizeof(T) > mData.size())
            throw std::out_of_range("minidump read beyond its end at " + std::to_string(offset));
        T value;
        // memcpy rather than a pointer cast, since offsets in the file need not be aligned for T.
        std::memcpy(&value, mData.data() + offset, sizeof value);
        return value;
    }
    std::size_t size() const { return mData.size(); }
    std::string range(std::size_t offset, std::size_t size) const
    {
        // Checked as the remaining length rather than offset + size, so a huge size cannot wrap
        // past the test: offset 90 and size 20 of 100 bytes leave 10 < 20 and throw.
        if (offset > mData.size() || mData.size() - offset < size)
            throw std::out_of_range("minidump read beyond its end at " + std::to_string(offset));
        return mData.substr(offset, size);
    }

    // The format's string: a byte length, UTF-16, here narrowed to ASCII.
    std::string string(std::size_t rva) const
    {
        // length counts bytes, so the loop steps by two: length 6 reads code units at rva+4, +6
        // and +8, each keeping only its low byte.
        const std::uint32_t length = at<std::uint32_t>(rva);
        std::string text;
        for (std::uint32_t i = 0; i < length; i += 2)
            text += static_cast<char>(at<std::uint16_t>(rva + 4 + i));
        return text;
    }

private:
    std::string mData;
};

} // namespace

CrashMinidump CrashMinidump::read(const boost::filesystem::path& file)
{
    const Bytes bytes(readFile(file));
    CrashMinidump dump;
    dump.signature = bytes.at<std::uint32_t>(0);
    dump.version = bytes.at<std::uint32_t>(4);
    const std::uint32_t count = bytes.at<std::uint32_t>(8);
    const std::uint32_t directory = bytes.at<std::uint32_t>(12);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries are 12 bytes: with the directory at 32, entry 2 starts at 56, its type at 56,
        // size at 60 and rva at 64.
        const std::size_t entry = directory + 12 * i;
        // The brace order follows Location's fields, size first, then rva.
        Location location{bytes.at<std::uint32_t>(entry + 4), bytes.at<std::uint32_t>(entry + 8)};
        // Non-fatal: a stream running past the file is reported and still recorded.
        EXPECT_LE(location.rva + location.size, bytes.size()) << "stream " << bytes.at<std::uint32_t>(entry);
        // A repeated stream type overwrites the earlier location, so the last entry wins.
        dump.streams[bytes.at<std::uint32_t>(entry)] = location;
    }

    // A missing stream leaves its fields at zero, which the tests' checks then catch.
    if (dump.streams.count(7)) {
        const std::uint32_t at = dump.streams[7].rva;
        dump.architecture = bytes.at<std::uint16_t>(at);
        dump.platform = bytes.at<std::uint32_t>(at + 20);
    }
    if (dump.streams.count(6)) {
        const std::uint32_t at = dump.streams[6].rva;
        dump.exceptionThreadId = bytes.at<std::uint32_t>(at);
        dump.exceptionCode = bytes.at<std::uint32_t>(at + 8);
        dump.exceptionAddress = bytes.at<std::uint64_t>(at + 24);
    }
    // Only the first thread record after the count is read, so threadId, stack and the context
    // belong to that thread whatever threadCount says.
    if (dump.streams.count(3)) {
        const std::uint32_t at = dump.streams[3].rva;
        dump.threadCount = bytes.at<std::uint32_t>(at);
        const std::uint32_t thread = at + 4;
        dump.threadId = bytes.at<std::uint32_t>(thread);
        dump.stackStart = bytes.at<std::uint64_t>(thread + 24);
        dump.stack = Location{bytes.at<std::uint32_t>(thread + 32), bytes.at<std::uint32_t>(thread + 36)};
        EXPECT_LE(dump.stack.rva + dump.stack.size, bytes.size()) << "stack memory";
        const std::uint32_t context = bytes.at<std::uint32_t>(thread + 44);
        EXPECT_EQ(bytes.at<std::uint32_t>(thread + 40), 1232u) << "context size";
        dump.contextFlags = bytes.at<std::uint32_t>(context + 48);
        dump.stackPointer = bytes.at<std::uint64_t>(context + 152);
        dump.instructionPointer = bytes.at<std::uint64_t>(context + 248);
    }
    if (dump.streams.count(4)) {
        const std::uint32_t at = dump.streams[4].rva;
        const std::uint32_t modules = bytes.at<std::uint32_t>(at);
        for (std::uint32_t i = 0; i < modules; ++i) {
            // Module records follow a 4-byte count at 108 bytes each: module 2 of a list at 200
            // starts at 200 + 4 + 216 = 420.
            const std::size_t entry = at + 4 + 108 * i;
            Module module;
            module.base = bytes.at<std::uint64_t>(entry);
            module.size = bytes.at<std::uint32_t>(entry + 8);
            module.name = bytes.string(bytes.at<std::uint32_t>(entry + 20));
            const Location codeView{bytes.at<std::uint32_t>(entry + 76), bytes.at<std::uint32_t>(entry + 80)};
            // A CodeView location shorter than its 4-byte signature leaves both fields empty.
            if (codeView.size >= 4) {
                module.codeViewSignature = bytes.at<std::uint32_t>(codeView.rva);
                module.codeViewBytes = bytes.range(codeView.rva + 4, codeView.size - 4);
            }
            dump.modules.push_back(module);
        }
    }
    return dump;
}

const CrashMinidump::Module* CrashMinidump::moduleAt(std::uint64_t address) const
{
    // Half-open range: base 0x1000 and size 0x100 hold 0x10ff but not 0x1100; the first match in
    // list order is returned.
    for (const Module& module : modules) {
        if (address >= module.base && address < module.base + module.size)
            return &module;
    }
    return nullptr;
}

const CrashMinidump::Module* CrashMinidump::moduleNamed(const std::string& path) const
{
    // Exact comparison with the dumped path, so callers pass the program's full path.
    for (const Module& module : modules) {
        if (module.name == path)
            return &module;
    }
    return nullptr;
}

} // namespace zqtest
