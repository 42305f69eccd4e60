/*
 * Keeps one global domain-to-protocol map behind sMutex; addUrl splits a URL into the two,
 * isSecure tries the domain and then its parent, and getProtocol looks up the exact domain only.
 */
#include "flash/zqFlashSecureDomains.h"

#include <map>
#include <mutex>

namespace {

const std::string kSchemeSeparator = "://";

// Built before main and never destroyed before the threads that use them end.
std::mutex sMutex;
std::map<std::string, std::string> sDomains;

} // namespace

void zqFlashSecureDomains::clear()
{
    std::lock_guard<std::mutex> lock(sMutex);
    sDomains.clear();
}

bool zqFlashSecureDomains::addUrl(const std::string& url)
{
    const std::string::size_type separator = url.find(kSchemeSeparator);
    if (separator == std::string::npos)
        return false;
    std::string protocol = url.substr(0, separator);
    std::string domain = url.substr(separator + kSchemeSeparator.size());
    std::lock_guard<std::mutex> lock(sMutex);
    return sDomains.emplace(std::move(domain), std::move(protocol)).second;
}

bool zqFlashSecureDomains::isKnownDomain(const std::string& domain)
{
    std::lock_guard<std::mutex> lock(sMutex);
    return sDomains.count(domain) != 0;
}

bool zqFlashSecureDomains::isSecure(const std::string& domain, const std::string& protocol)
{
    std::lock_guard<std::mutex> lock(sMutex);
    auto entry = sDomains.find(domain);
    if (entry == sDomains.end()) {
        const std::string::size_type dot = domain.find('.');
        if (dot == std::string::npos)
            return false;
        entry = sDomains.find(domain.substr(dot + 1));
        if (entry == sDomains.end())
            return false;
    }
    // A listed domain with another protocol is not secure: with "example.com" listed under https,
    // an http host there fails.
    return entry->second == protocol;
}

std::string zqFlashSecureDomains::getProtocol(const std::string& domain)
{
    std::lock_guard<std::mutex> lock(sMutex);
    const auto entry = sDomains.find(domain);
    return entry == sDomains.end() ? std::string() : entry->second;
}
