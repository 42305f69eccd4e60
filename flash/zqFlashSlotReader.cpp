#include "flash/zqFlashSlotReader.h"

#include "flash/zqFlashSegment.h"

namespace {

const std::size_t kFixedBlockSize = 31;
const std::size_t kSecureFlag = 3;
const std::string kHttp = "http";
const std::string kHttps = "https";

} // namespace

zqFlashSlotReader::zqFlashSlotReader(const std::uint8_t* segment)
    : mSlot(segment, segment + zqFlashSegment::kListenerListOffset), mPosition(zqFlashSegment::kBodyOffset), mFailed(false)
{
}

bool zqFlashSlotReader::hasMessage() const
{
    return zqFlashSegment::holdsMessage(mSlot.data());
}

bool zqFlashSlotReader::readTarget(std::string& name)
{
    return readAmf0String(name);
}

bool zqFlashSlotReader::readHost(std::string& host, std::string& protocol)
{
    if (!readAmf0String(host))
        return false;
    if (mSlot.size() - mPosition < kFixedBlockSize)
        return fail();
    switch (mSlot[mPosition + kSecureFlag]) {
    case 0:
        protocol = kHttp;
        break;
    case 1:
        protocol = kHttps;
        break;
    default:
        protocol.clear();
    }
    mPosition += kFixedBlockSize;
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
