/*
 * Writes a minidump of the crashed process to a new file. The constructor gathers the CPU, kernel
 * and loaded objects' build ids once ahead of time; write then reads /proc/self/maps for
 * executable file mappings and the stack's region, and fixes every record's offset before any byte
 * goes out. It emits the header, the directory, system info, the exception, one thread with its
 * context, the module list with names and CodeView records, and the stack, in that order. The
 * bytes pass through a member buffer to raw write calls, and all state lives in fixed-size member
 * arrays that write resets on each call.
 */
#include "app/zqMinidumpWriter.h"

#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The minidump format's own numbers.
const std::uint32_t kSignature = 0x504d444d; // "MDMP"
const std::uint32_t kVersion = 0xa793;
const std::uint32_t kThreadListStream = 3;
const std::uint32_t kModuleListStream = 4;
const std::uint32_t kExceptionStream = 6;
const std::uint32_t kSystemInfoStream = 7;
const std::uint16_t kArchitectureAmd64 = 9;
const std::uint32_t kPlatformLinux = 0x8201;
// AMD64 context with the control, integer and floating-point registers.
const std::uint32_t kContextFlagsFull = 0x0010000b;

// Byte sizes of the format's fixed records; write's offsets come from these, so each must equal
// what the put calls emit for that record, or every later offset points into the wrong data.
const std::size_t kHeaderSize = 32;
const std::size_t kDirectoryEntrySize = 12;
// The directory holds exactly these four: system info, exception, thread list and module list.
const std::size_t kStreamCount = 4;
const std::size_t kSystemInfoSize = 56;
const std::size_t kExceptionStreamSize = 168;
const std::size_t kThreadSize = 48;
const std::size_t kContextSize = 1232;
const std::size_t kModuleSize = 108;
// The CodeView record that minidump readers take on Linux: this signature
// ("BpEL") and then the build id's bytes as the file's note holds them.
const std::uint32_t kCodeViewSignatureElf = 0x4270454c;
const std::size_t kCodeViewSignatureSize = 4;
const char kGnuNoteName[] = "GNU";
// Below the stack pointer a leaf function may keep data of its own.
const std::uint64_t kRedZone = 128;

// Rounds up to a multiple of 8: 13 gives 16, while 16 stays 16.
std::size_t align8(std::size_t offset) { return (offset + 7) & ~std::size_t(7); }

// Plain system calls: the C library's wrappers may be intercepted by a
// sanitizer, which would check the memory the kernel is asked to read.
long sysWrite(int fd, const void* bytes, std::size_t size)
{
    // Returns the raw result: the byte count, or -1 with errno set.
    return ::syscall(SYS_write, fd, bytes, size);
}

// One UTF-8 sequence, advancing text; a malformed byte becomes U+FFFD.
std::uint32_t nextCodePoint(const unsigned char*& text)
{
    // A byte below 0x80 is its own code point.
    const unsigned char lead = *text++;
    if (lead < 0x80)
        return lead;
    // A lead of 0xc0..0xdf takes one continuation byte, 0xe0..0xef two and 0xf0..0xf7 three; a
    // stray continuation byte 0x80..0xbf gives -1.
    int more = lead >= 0xf0 && lead < 0xf8 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 && lead < 0xe0 ? 1 : -1;
    if (more < 0)
        return 0xfffd;
    // Keeps the lead's payload bits: for 0xe2 with two more bytes the mask is 0x0f, leaving 2.
    std::uint32_t value = lead & (0x3f >> more);
    for (; more > 0; --more) {
        // A byte that is no continuation, the closing zero among them, is left unread, so the next
        // call starts on it.
        if ((*text & 0xc0) != 0x80)
            return 0xfffd;
        value = (value << 6) | (*text++ & 0x3f);
    }
    // Tracing e2 82 ac: 2, then 0x82, then 0x20ac; anything past the Unicode maximum becomes
    // U+FFFD.
    return value > 0x10ffff ? 0xfffd : value;
}

