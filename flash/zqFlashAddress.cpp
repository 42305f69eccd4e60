/*
 * Parses, builds and prints LocalConnection names. Every path that sets the login sets it to the
 * constant "login", so names from peers and names made here compare and print alike.
 */
#include "flash/zqFlashAddress.h"

#include "flash/zqFlashSecureDomains.h"

#include <tuple>

namespace {

const std::string kLogin = "login";

} // namespace

zqFlashAddress zqFlashAddress::parse(const std::string& name)
{
    zqFlashAddress address;
    const std::string::size_type colon = name.find(':');
    // A missing colon, or nothing after it, rejects the name before the domain lookup.
    if (colon == std::string::npos || colon + 1 == name.size())
        return address;
    std::string domain = name.substr(0, colon);
    if (!zqFlashSecureDomains::isKnownDomain(domain))
        return address;
    address.mDomain = std::move(domain);

    const std::string::size_type kindStart = colon + 1;
    const std::string::size_type firstAt = name.find('@', kindStart);
    if (firstAt == std::string::npos || firstAt + 1 == name.size())
        return address;
    // Example: "d:chat@bob@7:x@y" with d known gives kind "chat" and id "7:x@y"; "bob" is dropped.
    const std::string::size_type secondAt = name.find('@', firstAt + 1);
    if (secondAt == std::string::npos || secondAt + 1 == name.size())
        return address;
    // What a peer wrote between the two "@" is dropped; ":" and "@" after
    // the second one belong to the id.
    address.mKind = name.substr(kindStart, firstAt - kindStart);
    address.mLogin = kLogin;
    address.mId = name.substr(secondAt + 1);
    return address;
}

zqFlashAddress zqFlashAddress::make(const std::string& domain, const std::string& kind, const std::string& login,
                                    const std::string& id)
{
    zqFlashAddress address;
    address.mDomain = domain;
    address.assign(kind, login, id);
    return address;
}

void zqFlashAddress::assign(const std::string& kind, const std::string& login, const std::string& id)
{
    mKind = kind;
    setLogin(login);
    mId = id;
}

// The argument is ignored, so every way of setting the login gives the same value.
void zqFlashAddress::setLogin(const std::string& /*login*/)
{
    mLogin = kLogin;
}

zqFlashAddress zqFlashAddress::normalized() const
{
    zqFlashAddress address(*this);
    address.setLogin(kLogin);
    return address;
}

std::string zqFlashAddress::localName() const
{
    return mKind + "@" + kLogin + "@" + mId;
}

std::string zqFlashAddress::fullName() const
{
    return mDomain + ":" + localName();
}

std::string zqFlashAddress::hostName() const
{
    return kLogin + "." + mDomain;
}

bool zqFlashAddress::operator<(const zqFlashAddress& other) const
{
    // The login stays out of the comparison, so addresses that differ only there are equivalent
    // keys in ordered containers.
    return std::tie(mDomain, mKind, mId) < std::tie(other.mDomain, other.mKind, other.mId);
}
