#pragma once

#include "hub/zqHubParticipant.h"

// The sender of the hub's own "quit" notifications and start-up request;
// behaves exactly like zqHubEmptyParticipant.
class zqHubDummyParticipant : public zqHubParticipant {
public:
    void send(const std::string&) override {}
};
