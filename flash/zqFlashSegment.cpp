/*
 * Reads and writes the shared segment's message slot and listener list at fixed offsets. The slot
 * header, a time stamp and a body size stored little-endian, is zero when free; writeMessage fills
 * the body with AMF0 strings, a fixed block and an AMF3 string, then sets the header. The list
 * area holds entries of three NUL-ended strings, the first being the listener name, and ends at an
 * empty string; each walk over it stops at the area's end when that empty string is missing.
 */
#include "flash/zqFlashSegment.h"

#include "flash/zqFlashAddress.h"
#include "flash/zqFlashSecureDomains.h"

#include <cstring>
#include <utility>

namespace {

const std::uint8_t kAmf0StringMarker = 0x02;
const std::uint8_t kAmf3StringMarker = 0x06;

// true, true, 0, 10, 3: the values the peer expects between host and method.
// Byte kSecureFlagOffset is the secure flag.
const std::uint8_t kFixedBlock[] = {0x01, 0x01, 0x01, 0x00,                                           //
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,             //
                                    0x00, 0x40, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,             //
                                    0x00, 0x40, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
static_assert(sizeof(kFixedBlock) == zqFlashSegment::kFixedBlockSize, "the fixed block is 31 bytes");

// The name's NUL, "::4" and its NUL, "::1" and its NUL, the list's new end.
const std::uint8_t kListenerTail[] = {0x00, 0x3A, 0x3A, 0x34, 0x00, 0x3A, 0x3A, 0x31, 0x00, 0x00};
const std::size_t kStringsPerEntry = 3;

// Little-endian: bytes 01 00 00 00 read as 1.
std::int32_t readInt32(const std::uint8_t* at)
{
    return static_cast<std::int32_t>(std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
                                     std::uint32_t(at[3]) << 24);
}

void writeInt32(std::uint8_t* at, std::int32_t value)
{
    const std::uint32_t bits = static_cast<std::uint32_t>(value);
    at[0] = static_cast<std::uint8_t>(bits);
    at[1] = static_cast<std::uint8_t>(bits >> 8);
    at[2] = static_cast<std::uint8_t>(bits >> 16);
    at[3] = static_cast<std::uint8_t>(bits >> 24);
}

std::uint8_t* writeBytes(std::uint8_t* at, const std::string& bytes)
{
    std::memcpy(at, bytes.data(), bytes.size());
    return at + bytes.size();
}

// The marker, the low 16 bits of the length high byte first, the bytes.
std::uint8_t* writeAmf0String(std::uint8_t* at, const std::string& text)
{
    *at++ = kAmf0StringMarker;
    *at++ = static_cast<std::uint8_t>(text.size() >> 8);
    *at++ = static_cast<std::uint8_t>(text.size());
    return writeBytes(at, text);
}

} // namespace

const std::string zqFlashSegment::kHttp = "http";
const std::string zqFlashSegment::kHttps = "https";

bool zqFlashSegment::holdsMessage(const std::uint8_t* segment)
{
    // Taken only when both header fields are non-zero, free only when both are zero, so a header
    // with one field set is neither.
    return readInt32(segment + kTimeStampOffset) != 0 && readInt32(segment + kBodySizeOffset) != 0;
}

bool zqFlashSegment::isSlotFree() const
{
    return readInt32(mData + kTimeStampOffset) == 0 && readInt32(mData + kBodySizeOffset) == 0;
}

void zqFlashSegment::freeSlot()
{
    // Zeroes the eight header bytes from the time stamp on, the same span slotHeaderBytes
    // compares.
    std::memset(mData + kTimeStampOffset, 0, 8);
}

bool zqFlashSegment::writeMessage(const zqFlashAddress& target, const std::string& method,
                                  const std::string& argument, std::int32_t timeStamp)
{
    if (argument.size() > kMaxArgumentLength)
        return false;
    const std::string name = target.fullName();
    const std::string host = target.hostName();
    const std::string argumentLength = amf3Length(argument.size());
    // Three bytes of marker and length before each AMF0 string, one AMF3 marker before the
    // argument's length bytes: name 20, host 9, method 4 and argument 10 give
    // 3+20+3+9+31+3+4+1+1+10 = 85.
    const std::size_t bodySize = 3 + name.size() + 3 + host.size() + sizeof(kFixedBlock) + 3 + method.size() + 1 +
                                 argumentLength.size() + argument.size();
    // The body must end before the listener list; a message too long writes nothing and leaves the
    // slot free.
    if (bodySize > kListenerListOffset - kBodyOffset)
        return false;

    // The body goes in before the header, so the slot only looks taken once the body is in place.
    std::uint8_t* at = writeAmf0String(mData + kBodyOffset, name);
    at = writeAmf0String(at, host);
    std::memcpy(at, kFixedBlock, sizeof(kFixedBlock));
    // Only the exact domain counts, not a parent that would make it secure.
    at[kSecureFlagOffset] = zqFlashSecureDomains::getProtocol(target.domain()) == kHttps ? 0x01 : 0x00;
    at += sizeof(kFixedBlock);
    at = writeAmf0String(at, method);
    *at++ = kAmf3StringMarker;
    at = writeBytes(at, argumentLength);
    writeBytes(at, argument);

    // A time stamp of 0 would mark the slot free: the message would be
    // overwritten or never read.
    writeInt32(mData + kTimeStampOffset, timeStamp == 0 ? 1 : timeStamp);
    writeInt32(mData + kBodySizeOffset, static_cast<std::int32_t>(bodySize));
    return true;
}

bool zqFlashSegment::skipString(const std::uint8_t* list, std::size_t offset, std::size_t& next)
{
    const void* nul = std::memchr(list + offset, 0, kListAreaSize - offset);
    if (!nul)
        return false;
    // next is one past the NUL, the start of the following string; no NUL before the area's end
    // gives false.
    next = static_cast<const std::uint8_t*>(nul) - list + 1;
    return true;
}

bool zqFlashSegment::findListEnd(const std::uint8_t* list, std::size_t& end)
{
    std::size_t offset = 0;
    // For "a\0b\0\0" the walk goes 0, 2, 4 and stops at the empty string at 4, the offset returned
    // as end.
    while (offset < kListAreaSize && list[offset] != 0) {
        if (!skipString(list, offset, offset))
            return false;
    }
    if (offset >= kListAreaSize)
        return false;
    end = offset;
    return true;
}

bool zqFlashSegment::readListenerStrings(std::vector<std::string>& strings) const
{
    strings.clear();
    const std::uint8_t* const area = list();
    std::size_t offset = 0;
    while (offset < kListAreaSize && area[offset] != 0) {
        std::size_t next;
        if (!skipString(area, offset, next))
            return false;
        strings.emplace_back(reinterpret_cast<const char*>(area + offset), next - 1 - offset);
        offset = next;
    }
    // False when the area ran out without the empty string; the strings complete so far stay in
    // strings.
    return offset < kListAreaSize;
}

bool zqFlashSegment::readListenerNames(std::vector<std::string>& names) const
{
    std::vector<std::string> strings;
    const bool complete = readListenerStrings(strings);
    names.clear();
    // Indices 0, 3, 6 and so on; a final entry with fewer than three strings still gives its name.
    for (std::size_t i = 0; i < strings.size(); i += kStringsPerEntry)
        names.push_back(std::move(strings[i]));
    return complete;
}

bool zqFlashSegment::addListener(const std::string& name)
{
    // An empty name would read as the list's end, and an embedded NUL would split the entry.
    if (name.empty() || name.find('\0') != std::string::npos)
        return false;
    std::size_t end;
    // The new entry starts on the old end's zero byte: with end 4 and a 10-byte name, the area
    // must hold at least 24 bytes.
    if (!findListEnd(list(), end) || end + name.size() + sizeof(kListenerTail) > kListAreaSize)
        return false;
    std::memcpy(writeBytes(list() + end, name), kListenerTail, sizeof(kListenerTail));
    return true;
}

bool zqFlashSegment::removeListener(const std::string& name)
{
    // Two walks over the live list may see two different lists; every
    // offset below comes from the one copy.
    const std::vector<std::uint8_t> copy(list(), list() + kListAreaSize);
    std::size_t listEnd;
    if (!findListEnd(copy.data(), listEnd))
        return false;
    std::size_t entry = 0;
    while (entry < listEnd) {
        // An entry cut short by the list's end takes only the strings it has.
        std::size_t entryEnd;
        if (!skipString(copy.data(), entry, entryEnd))
            return false;
        const std::size_t nameSize = entryEnd - 1 - entry;
        for (std::size_t count = 1; count < kStringsPerEntry && entryEnd < listEnd; ++count) {
            if (!skipString(copy.data(), entryEnd, entryEnd))
                return false;
        }
        if (nameSize == name.size() && std::memcmp(copy.data() + entry, name.data(), nameSize) == 0) {
            // Moves the rest of the list, its ending zero byte included, down over the entry:
            // entries at 0 and 30 with the end at 60 copy 31 bytes from 30 to 0. Bytes past the
            // new end keep their old values.
            std::memcpy(list() + entry, copy.data() + entryEnd, listEnd + 1 - entryEnd);
            return true;
        }
        entry = entryEnd;
    }
    return false;
}

std::string zqFlashSegment::listenerListBytes() const
{
    const char* area = reinterpret_cast<const char*>(list());
    // The list up to and including its first pair of zero bytes, just "\0" when empty, or the
    // whole area when no pair occurs.
    if (area[0] == 0)
        return std::string(1, '\0');
    for (std::size_t offset = 1; offset < kListAreaSize; ++offset) {
        if (area[offset] == 0 && area[offset - 1] == 0)
            return std::string(area, offset + 1);
    }
    return std::string(area, kListAreaSize);
}

std::string zqFlashSegment::slotHeaderBytes() const
{
    return std::string(reinterpret_cast<const char*>(mData + kTimeStampOffset), 8);
}

std::string zqFlashSegment::amf3Length(std::size_t length)
{
    // Below 64 the length is one byte, length * 2 + 1: 10 becomes 21.
    if (length < 64)
        return std::string(1, static_cast<char>(length * 2 + 1));
    // The peer reads a first byte whose low four bits are zero as 16 more
    // units of 64, so those multiples of 1024 are written 16 lower.
    const std::size_t high = length >> 6;
    // 100 gives high 1 and bytes 0x81, 0x49; 1024 gives high 16 and first byte 0x80, which
    // readAmf3Length reads as 16 units.
    const std::size_t first = high % 16 == 0 ? 0x70 + high : 0x80 + high;
    std::string bytes(1, static_cast<char>(first));
    bytes += static_cast<char>((length & 0x3F) * 2 + 1);
    return bytes;
}

bool zqFlashSegment::readAmf3Length(const std::uint8_t*& position, const std::uint8_t* end, std::size_t& length)
{
    std::size_t sum = 0;
    for (const std::uint8_t* at = position; at < end; ++at) {
        const std::uint8_t byte = *at;
        if (byte < 0x80) {
            length = sum + (byte >> 1);
            position = at + 1;
            return true;
        }
        // Each byte from 0x80 up adds 64 per unit of its low seven bits, plus 16 units when its
        // low four bits are zero; the first byte below 0x80 adds half its value and ends the
        // length. 0x81 0x49 gives 64 + 36 = 100.
        const std::size_t units = (byte & 0x0F) == 0 ? (byte & 0x7F) + 16 : (byte & 0x7F);
        sum += units * 64;
    }
    // position stays where it was when end is reached first.
    return false;
}
