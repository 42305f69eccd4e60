#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class zqFlashAddress;

// Flash Player's LocalConnection segment as the bridge writes it: one message
// slot (time stamp and body size in little-endian, then the body) and the
// list of listener names. A view over 64528 bytes that belong to the caller;
// the bytes are the peer's format and are kept exactly.
//
// Nothing in the format bounds the lengths it holds, and the peer writes the
// segment too: every walk stops at the end of its area and reports what ran
// past it, and nothing is written that would not fit.
class zqFlashSegment {
public:
    static constexpr std::size_t kSize = 64528;
    static constexpr std::size_t kTimeStampOffset = 8;
    static constexpr std::size_t kBodySizeOffset = 12;
    static constexpr std::size_t kBodyOffset = 16;
    static constexpr std::size_t kListenerListOffset = 40976;
    // The AMF3 length rule covers 0 to 4095 bytes.
    static constexpr std::size_t kMaxArgumentLength = 4095;
    // The AMF0 values between host and method, and where in them the secure
    // flag lies: 0 for kHttp, 1 for kHttps.
    static constexpr std::size_t kFixedBlockSize = 31;
    static constexpr std::size_t kSecureFlagOffset = 3;
    static const std::string kHttp;
    static const std::string kHttps;

    explicit zqFlashSegment(std::uint8_t* data) : mData(data) {}

    // The slot holds a message when both its time stamp and its size are
    // non-zero; a writer only writes into a slot where both are zero.
    bool hasMessage() const { return holdsMessage(mData); }
    static bool holdsMessage(const std::uint8_t* segment);
    bool isSlotFree() const;
    void freeSlot();
    // Writes the message into a slot the caller saw free: the body first, then
    // the time stamp, then the size, so the peer never sees a message whose
    // body is still being written. False, with nothing written, when the body
    // would pass the body area or the argument is longer than the length rule
    // covers.
    bool writeMessage(const zqFlashAddress& target, const std::string& method, const std::string& argument,
                      std::int32_t timeStamp);

    // The strings of the listener list before its ending empty string. False
    // when the list has no ending empty string before the segment ends; the
    // complete strings before that point are kept.
    bool readListenerStrings(std::vector<std::string>& strings) const;
    // The same walk, keeping only the connection names: the first string of
    // each entry of three.
    bool readListenerNames(std::vector<std::string>& names) const;
    // Appends the entry name, "::4", "::1" at the list's end. False, with
    // nothing written, when the list is unreadable, the name is empty or holds
    // a NUL, or the entry would pass the segment's end.
    bool addListener(const std::string& name);
    // Removes the first entry whose name (its first string) equals name by
    // moving the rest of the list, its ending NUL included, onto it; the bytes
    // after the new end stay as they were. False when there is none or the
    // list is unreadable. The entry is looked for in a copy of the list, so a
    // peer writing meanwhile can change what is moved but never make the
    // move reach outside the list that was seen.
    bool removeListener(const std::string& name);

    // The list's bytes up to and including its first two consecutive NULs (a
    // lone NUL for an empty list), or up to the segment's end: what a pass
    // compares to learn whether the list changed.
    std::string listenerListBytes() const;
    // The eight bytes of the slot header.
    std::string slotHeaderBytes() const;

    // The AMF3 length bytes written for length (at most kMaxArgumentLength).
    static std::string amf3Length(std::size_t length);
    // Reads an AMF3 length from position, which ends past the length bytes.
    // False when the bytes run to end without a final byte.
    static bool readAmf3Length(const std::uint8_t*& position, const std::uint8_t* end, std::size_t& length);

private:
    static constexpr std::size_t kListAreaSize = kSize - kListenerListOffset;

    // Over the listener area (kListAreaSize bytes from list), in offsets
    // from its start. The offset of the list's ending empty string; false
    // when there is none.
    static bool findListEnd(const std::uint8_t* list, std::size_t& end);
    // The offset just past the NUL of the string at offset; false when the
    // area ends first.
    static bool skipString(const std::uint8_t* list, std::size_t offset, std::size_t& next);
    std::uint8_t* list() const { return mData + kListenerListOffset; }

    std::uint8_t* mData;
};