// Lowercase hex only, as /proc/self/maps writes it; returns where the digits stopped, so "7f3a-"
// yields 0x7f3a and points at '-'.
const char* parseHex(const char* p, const char* end, std::uint64_t& value)
{
    value = 0;
    for (; p < end; ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            break;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return p;
}

// Skips one space-separated field and the spaces after it, landing on the next field or on end.
const char* skipField(const char* p, const char* end)
{
    while (p < end && *p != ' ')
        ++p;
    while (p < end && *p == ' ')
        ++p;
    return p;
}

} // namespace

// The constructor must have run before write: write only reads what these two leave behind.
zqMinidumpWriter::zqMinidumpWriter()
{
    prepareSystemInfo();
    prepareBuildIds();
}

void zqMinidumpWriter::prepareSystemInfo()
{
    // Leaf 0's vendor words are kept in the order ebx, edx, ecx, the order in which they spell the
    // vendor string.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        mCpuInfo[0] = ebx;
        mCpuInfo[1] = edx;
        mCpuInfo[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        // For eax 0x000906ea: family 6, model 0xe, extended model 9, so the model becomes 0x9e,
        // the level 6 and the revision 0x9e0a.
        std::uint32_t family = (eax >> 8) & 0xf;
        std::uint32_t model = (eax >> 4) & 0xf;
        // The extended family counts only when the base family is 15.
        if (family == 0xf)
            family += (eax >> 20) & 0xff;
        if (family >= 6)
            model |= ((eax >> 16) & 0xf) << 4;
        mProcessorLevel = static_cast<std::uint16_t>(family);
        mProcessorRevision = static_cast<std::uint16_t>((model << 8) | (eax & 0xf));
        mCpuInfo[3] = eax;
        mCpuInfo[4] = edx;
    }
    // The extended feature flags of leaf 0x80000001.
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
        mCpuInfo[5] = edx;

    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // Clamped to 1..255 to fit the record's single byte; sysconf's -1 on failure becomes 1.
    mProcessorCount = static_cast<std::uint8_t>(std::min<long>(std::max<long>(processors, 1), 255));

    struct utsname name;
    if (::uname(&name) == 0) {
        // A release such as "6.1.0-13" yields 6, 1 and 0; fields that fail to parse keep what they
        // held.
        std::sscanf(name.release, "%u.%u.%u", &mMajorVersion, &mMinorVersion, &mBuildNumber);
        std::snprintf(mSystemDescription, sizeof mSystemDescription, "%s %s %s %s", name.sysname, name.release,
                      name.version, name.machine);
    }
}

void zqMinidumpWriter::prepareBuildIds()
{
    // dl_iterate_phdr calls takeObject once for each loaded object.
    mBuildIdCount = 0;
    ::dl_iterate_phdr(&zqMinidumpWriter::takeObject, this);
}

// Notes are found at the object's load address plus the segment's virtual address; returning 1
// stops the iteration once the table is full.
int zqMinidumpWriter::takeObject(struct dl_phdr_info* object, std::size_t, void* writer)
{
    zqMinidumpWriter& self = *static_cast<zqMinidumpWriter*>(writer);
    for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = object->dlpi_phdr[i];
        if (header.p_type != PT_NOTE)
            continue;
        const auto* notes = reinterpret_cast<const unsigned char*>(object->dlpi_addr + header.p_vaddr);
        self.takeNotes(notes, header.p_memsz, header.p_align == 8 ? 8 : 4);
    }
    return self.mBuildIdCount == kMaxModules ? 1 : 0;
}

