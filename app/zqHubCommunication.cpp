/*
 * Reads the hub's port and token from hub.ini and turns the result into the exit status: 1 when
 * the file stays unreadable, otherwise 11 after logging the port.
 */
#include "app/zqHubCommunication.h"

#include "env/zqXulProperties.h"
#include "logging/Logger.h"

static logging::Logger sLogger("zqHub.zqHubCommunication");

int zqHubCommunication::processRequest(bool /*quit*/, const std::string& /*link*/)
{
    int port = 0;
    std::string token;
    // Status 1 lies outside the listener's codes, 0 and 3 to 11.
    if (!zqXulProperties::getHubIniWithRetries(port, token, 3)) {
        ZQ_ERROR(sLogger, "zqHubCommunication::processRequest: cannot read hub.ini file");
        return 1;
    }
    ZQ_INFO(sLogger, "zqHubCommunication::processRequest: port = " << port);
    return 11;
}
