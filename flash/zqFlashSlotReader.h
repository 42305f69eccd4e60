#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Decodes the message in a LocalConnection segment's slot field by field.
// A slot that holds a message is copied once, header and body area together,
// when the reader is made: the peer may write into the segment while the hub
// decodes, and a message read in two looks could mix two messages.
//
// Markers and the size field are not examined; every length comes from the
// body itself. A read that would run past the body area returns false, and so
// does every later read: the message is unreadable from that field on.
class zqFlashSlotReader {
public:
    explicit zqFlashSlotReader(const std::uint8_t* segment);

    bool hasMessage() const;

    // The fields in their order in the body.
    bool readTarget(std::string& name);
    // The host, and the protocol its secure flag states: "http" for 0,
    // "https" for 1, empty for any other value.
    bool readHost(std::string& host, std::string& protocol);
    bool readMethod(std::string& method);
    bool readArgument(std::string& argument);

private:
    bool readAmf0String(std::string& text);
    bool readBytes(std::size_t count, std::string& text);
    bool fail();

    std::vector<std::uint8_t> mSlot;  // the segment's first bytes, up to the listener list
    std::size_t mPosition;
    bool mFailed;
};
