/*
 * Keeps a string-to-string table for clients, loaded from the hub storage file when the object is
 * built and written back whole after each change. The four handlers read their parameters and call
 * getValue, setValue or removeValue. Both changing calls save at once and, if the save fails, put
 * the table back as it was before raising. Keys are kept in sorted order, which lets the list
 * handler find every key with a given prefix in one forward walk.
 */
#include "methods/zqMethodStorage.h"

#include "env/zqDirectories.h"
#include "env/zqXulProperties.h"
#include "hub/zqHubException.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

#include <boost/filesystem/path.hpp>

#include <sstream>
#include <stdexcept>

static logging::Logger sLogger("zqHub.zqMethodStorage");

namespace {

// Shared text of the error raised when a requested key is absent.
const std::string kNoKeyText = "Key not found in storage.";

std::string cannotBeStored(const std::string& name) { return "\"" + name + "\" property cannot be stored"; }

} // namespace

std::shared_ptr<zqMethodStorage> zqMethodStorage::create()
{
    return std::shared_ptr<zqMethodStorage>(new zqMethodStorage());
}

// The table is complete before the hub takes its first client; a missing or
// broken file leaves it empty (the file layer logs why).
zqMethodStorage::zqMethodStorage() { load(); }

zqMethodTable zqMethodStorage::getMethods()
{
    zqMethodTable table;
    table[kMethodStorageList] = bindMethodHandler(shared_from_this(), &zqMethodStorage::handleList);
    table[kMethodStorageAdd] = bindMethodHandler(shared_from_this(), &zqMethodStorage::handleAdd);
    table[kMethodStorageGet] = bindMethodHandler(shared_from_this(), &zqMethodStorage::handleGet);
    table[kMethodStorageRemove] = bindMethodHandler(shared_from_this(), &zqMethodStorage::handleRemove);
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodStorage::handleList(std::shared_ptr<zqHub> /*hub*/,
                                                             std::shared_ptr<zqMethodMessage> message)
{
    std::string prefix;
    getProperty(prefix, message->getParams(), kFilterPrefix);

    // For example, with keys "a", "ab", "abc" and "ac" and the prefix "ab", the walk starts at
    // "ab", takes "abc" and stops at "ac"; an empty prefix lists every key.
    zqJson::Array keys;
    // Every key with the prefix sorts at or after the prefix itself and
    // before the first key without it.
    for (auto it = mValues.lower_bound(prefix); it != mValues.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
        keys.push_back(zqJson::Value(it->first));
    message->setOutResult(zqJson::Value(std::move(keys)));
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodStorage::handleAdd(std::shared_ptr<zqHub> /*hub*/,
                                                            std::shared_ptr<zqMethodMessage> message)
{
    const zqJson::Object params = message->getParams();
    std::string key;
    std::string value;
    getProperty(key, params, kKey);
    getProperty(value, params, kValue);
    setValue(key, value);
    // The answer is true even when the value was already stored and nothing was written.
    message->setOutResultTrue();
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodStorage::handleGet(std::shared_ptr<zqHub> /*hub*/,
                                                            std::shared_ptr<zqMethodMessage> message)
{
    std::string key;
    getProperty(key, message->getParams(), kKey);
    message->setOutResult(zqJson::Value(getValue(key)));
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodStorage::handleRemove(std::shared_ptr<zqHub> /*hub*/,
                                                               std::shared_ptr<zqMethodMessage> message)
{
    std::string key;
    getProperty(key, message->getParams(), kKey);
    // false when the key was absent, in which case the file is not rewritten.
    message->setOutResult(zqJson::Value(removeValue(key)));
    return message;
}

std::string zqMethodStorage::getValue(const std::string& key) const
{
    const auto found = mValues.find(key);
    if (found == mValues.end())
        throw zqStorageNoKeyException(kNoKeyText);
    return found->second;
}

bool zqMethodStorage::setValue(const std::string& key, const std::string& value)
{
    // Refused up front: such an entry would come back changed after a
    // restart, or make every later save of the whole table fail.
    if (!zqXulProperties::isStorableKey(key))
        throw zqHubPropertyException(cannotBeStored(kKey));
    if (!zqXulProperties::isStorableValue(value))
        throw zqHubPropertyException(cannotBeStored(kValue));

    const auto found = mValues.find(key);
    // Storing the same value again skips the write and returns false.
    if (found != mValues.end() && found->second == value)
        return false;

    // On a failed save memory goes back to what the file holds, so the
    // caller's error answer is the whole truth.
    const bool existed = found != mValues.end();
    std::string previous;
    // The old value is swapped out rather than copied, and it is swapped back if the save fails.
    if (existed)
        previous.swap(found->second);
    mValues[key] = value;
    try {
        save();
    } catch (...) {
        if (existed)
            mValues[key].swap(previous);
        else
            mValues.erase(key);
        throw;
    }
    return true;
}

bool zqMethodStorage::removeValue(const std::string& key)
{
    const auto found = mValues.find(key);
    if (found == mValues.end())
        return false;

    // Moved out before the erase so that a failed save can put the entry back.
    std::string previous = std::move(found->second);
    mValues.erase(found);
    try {
        save();
    } catch (...) {
        mValues[key] = std::move(previous);
        throw;
    }
    return true;
}

void zqMethodStorage::load() { zqXulProperties::tryReadHubStorage(mValues); }

void zqMethodStorage::save() const
{
    // Used when saveHubStorage reports failure by returning false instead of throwing.
    std::string why = "the file could not be created";
    try {
        if (zqXulProperties::saveHubStorage(mValues))
            return;
    } catch (const std::exception& e) {
        why = e.what();
    }
    std::ostringstream text;
    text << "can't write the storage file " << boost::filesystem::path(zqDirectories::getHubStorageFile());
    ZQ_ERROR(sLogger, "zqMethodStorage::save: " << text.str() << ": " << why);
    // The raised error names only the file; the reason is in the log.
    throw std::runtime_error(text.str());
}
