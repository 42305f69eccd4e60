#pragma once

#include <string>

// The second instance: hands this process's command line ("--quit", or a
// link) to the hub that holds the lock, as a short-lived client of it.
class zqHubCommunication {
public:
    // Returns the process exit status, telling how far the exchange got.
    static int processRequest(bool quit, const std::string& link);
};
