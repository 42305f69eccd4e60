#pragma once

#include <string>

// One end of a connection as the router sees it. Participants are held in
// shared pointers and are told apart by address.
class zqHubParticipant {
public:
    virtual ~zqHubParticipant() = default;

    // Hands one complete JSON text, without a line end, to the connection.
    // Implementations only queue it and never call back into the router.
    virtual void send(const std::string& text) = 0;

    // Whether a "clients.register" from this participant must carry the token.
    virtual bool isTokenRequired() const { return false; }
};