// A note: its header, the name and the description, each of the two padded
// to the segment's alignment.
void zqMinidumpWriter::takeNotes(const unsigned char* notes, std::size_t size, std::size_t alignment)
{
    // Rounds up to the alignment: with 4, a length of 4 stays 4 and 5 becomes 8.
    const auto padded = [alignment](std::uint64_t length) { return (length + alignment - 1) & ~(alignment - 1); };
    std::uint64_t at = 0;
    // Stops when no further note header fits in the segment or the table is full.
    while (at + sizeof(ElfW(Nhdr)) <= size && mBuildIdCount < kMaxModules) {
        ElfW(Nhdr) note;
        std::memcpy(&note, notes + at, sizeof note);
        const std::uint64_t name = at + sizeof note;
        const std::uint64_t description = name + padded(note.n_namesz);
        // A note reaching past the segment's end ends the scan of that segment.
        if (description + note.n_descsz > size)
            return;
        // Only a GNU build-id note counts, its name exactly "GNU" with the terminator (4 bytes),
        // with a non-empty description that fits the buffer.
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == sizeof kGnuNoteName &&
            std::memcmp(notes + name, kGnuNoteName, sizeof kGnuNoteName) == 0 && note.n_descsz > 0 &&
            note.n_descsz <= kMaxBuildIdBytes) {
            BuildId& id = mBuildIds[mBuildIdCount++];
            // The note's address is kept so that a module can later be matched to it by its mapped
            // range.
            id.noteAddress = reinterpret_cast<std::uint64_t>(notes + description);
            id.size = note.n_descsz;
            std::memcpy(id.bytes, notes + description, note.n_descsz);
        }
        // The next note starts after the padded description.
        at = description + padded(note.n_descsz);
    }
}

// First build id whose note lies in [begin, end): an object's note sits inside its own mapping.
const zqMinidumpWriter::BuildId* zqMinidumpWriter::buildIdWithin(std::uint64_t begin, std::uint64_t end) const
{
    for (std::size_t i = 0; i < mBuildIdCount; ++i) {
        if (mBuildIds[i].noteAddress >= begin && mBuildIds[i].noteAddress < end)
            return &mBuildIds[i];
    }
    return nullptr;
}

