/*
 * Decodes a copied LocalConnection slot by moving one position from the body's start through the
 * fields in order: target, host with its fixed AMF0 block, method, then the argument with its AMF3
 * length. Each read checks the bytes left in the copy before it advances. A failure sets a flag
 * that makes every later read fail.
 */
#include "flash/zqFlashSlotReader.h"

#include "flash/zqFlashSegment.h"

zqFlashSlotReader::zqFlashSlotReader(const std::uint8_t* segment)
    : mPosition(zqFlashSegment::kBodyOffset), mFailed(!zqFlashSegment::holdsMessage(segment))
{
    // Most passes with work find the slot empty, and an empty slot has
    // nothing to copy: every read then fails.
    if (!mFailed)
        mSlot.assign(segment, segment + zqFlashSegment::kListenerListOffset);
}

bool zqFlashSlotReader::hasMessage() const
{
    return !mSlot.empty() && zqFlashSegment::holdsMessage(mSlot.data());
}

bool zqFlashSlotReader::readTarget(std::string& name)
{
    return readAmf0String(name);
}

bool zqFlashSlotReader::readHost(std::string& host, std::string& protocol)
{
    if (!readAmf0String(host))
        return false;
    // Reads only advance within the copy, so mPosition never passes its size and this subtraction
    // cannot wrap.
    if (mSlot.size() - mPosition < zqFlashSegment::kFixedBlockSize)
        return fail();
    switch (mSlot[mPosition + zqFlashSegment::kSecureFlagOffset]) {
    case 0:
        protocol = zqFlashSegment::kHttp;
        break;
    case 1:
        protocol = zqFlashSegment::kHttps;
        break;
    default:
        protocol.clear();
    }
    mPosition += zqFlashSegment::kFixedBlockSize;
    return true;
}

bool zqFlashSlotReader::readMethod(std::string& method)
{
    return readAmf0String(method);
}

bool zqFlashSlotReader::readArgument(std::string& argument)
{
    if (mFailed || mPosition >= mSlot.size())
        return fail();
    // mPosition is below the size here, so skipping the marker reaches at most the end, which
    // readAmf3Length then rejects.
    const std::uint8_t* position = mSlot.data() + mPosition + 1;  // past the marker
    std::size_t length;
    if (!zqFlashSegment::readAmf3Length(position, mSlot.data() + mSlot.size(), length))
        return fail();
    mPosition = position - mSlot.data();
    return readBytes(length, argument);
}

bool zqFlashSlotReader::readAmf0String(std::string& text)
{
    if (mFailed || mSlot.size() - mPosition < 3)
        return fail();
    // One marker byte, then a big-endian 16-bit length: bytes 0x01 0x02 give 258.
    const std::size_t length = std::size_t(mSlot[mPosition + 1]) << 8 | mSlot[mPosition + 2];
    mPosition += 3;
    return readBytes(length, text);
}

bool zqFlashSlotReader::readBytes(std::size_t count, std::string& text)
{
    if (mSlot.size() - mPosition < count)
        return fail();
    text.assign(reinterpret_cast<const char*>(&mSlot[mPosition]), count);
    mPosition += count;
    return true;
}

bool zqFlashSlotReader::fail()
{
    mFailed = true;
    return false;
}
