#pragma once

#include <cstdint>
#include <string>

namespace zqtest {

// A Flash client as the bridge meets it in the segment: its "zqClient"
// listener, the messages the hub writes to it, and the messages it writes to
// the hub's "zqServer" listener for it. It works on the segment's bytes only
// (no allocation beyond strings), so a forked child can run it.
class FlashPeer {
public:
    FlashPeer(std::uint8_t* segment, const std::string& domain, const std::string& id);

    // The name the peer registers (with a login of its own) and the names the
    // hub writes to and registers for it.
    std::string listenerName() const;
    std::string clientName() const;
    std::string serverName() const;

    bool addListener();
    bool removeListener();
    bool hasServerListener() const;
    // How many list entries begin with this name.
    int entriesNamed(const std::string& name) const;

    // Takes the message the hub wrote to this client from the slot and frees
    // it; false when the slot holds none for it.
    bool take(std::string& method, std::string& argument);
    // Writes to the hub's server listener when the slot is free.
    bool send(const std::string& method, const std::string& argument);

private:
    std::uint8_t* mSegment;
    std::string mDomain;
    std::string mId;
    std::int32_t mTimeStamp = 0;
};

} // namespace zqtest
