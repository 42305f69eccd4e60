#pragma once

#include <string>

// The process-wide list of web domains the Flash bridge trusts, each with the
// protocol it is trusted under. The hub's event loop fills and empties it;
// the bridge's polling thread reads it. Every operation holds the list's own
// mutex for its whole length and calls nothing while it does, so that mutex
// is always the innermost lock of the process.
class zqFlashSecureDomains {
public:
    zqFlashSecureDomains() = delete;

    static void clear();
    // protocol + "://" + domain; the split is at the first "://" and both
    // parts are kept exactly as given. True when the domain was new; an
    // already listed domain keeps the protocol it was first added with.
    static bool addUrl(const std::string& url);
    static bool isKnownDomain(const std::string& domain);
    // The exact domain decides when it is listed; otherwise its parent after
    // the first "." (one label only).
    static bool isSecure(const std::string& domain, const std::string& protocol);
    // The protocol of exactly this domain, empty when it is not listed.
    static std::string getProtocol(const std::string& domain);
};