// Resets all per-call state first, so repeated calls start clean; returns false when the file
// can't be created or any write fails.
bool zqMinidumpWriter::write(const char* path, const CrashContext& crash)
{
    mFailed = false;
    mWritten = 0;
    mOutUsed = 0;
    mModuleCount = 0;
    mNamesUsed = 0;
    mHasOpenModule = false;
    mStack = Region();

    const greg_t* registers = crash.context.uc_mcontext.gregs;
    const std::uint64_t stackPointer = static_cast<std::uint64_t>(registers[REG_RSP]);
    // Needs the crash's stack pointer, so that the region holding it is found during the same
    // pass.
    readMaps(stackPointer);
    for (std::size_t i = 0; i < mModuleCount; ++i)
        mModules[i].buildId = buildIdWithin(mModules[i].base, mModules[i].end);

    // Without a readable region holding the stack pointer, the dump carries an empty stack at the
    // stack pointer.
    std::uint64_t stackStart = stackPointer;
    std::size_t stackSize = 0;
    if (mStack.readable) {
        // With sp 0x7ffc1000 the start is 0x7ffc0f80, unless the region begins later; the size
        // runs to the region's end, at most kMaxStackBytes.
        stackStart = std::max(mStack.start, stackPointer >= kRedZone ? stackPointer - kRedZone : 0);
        stackSize = static_cast<std::size_t>(std::min<std::uint64_t>(mStack.end - stackStart, kMaxStackBytes));
    }

    // Exclusive and without following a link: the dump holds the process's
    // memory, the hub's token among it, and must not land in a file someone
    // else prepared.
    mFd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path,
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // An existing file is never overwritten; there is then no dump.
    if (mFd < 0)
        return false;
    ::syscall(SYS_fchmod, mFd, 0600);

    // Every offset is computed before writing because the directory and records point forward;
    // this order must match the order of the writes below.
    const std::size_t directoryRva = kHeaderSize;
    const std::size_t systemInfoRva = directoryRva + kStreamCount * kDirectoryEntrySize;
    const std::size_t descriptionRva = systemInfoRva + kSystemInfoSize;
    const std::size_t exceptionRva = align8(descriptionRva + stringSize(mSystemDescription));
    const std::size_t threadListRva = exceptionRva + kExceptionStreamSize;
    // A 4-byte count and exactly one thread, the crashing one.
    const std::size_t threadListSize = 4 + kThreadSize;
    const std::size_t contextRva = align8(threadListRva + threadListSize);
    const std::size_t moduleListRva = contextRva + kContextSize;
    // A 4-byte count and one record per module.
    const std::size_t moduleListSize = 4 + kModuleSize * mModuleCount;
    // Names start 8-aligned after the module list and each is padded to 8; CodeView records
    // follow, and the stack comes last.
    std::size_t namesEnd = align8(moduleListRva + moduleListSize);
    for (std::size_t i = 0; i < mModuleCount; ++i)
        namesEnd = align8(namesEnd + stringSize(mNames + mModules[i].nameOffset));
    std::size_t codeViewEnd = namesEnd;
    for (std::size_t i = 0; i < mModuleCount; ++i) {
        if (mModules[i].buildId)
            codeViewEnd = align8(codeViewEnd + kCodeViewSignatureSize + mModules[i].buildId->size);
    }
    const std::size_t stackRva = codeViewEnd;

    // Header: signature, version, stream count, directory offset, checksum 0, time stamp and zero
    // flags.
    put32(kSignature);
    put32(kVersion);
    put32(kStreamCount);
    put32(static_cast<std::uint32_t>(directoryRva));
    put32(0);
    put32(static_cast<std::uint32_t>(::syscall(SYS_time, nullptr)));
    put64(0);

    // One directory entry per stream: type, size, offset.
    put32(kSystemInfoStream);
    put32(kSystemInfoSize);
    put32(static_cast<std::uint32_t>(systemInfoRva));
    put32(kExceptionStream);
    put32(kExceptionStreamSize);
    put32(static_cast<std::uint32_t>(exceptionRva));
    put32(kThreadListStream);
    put32(static_cast<std::uint32_t>(threadListSize));
    put32(static_cast<std::uint32_t>(threadListRva));
    put32(kModuleListStream);
    put32(static_cast<std::uint32_t>(moduleListSize));
    put32(static_cast<std::uint32_t>(moduleListRva));

    // 2+2+2+2 bytes, four version words, the description's offset, two zero halves and six CPU
    // words add up to kSystemInfoSize's 56.
    put16(kArchitectureAmd64);
    put16(mProcessorLevel);
    put16(mProcessorRevision);
    const std::uint8_t countAndProduct[2] = {mProcessorCount, 0};
    put(countAndProduct, 2);
    put32(mMajorVersion);
    put32(mMinorVersion);
    put32(mBuildNumber);
    put32(kPlatformLinux);
    // Points at the system description written right after the record.
    put32(static_cast<std::uint32_t>(descriptionRva));
    put16(0);
    put16(0);
    for (std::uint32_t word : mCpuInfo)
        put32(word);
    putString(mSystemDescription);
    // Zero padding up to the 8-aligned exception record.
    putZeros(exceptionRva - mWritten);

    // The signal number stands as the exception code and si_code as its flags; no parameters, and
    // the record ends with where the thread's context lies (168 bytes in all).
    put32(static_cast<std::uint32_t>(crash.threadId));
    put32(0);
    put32(static_cast<std::uint32_t>(crash.info.si_signo));
    put32(static_cast<std::uint32_t>(crash.info.si_code));
    put64(0);
    put64(reinterpret_cast<std::uint64_t>(crash.info.si_addr));
    put32(0);
    put32(0);
    putZeros(15 * 8);
    put32(kContextSize);
    put32(static_cast<std::uint32_t>(contextRva));

    // One thread: id, then zeros for suspend count, priority class, priority and the 8-byte TEB,
    // then the stack range and the context's location, 52 bytes with the count.
    put32(1);
    put32(static_cast<std::uint32_t>(crash.threadId));
    putZeros(3 * 4 + 8);
    put64(stackStart);
    put32(static_cast<std::uint32_t>(stackSize));
    put32(static_cast<std::uint32_t>(stackRva));
    put32(kContextSize);
    put32(static_cast<std::uint32_t>(contextRva));
    // Zero padding up to the 8-aligned context.
    putZeros(contextRva - mWritten);

    putContext(crash);

    // Each module record is 108 bytes: base, size, zero checksum and time stamp, name offset, 52
    // zero bytes, CodeView location and 24 zero bytes.
    put32(static_cast<std::uint32_t>(mModuleCount));
    // These retrace the layout pass's alignment steps exactly, so each record points at the name
    // and CodeView record written below.
    std::size_t nameRva = align8(moduleListRva + moduleListSize);
    std::size_t codeViewRva = namesEnd;
    for (std::size_t i = 0; i < mModuleCount; ++i) {
        const Module& module = mModules[i];
        put64(module.base);
        put32(static_cast<std::uint32_t>(module.end - module.base));
        put32(0);
        put32(0);
        put32(static_cast<std::uint32_t>(nameRva));
        putZeros(52);
        if (module.buildId) {
            const std::size_t size = kCodeViewSignatureSize + module.buildId->size;
            put32(static_cast<std::uint32_t>(size));
            put32(static_cast<std::uint32_t>(codeViewRva));
            codeViewRva = align8(codeViewRva + size);
        } else {
            putZeros(8);
        }
        putZeros(8 + 8 + 8);
        nameRva = align8(nameRva + stringSize(mNames + module.nameOffset));
    }
    // Names go out in module order, each 8-aligned, at the offsets the records point to.
    for (std::size_t i = 0; i < mModuleCount; ++i) {
        putZeros(align8(mWritten) - mWritten);
        putString(mNames + mModules[i].nameOffset);
    }
    // Only modules with a build id get a CodeView record, in the same order in which their offsets
    // were handed out.
    for (std::size_t i = 0; i < mModuleCount; ++i) {
        if (!mModules[i].buildId)
            continue;
        putZeros(align8(mWritten) - mWritten);
        put32(kCodeViewSignatureElf);
        put(mModules[i].buildId->bytes, mModules[i].buildId->size);
    }
    // The stack's bytes come straight from the process's memory.
    putZeros(stackRva - mWritten);
    putMemory(stackStart, stackSize);

    // True only if the remaining buffer went out and no earlier write failed.
    const bool written = flush() && !mFailed;
    ::syscall(SYS_close, mFd);
    mFd = -1;
    return written;
}

