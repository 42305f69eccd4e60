#pragma once

#include "hub/zqHubParticipant.h"

// The sender of a message the hub makes itself (queued links, a watchdog's
// stored request). A fresh one per message never equals a registered
// connection; whatever is sent back to it goes nowhere.
class zqHubEmptyParticipant : public zqHubParticipant {
public:
    void send(const std::string&) override {}
};
