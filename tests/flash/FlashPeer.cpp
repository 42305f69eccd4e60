/*
 * Plays a Flash client directly on a shared segment's bytes for bridge tests. It builds its names
 * from a domain and an id and registers and removes its listener through zqFlashSegment. It reads
 * the hub's messages with zqFlashSlotReader and writes its own messages to the hub's server
 * listener.
 */
#include "FlashPeer.h"

#include "flash/zqFlashAddress.h"
#include "flash/zqFlashSegment.h"
#include "flash/zqFlashSlotReader.h"

#include <algorithm>
#include <vector>

namespace zqtest {

// The segment pointer is only stored, so the segment must outlive the peer.
FlashPeer::FlashPeer(std::uint8_t* segment, const std::string& domain, const std::string& id)
    : mSegment(segment), mDomain(domain), mId(id)
{
}

std::string FlashPeer::listenerName() const
{
    // Registers with the login "peer" while the hub writes to the "login" form, so a test can tell
    // its own entry apart from the hub's.
    return mDomain + ":zqClient@peer@" + mId;
}

std::string FlashPeer::clientName() const
{
    return mDomain + ":zqClient@login@" + mId;
}

std::string FlashPeer::serverName() const
{
    return mDomain + ":zqServer@login@" + mId;
}

bool FlashPeer::addListener()
{
    return zqFlashSegment(mSegment).addListener(listenerName());
}

bool FlashPeer::removeListener()
{
    return zqFlashSegment(mSegment).removeListener(listenerName());
}

bool FlashPeer::hasServerListener() const
{
    return entriesNamed(serverName()) > 0;
}

int FlashPeer::entriesNamed(const std::string& name) const
{
    std::vector<std::string> names;
    zqFlashSegment(mSegment).readListenerNames(names);
    // Counts only list entries equal to the whole name.
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

bool FlashPeer::take(std::string& method, std::string& argument)
{
    zqFlashSlotReader reader(mSegment);
    std::string name;
    std::string host;
    std::string protocol;
    // A message addressed to another client makes this return false before anything is freed, so
    // that message stays in the slot for its own reader.
    if (!reader.hasMessage() || !reader.readTarget(name) || name != clientName())
        return false;
    if (!reader.readHost(host, protocol) || !reader.readMethod(method) || !reader.readArgument(argument))
        return false;
    // The slot is freed only after every field has been read; a failed read leaves the message in
    // place.
    zqFlashSegment(mSegment).freeSlot();
    return true;
}

bool FlashPeer::send(const std::string& method, const std::string& argument)
{
    zqFlashSegment segment(mSegment);
    if (!segment.isSlotFree())
        return false;
    // A fresh time stamp per message, as Flash Player's clock gives: the hub
    // notices a message by a slot header that differs from the last it saw.
    return segment.writeMessage(zqFlashAddress::make(mDomain, "zqServer", "", mId), method, argument, ++mTimeStamp);
}

} // namespace zqtest