// The AMD64 context must come to exactly kContextSize (1232) bytes: 48 zeros, flags, mxcsr, six
// segment halves, eflags, 48 zeros, 17 registers, the 512-byte FXSAVE area, then 464 zeros.
void zqMinidumpWriter::putContext(const CrashContext& crash)
{
    const greg_t* r = crash.context.uc_mcontext.gregs;
    const std::uint64_t segments = static_cast<std::uint64_t>(r[REG_CSGSFS]);
    putZeros(6 * 8);
    put32(kContextFlagsFull);
    put32(crash.hasFloatingPoint ? crash.floatingPoint.mxcsr : 0);
    // The kernel packs cs, gs, fs and ss into one word; ds and es are unused on x86-64.
    put16(static_cast<std::uint16_t>(segments));       // cs
    putZeros(2 * 2);                                   // ds, es
    put16(static_cast<std::uint16_t>(segments >> 32)); // fs
    put16(static_cast<std::uint16_t>(segments >> 16)); // gs
    put16(static_cast<std::uint16_t>(segments >> 48)); // ss
    put32(static_cast<std::uint32_t>(r[REG_EFL]));
    putZeros(6 * 8);
    // The format's register order, which is not the kernel's gregs order.
    const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
    for (int reg : order)
        put64(static_cast<std::uint64_t>(r[reg]));
    // The kernel's floating-point frame is the FXSAVE area the format expects.
    static_assert(sizeof(crash.floatingPoint) == 512, "FXSAVE area");
    // Without the kernel's floating-point state the area is zeros.
    if (crash.hasFloatingPoint)
        put(&crash.floatingPoint, sizeof crash.floatingPoint);
    else
        putZeros(512);
    // The vector registers and debug-control fields that follow are left zero.
    putZeros(26 * 16 + 6 * 8);
}

