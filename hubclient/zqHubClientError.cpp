/*
 * Defines the fixed texts declared in the error header, which client-category failures put in
 * their message field.
 */
#include "hubclient/zqHubClientError.h"

const char* const kHubClientBadMessageText = "Incoming json could not be parsed properly";
const char* const kHubClientBadMessagePrefix = "Error occured with message, id=";
const char* const kHubClientResultNotSetText = "result value not set";
const char* const kHubClientNotConnectedText =
    "Can't call method - client is not connected! Call connect and wait for succesfull onConnected first";
