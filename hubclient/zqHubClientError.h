#pragma once

#include <string>

// What a callback of the hub client learns about a failure. A code of 0 means
// success, and callers test the code alone, so every failure carries a code
// other than 0.
struct zqHubClientError {
    // Where the failure arose.
    enum Category {
        kCategoryNone = 0,
        // Misuse of the client, or a received text of the wrong shape.
        kCategoryClient = 1,
        // The peer answered with a JSON-RPC error object.
        kCategoryResponse = 2,
        // The connection failed or broke; the code is the system error's.
        kCategoryConnection = 3,
        // Creating the client failed; the code is the system error's.
        kCategoryCreate = 4
    };

    // Codes of kCategoryClient.
    enum ClientCode { kCodeBadMessage = 2, kCodeNotConnected = 5 };

    int category = kCategoryNone;
    int code = 0;
    std::string message;

    bool isError() const { return code != 0; }
};

// The texts of kCategoryClient.
extern const char* const kHubClientBadMessageText;
extern const char* const kHubClientBadMessagePrefix;
extern const char* const kHubClientResultNotSetText;
extern const char* const kHubClientNotConnectedText;