// Reads the maps in chunks and hands each complete line on; a partial line waits at the buffer's
// front for the rest.
void zqMinidumpWriter::readMaps(std::uint64_t stackPointer)
{
    const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return;
    std::size_t used = 0;
    bool skipping = false;
    for (;;) {
        const long got = ::syscall(SYS_read, fd, mMapsBuffer + used, sizeof mMapsBuffer - used);
        // An interrupted read is simply retried.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += static_cast<std::size_t>(got);
        const char* line = mMapsBuffer;
        const char* end = mMapsBuffer + used;
        // Every complete line in the buffer; the last one may still be partial.
        for (const char* newline; (newline = static_cast<const char*>(std::memchr(line, '\n', end - line)));) {
            if (!skipping)
                takeMapsLine(line, newline, stackPointer);
            // A dropped overlong line's remainder ends at the first newline, which clears
            // skipping.
            skipping = false;
            line = newline + 1;
        }
        // The unfinished line is moved to the front, for the next read to complete.
        used = static_cast<std::size_t>(end - line);
        std::memmove(mMapsBuffer, line, used);
        // A line longer than the buffer is dropped whole.
        if (used == sizeof mMapsBuffer) {
            used = 0;
            skipping = true;
        }
    }
    ::syscall(SYS_close, fd);
    // The last open module is only counted once it is closed.
    closeModule();
}

// A line looks like "7f1c2a000000-7f1c2a021000 r-xp 00000000 08:01 1234 /usr/lib/libc.so".
void zqMinidumpWriter::takeMapsLine(const char* line, const char* end, std::uint64_t stackPointer)
{
    std::uint64_t start = 0, stop = 0;
    const char* p = parseHex(line, end, start);
    if (p >= end || *p != '-')
        return;
    p = parseHex(p + 1, end, stop);
    // Leaves room for the space and the four permission characters read below.
    if (end - p < 5)
        return;
    const char* permissions = p + 1;
    p = skipField(permissions, end); // permissions
    p = skipField(p, end);           // offset
    p = skipField(p, end);           // device
    p = skipField(p, end);           // inode
    const char* name = p;
    const std::size_t nameLength = static_cast<std::size_t>(end - name);

    // The mapping holding the stack pointer is the stack; it must be readable to be dumped.
    if (stackPointer >= start && stackPointer < stop)
        mStack = Region{start, stop, permissions[0] == 'r'};

    // Only mappings of a file by absolute path become modules; anonymous and bracketed ones don't.
    if (nameLength == 0 || name[0] != '/')
        return;
    const bool executable = permissions[2] == 'x';
    // A later mapping of the same file extends the open module, so a file's r--p, r-xp and rw-p
    // parts form one module, executable if any part is.
    if (mHasOpenModule && start >= mOpenModule.end) {
        const char* openName = mNames + mOpenModule.nameOffset;
        if (std::strlen(openName) == nameLength && std::memcmp(openName, name, nameLength) == 0) {
            mOpenModule.end = stop;
            mOpenModule.executable = mOpenModule.executable || executable;
            return;
        }
    }
    // The new name is copied at mNamesUsed without moving it; only closeModule keeps it.
    closeModule();
    // A module whose name no longer fits is left out.
    if (sizeof mNames - mNamesUsed < nameLength + 1)
        return;
    std::memcpy(mNames + mNamesUsed, name, nameLength);
    mNames[mNamesUsed + nameLength] = '\0';
    mOpenModule = Module{start, stop, mNamesUsed, executable};
    mHasOpenModule = true;
}

// Commits the open module only if some part of it is executable and the table has room.
void zqMinidumpWriter::closeModule()
{
    if (!mHasOpenModule)
        return;
    mHasOpenModule = false;
    // Data files mapped by the process are no modules; their names are given back.
    if (!mOpenModule.executable || mModuleCount == kMaxModules)
        return;
    mModules[mModuleCount++] = mOpenModule;
    // Moves past the name and its terminator, so later names no longer overwrite it.
    mNamesUsed = mOpenModule.nameOffset + std::strlen(mNames + mOpenModule.nameOffset) + 1;
}

