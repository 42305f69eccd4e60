/*
 * Keeps a multimap from URL to the connection that offered a callback method for it. registerUrl
 * adds an entry for the sender. unregisterUrl removes the sender's first entry for a URL and fails
 * when there is none. participantLeft clears all entries of a closed connection.
 */
#include "methods/zqMethodOsZQProtocol.h"

#include "hub/zqHubException.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"


std::shared_ptr<zqMethodOsZQProtocol> zqMethodOsZQProtocol::create()
{
    return std::shared_ptr<zqMethodOsZQProtocol>(new zqMethodOsZQProtocol());
}

zqMethodTable zqMethodOsZQProtocol::getMethods()
{
    zqMethodTable table;
    table[kMethodOsZQProtocolRegisterUrl] = bindMethodHandler(shared_from_this(), &zqMethodOsZQProtocol::registerUrl);
    table[kMethodOsZQProtocolUnregisterUrl] =
        bindMethodHandler(shared_from_this(), &zqMethodOsZQProtocol::unregisterUrl);
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodOsZQProtocol::registerUrl(std::shared_ptr<zqHub>,
                                                                   std::shared_ptr<zqMethodMessage> message)
{
    const zqJson::Object params = message->getParams();
    const zqJson::Value& url = findProperty(params, kUrl);
    const zqJson::Value& callbackMethod = findProperty(params, kCallbackMethod);
    // Both members are checked before anything is stored, so a bad request leaves the table
    // unchanged.
    requireString(url, "\"url\" property not a string");
    requireString(callbackMethod, "\"callback_method\" property not a string");

    // Repeated registrations of one URL by one connection each add an entry, even with the same
    // callback.
    mUrlHandlers.insert(std::make_pair(url.getStr(), zqUrlHandler{message->getAnswer(), callbackMethod.getStr()}));
    message->setOutResultTrue();
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodOsZQProtocol::unregisterUrl(std::shared_ptr<zqHub>,
                                                                     std::shared_ptr<zqMethodMessage> message)
{
    const zqJson::Object params = message->getParams();
    const zqJson::Value& url = findProperty(params, kUrl);
    requireString(url, "\"url\" property not a string");

    // Only the sender's oldest entry goes, whatever its callback method.
    const auto range = mUrlHandlers.equal_range(url.getStr());
    for (auto entry = range.first; entry != range.second; ++entry) {
        if (entry->second.mParticipant == message->getAnswer()) {
            mUrlHandlers.erase(entry);
            message->setOutResultTrue();
            return message;
        }
    }
    // Reached when the URL has no entry from this sender, including when nobody registered it at
    // all.
    throw zqOsZQProtocolUnregisterUrlException("Error: not found.");
}

void zqMethodOsZQProtocol::participantLeft(std::shared_ptr<zqHub>, std::shared_ptr<zqHubParticipant> participant)
{
    for (auto entry = mUrlHandlers.begin(); entry != mUrlHandlers.end();) {
        // erase returns the next iterator, keeping the walk valid while entries go.
        if (entry->second.mParticipant == participant)
            entry = mUrlHandlers.erase(entry);
        else
            ++entry;
    }
}
