#pragma once

#include "hub/zqMethod.h"

#include <map>
#include <memory>
#include <string>

class zqHub;
class zqHubParticipant;
class zqMethodMessage;

// The table of URL handlers: a connection offers one of its methods as the
// callback for a URL. Entries belong to the connection and go when it leaves.
class zqMethodOsZQProtocol : public zqMethod, public std::enable_shared_from_this<zqMethodOsZQProtocol> {
public:
    static std::shared_ptr<zqMethodOsZQProtocol> create();

    zqMethodTable getMethods() override;

    std::shared_ptr<zqMethodMessage> registerUrl(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);
    std::shared_ptr<zqMethodMessage> unregisterUrl(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);

    void participantLeft(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubParticipant> participant) override;

private:
    struct zqUrlHandler {
        std::shared_ptr<zqHubParticipant> mParticipant;
        std::string mCallbackMethod;
    };

    zqMethodOsZQProtocol() = default;

    // A multimap keeps entries of one URL in the order they were inserted.
    std::multimap<std::string, zqUrlHandler> mUrlHandlers;
};