// mWritten grows before the copy, so offsets stay tracked even when a flush fails; after a failure
// the rest is dropped.
void zqMinidumpWriter::put(const void* bytes, std::size_t size)
{
    const unsigned char* from = static_cast<const unsigned char*>(bytes);
    mWritten += size;
    while (size > 0) {
        if (mOutUsed == sizeof mOut && !flush())
            return;
        const std::size_t take = std::min(size, sizeof mOut - mOutUsed);
        std::memcpy(mOut + mOutUsed, from, take);
        mOutUsed += take;
        from += take;
        size -= take;
    }
}

// Little-endian, as the format wants; the wider puts build on this.
void zqMinidumpWriter::put16(std::uint16_t value)
{
    const unsigned char bytes[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
    put(bytes, sizeof bytes);
}

void zqMinidumpWriter::put32(std::uint32_t value)
{
    put16(static_cast<std::uint16_t>(value));
    put16(static_cast<std::uint16_t>(value >> 16));
}

void zqMinidumpWriter::put64(std::uint64_t value)
{
    put32(static_cast<std::uint32_t>(value));
    put32(static_cast<std::uint32_t>(value >> 32));
}

// Goes out in chunks of up to 256 bytes.
void zqMinidumpWriter::putZeros(std::size_t size)
{
    static const unsigned char zeros[256] = {};
    while (size > 0) {
        const std::size_t take = std::min(size, sizeof zeros);
        put(zeros, take);
        size -= take;
    }
}

// A 4-byte length, 2 bytes per UTF-16 unit (two units above U+FFFF) and a 2-byte terminator: "ab"
// takes 10.
std::size_t zqMinidumpWriter::stringSize(const char* utf8)
{
    std::size_t units = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p;)
        units += nextCodePoint(p) > 0xffff ? 2 : 1;
    return 4 + 2 * units + 2;
}

// The format's string: its length in bytes, UTF-16 and a closing zero.
void zqMinidumpWriter::putString(const char* utf8)
{
    // The length field counts the UTF-16 bytes alone, without the prefix and terminator: the size
    // less 6.
    put32(static_cast<std::uint32_t>(stringSize(utf8) - 6));
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p;) {
        const std::uint32_t code = nextCodePoint(p);
        // U+1F600 becomes the pair d83d de00.
        if (code > 0xffff) {
            put16(static_cast<std::uint16_t>(0xd800 + ((code - 0x10000) >> 10)));
            put16(static_cast<std::uint16_t>(0xdc00 + ((code - 0x10000) & 0x3ff)));
        } else {
            put16(static_cast<std::uint16_t>(code));
        }
    }
    put16(0);
}

// The buffer goes out first to keep the order; the kernel then reads the memory directly, so an
// unmapped page gives EFAULT instead of a fault in this process.
void zqMinidumpWriter::putMemory(std::uint64_t address, std::size_t size)
{
    if (!flush())
        return;
    std::size_t done = 0;
    while (done < size) {
        const long n = sysWrite(mFd, reinterpret_cast<const void*>(address + done), size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EFAULT) {
            // Memory that went away since the maps were read: the rest reads as zeros.
            mWritten += done;
            putZeros(size - done);
            return;
        }
        if (n <= 0) {
            mFailed = true;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    // Counted once the whole range is written.
    mWritten += size;
}

// Retries interrupted and partial writes; an error or a zero-length write marks failure, after
// which nothing more is written, and the buffer is emptied either way.
bool zqMinidumpWriter::flush()
{
    std::size_t done = 0;
    while (!mFailed && done < mOutUsed) {
        const long n = sysWrite(mFd, mOut + done, mOutUsed - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            mFailed = true;
        else
            done += static_cast<std::size_t>(n);
    }
    mOutUsed = 0;
    return !mFailed;
}
