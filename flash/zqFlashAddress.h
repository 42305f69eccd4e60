#pragma once

#include <string>

// A LocalConnection connection name in parsed form: domain ":" kind "@" login
// "@" id. The bridge always writes the login as "login", whatever a peer used,
// and leaves it out of the ordering, so two names that differ only in their
// login stand for one connection.
class zqFlashAddress {
public:
    zqFlashAddress() = default;
    zqFlashAddress(const zqFlashAddress&) = default;
    zqFlashAddress& operator=(const zqFlashAddress&) = default;

    // Accepts only a name whose domain the secure-domain list holds exactly;
    // anything unacceptable leaves domain, kind and id empty (invalid).
    static zqFlashAddress parse(const std::string& name);
    // The login argument is ignored: login is "login".
    static zqFlashAddress make(const std::string& domain, const std::string& kind, const std::string& login,
                               const std::string& id);

    void assign(const std::string& kind, const std::string& login, const std::string& id);
    void setLogin(const std::string& login);
    zqFlashAddress normalized() const;

    const std::string& domain() const { return mDomain; }
    const std::string& kind() const { return mKind; }
    const std::string& login() const { return mLogin; }
    const std::string& id() const { return mId; }
    bool isValid() const { return !mDomain.empty() && !mKind.empty() && !mId.empty(); }

    // kind "@login@" id
    std::string localName() const;
    // domain ":" localName
    std::string fullName() const;
    // "login." domain
    std::string hostName() const;

    // Domain, then kind, then id, byte by byte; the login takes no part.
    bool operator<(const zqFlashAddress& other) const;

private:
    std::string mDomain;
    std::string mKind;
    std::string mLogin;
    std::string mId;
};
