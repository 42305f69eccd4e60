#pragma once

#include <cstddef>
#include <cstdint>
#include <link.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/ucontext.h>

// Writes a standard minidump of a crashed thread: header, stream directory,
// system information, the exception, a thread list with the crashed thread's
// x86-64 context and stack memory, and the module list of /proc/self/maps,
// each module with the build id of its file for tools that look up symbols.
//
// write runs on the crash handler's thread while the crashed thread waits.
// The heap's lock, or any other, may be held by the crashed thread, so write
// allocates nothing and locks nothing: every buffer is made by the
// constructor and every file access is a plain system call. The stack memory
// goes from the crashed thread's stack straight to the file, so no copy of it
// is needed and no sanitizer reads it.
class zqMinidumpWriter {
public:
    // What the crashed thread leaves for the writer, copied out of its signal
    // frame before it wakes the handler's thread.
    struct CrashContext {
        siginfo_t info;
        ucontext_t context;
        struct _libc_fpstate floatingPoint;
        bool hasFloatingPoint;
        pid_t threadId;
    };

    zqMinidumpWriter();
    zqMinidumpWriter(const zqMinidumpWriter&) = delete;
    zqMinidumpWriter& operator=(const zqMinidumpWriter&) = delete;

    // Creates path (mode 0600, exclusively, never through a link) and writes
    // the dump. False when the file could not be created or written whole.
    bool write(const char* path, const CrashContext& crash);

    static constexpr std::size_t kMaxModules = 512;
    // A thread's stack beyond this much above its stack pointer is left out.
    static constexpr std::size_t kMaxStackBytes = 256 * 1024;
    // Longer build ids than this are left out rather than cut.
    static constexpr std::size_t kMaxBuildIdBytes = 64;

private:
    // The GNU build id of one object the process had loaded when the writer
    // was made; noteAddress, where the object holds it, tells its module.
    struct BuildId {
        std::uint64_t noteAddress;
        std::size_t size;
        unsigned char bytes[kMaxBuildIdBytes];
    };

    struct Module {
        std::uint64_t base;
        std::uint64_t end;
        std::size_t nameOffset;
        bool executable;
        const BuildId* buildId = nullptr;
    };

    struct Region {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool readable = false;
    };

    void prepareSystemInfo();
    void prepareBuildIds();
    static int takeObject(struct dl_phdr_info* object, std::size_t size, void* writer);
    void takeNotes(const unsigned char* notes, std::size_t size, std::size_t alignment);
    const BuildId* buildIdWithin(std::uint64_t begin, std::uint64_t end) const;
    void readMaps(std::uint64_t stackPointer);
    void takeMapsLine(const char* line, const char* end, std::uint64_t stackPointer);
    void closeModule();

    // The buffered output; a failed write makes the whole dump fail.
    void put(const void* bytes, std::size_t size);
    void put16(std::uint16_t value);
    void put32(std::uint32_t value);
    void put64(std::uint64_t value);
    void putZeros(std::size_t size);
    void putString(const char* utf8);
    void putMemory(std::uint64_t address, std::size_t size);
    void putContext(const CrashContext& crash);
    bool flush();

    static std::size_t stringSize(const char* utf8);

    // System information does not change while the process runs: it is
    // gathered by the constructor.
    std::uint16_t mProcessorLevel = 0;
    std::uint16_t mProcessorRevision = 0;
    std::uint8_t mProcessorCount = 0;
    std::uint32_t mMajorVersion = 0;
    std::uint32_t mMinorVersion = 0;
    std::uint32_t mBuildNumber = 0;
    std::uint32_t mCpuInfo[6] = {0, 0, 0, 0, 0, 0};
    char mSystemDescription[512] = {};

    // Read when crash reporting is set up: at crash time the loader's list
    // may be in the middle of a change.
    BuildId mBuildIds[kMaxModules];
    std::size_t mBuildIdCount = 0;

    Module mModules[kMaxModules];
    std::size_t mModuleCount = 0;
    Module mOpenModule = {0, 0, 0, false};
    bool mHasOpenModule = false;
    char mNames[128 * 1024];
    std::size_t mNamesUsed = 0;
    char mMapsBuffer[16 * 1024];
    Region mStack;

    int mFd = -1;
    bool mFailed = false;
    std::size_t mWritten = 0;
    unsigned char mOut[16 * 1024];
    std::size_t mOutUsed = 0;
};
