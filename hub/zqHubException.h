/*
 * Defines the exception types the hub raises and the error codes it writes without one. Each
 * subclass only fixes a numeric code in its constructor and passes the reason through, so a
 * handler that catches the base by reference needs just the public code and reason fields to build
 * the error response. The subclasses add no state of their own. The constants at the end cover the
 * codes and texts that no class carries.
 */
#pragma once

// The failures the hub's own code raises. The router answers each with a
// JSON-RPC error whose "code" is the class's code and whose "message" is the
// reason. Raise by value, catch by reference to zqHubException.

#include <exception>
#include <string>

// Holds both values as public, non-const fields, so they stay readable through a base reference
// and can also be changed after construction.
class zqHubException : public std::exception {
public:
    zqHubException(int code, const std::string& reason) : code(code), reason(reason) {}
    // The returned pointer points into reason, so it stays valid only while this exception object
    // lives and reason is left unchanged.
    const char* what() const noexcept override { return reason.c_str(); }

    int code;
    std::string reason;
};

// Shares -32600 with zqHubInvalidRequestException, so the code in an error response cannot tell
// the two apart; only a catch on the type can.
class zqHubPropertyException : public zqHubException {
public:
    explicit zqHubPropertyException(const std::string& reason) : zqHubException(-32600, reason) {}
};

class zqHubInvalidRequestException : public zqHubException {
public:
    explicit zqHubInvalidRequestException(const std::string& reason) : zqHubException(-32600, reason) {}
};

class zqMethodNotFoundException : public zqHubException {
public:
    explicit zqMethodNotFoundException(const std::string& reason) : zqHubException(-32601, reason) {}
};

class zqHubInternalErrorException : public zqHubException {
public:
    // Uses the same -32603 as kInternalErrorCode, so an error response with that code may come
    // from this class or from any other std::exception the router caught.
    explicit zqHubInternalErrorException(const std::string& reason) : zqHubException(-32603, reason) {}
};

// Its -32801 sits next to kConnectionLostCode, -32802, which has no class of its own.
class zqTargetNotFoundException : public zqHubException {
public:
    explicit zqTargetNotFoundException(const std::string& reason) : zqHubException(-32801, reason) {}
};

class zqRunAppExecutableNotFound : public zqHubException {
public:
    explicit zqRunAppExecutableNotFound(const std::string& reason) : zqHubException(-32900, reason) {}
};

class zqRunAppGetRunningZQAppsArgumentsEmpty : public zqHubException {
public:
    explicit zqRunAppGetRunningZQAppsArgumentsEmpty(const std::string& reason) : zqHubException(-32902, reason) {}
};

// The first three codes here run 10010, 10020, 10030 in steps of ten, while the classes after them
// take 10031 to 10034 one apart. A new class must avoid every value already used in this file,
// since the response carries only the number.
class zqClientsRegisterInstanceException : public zqHubException {
public:
    explicit zqClientsRegisterInstanceException(const std::string& reason) : zqHubException(10010, reason) {}
};

class zqClientsRegisterConnectionException : public zqHubException {
public:
    explicit zqClientsRegisterConnectionException(const std::string& reason) : zqHubException(10020, reason) {}
};

class zqClientsRegisterNameException : public zqHubException {
public:
    explicit zqClientsRegisterNameException(const std::string& reason) : zqHubException(10030, reason) {}
};

class zqClientsInvalidToken : public zqHubException {
public:
    explicit zqClientsInvalidToken(const std::string& reason) : zqHubException(10031, reason) {}
};

class zqClientsClientNotRegistered : public zqHubException {
public:
    explicit zqClientsClientNotRegistered(const std::string& reason) : zqHubException(10032, reason) {}
};

class zqClientsClientRegisteredWithoutPID : public zqHubException {
public:
    explicit zqClientsClientRegisteredWithoutPID(const std::string& reason) : zqHubException(10033, reason) {}
};

class zqClientsClientCouldNotBeRestarted : public zqHubException {
public:
    explicit zqClientsClientCouldNotBeRestarted(const std::string& reason) : zqHubException(10034, reason) {}
};

class zqObserveInstanceNameNotFoundException : public zqHubException {
public:
    explicit zqObserveInstanceNameNotFoundException(const std::string& reason) : zqHubException(10040, reason) {}
};

class zqCantUnregisterNotRegistered : public zqHubException {
public:
    explicit zqCantUnregisterNotRegistered(const std::string& reason) : zqHubException(10080, reason) {}
};

class zqClientsUnregisterInstanceException : public zqHubException {
public:
    explicit zqClientsUnregisterInstanceException(const std::string& reason) : zqHubException(10110, reason) {}
};

class zqClientsUnregisterException : public zqHubException {
public:
    explicit zqClientsUnregisterException(const std::string& reason) : zqHubException(10120, reason) {}
};

class zqStorageNoKeyException : public zqHubException {
public:
    explicit zqStorageNoKeyException(const std::string& reason) : zqHubException(10130, reason) {}
};

class zqOsZQProtocolUnregisterUrlException : public zqHubException {
public:
    explicit zqOsZQProtocolUnregisterUrlException(const std::string& reason) : zqHubException(10140, reason) {}
};

class zqClientsCurrentInstanceClientNameException : public zqHubException {
public:
    explicit zqClientsCurrentInstanceClientNameException(const std::string& reason) : zqHubException(10310, reason) {}
};

class zqClientsCurrentInstanceInstanceException : public zqHubException {
public:
    explicit zqClientsCurrentInstanceInstanceException(const std::string& reason) : zqHubException(10320, reason) {}
};

class zqMulticastWithIDException : public zqHubException {
public:
    // This class and the next two take 10910, 10911 and 10912 in order.
    explicit zqMulticastWithIDException(const std::string& reason) : zqHubException(10910, reason) {}
};

class zqTokenNotFound : public zqHubException {
public:
    explicit zqTokenNotFound(const std::string& reason) : zqHubException(10911, reason) {}
};

class zqHubShuttingDown : public zqHubException {
public:
    explicit zqHubShuttingDown(const std::string& reason) : zqHubException(10912, reason) {}
};

// Codes written into an error response directly, with no exception class.
const int kParseErrorCode = -32700;         // "parse error in line:" ... for a line that is not JSON
const int kInternalErrorCode = -32603;      // "error:" + the text of any other std::exception
const int kConnectionLostCode = -32802;     // a forwarded request whose connection closed
const int kAccessDeniedCode = 10410;        // a Flash secure-domain method from a non-TCP participant
const int kCrashUnsuccessfulCode = 10510;   // the crash method returned without crashing

// Being const at namespace scope in a header, each of these strings has internal linkage, so every
// source file that includes the header builds its own copy.
const std::string kConnectionLostText = "connection to client lost";
const std::string kAccessDeniedText = "access denied";
const std::string kCrashUnsuccessfulText = "zqhub crash unsuccessfull";
