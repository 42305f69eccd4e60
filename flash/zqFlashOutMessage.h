#pragma once

#include <string>

// One protocol message waiting for the slot: the Flash client connection it
// goes to, its argument (empty for "onTokenAccept" and "onPing") and method.
struct zqFlashOutMessage {
    std::string mConnectionId;
    std::string mArgument;
    std::string mMethod;
};
