#pragma once

#include "hub/zqHubParticipant.h"

#include <memory>
#include <string>

class zqHub;
class zqHubFlashServer;

// One Flash client connection as the hub sees it: the participant of the
// "flash.parse" requests made for its messages, to which the hub sends the
// answers. It never joins the hub; the server keeps it while the engine
// reports its connection.
class zqHubFlashSession : public zqHubParticipant, public std::enable_shared_from_this<zqHubFlashSession> {
public:
    static std::shared_ptr<zqHubFlashSession> create(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubFlashServer> server);

    // Passes the answer's "msg" to the connection. An answer without one is
    // logged and dropped here, so it cannot break the hub path that sent it.
    void send(const std::string& text) override;

private:
    zqHubFlashSession(std::shared_ptr<zqHub> hub, std::shared_ptr<zqHubFlashServer> server);

    std::shared_ptr<zqHub> mHub;
    std::shared_ptr<zqHubFlashServer> mServer;
};
