#pragma once

#include "hub/zqMethod.h"

#include <map>
#include <memory>
#include <string>

// The hub's persistent key/value table for the suite's applications: the
// "storage." methods, kept in hubStorage.ini and read once at creation. The
// first client start reads the key "autostart" from it.
class zqMethodStorage : public zqMethod, public std::enable_shared_from_this<zqMethodStorage> {
public:
    // Ordered by unsigned byte value, a key's beginning before the key.
    using Values = std::map<std::string, std::string>;

    static std::shared_ptr<zqMethodStorage> create();

    zqMethodTable getMethods() override;

    std::shared_ptr<zqMethodMessage> handleList(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);
    std::shared_ptr<zqMethodMessage> handleAdd(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);
    std::shared_ptr<zqMethodMessage> handleGet(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);
    std::shared_ptr<zqMethodMessage> handleRemove(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);

    // Raises zqStorageNoKeyException (10130) for a key that is not stored.
    std::string getValue(const std::string& key) const;
    // Stores and saves when the value is new; returns whether it was. A key
    // or value the file cannot give back unchanged raises
    // zqHubPropertyException (-32600) before anything changes; a failed save
    // puts the old entry back and raises.
    bool setValue(const std::string& key, const std::string& value);
    // Erases and saves when the key was there; returns whether it was. A
    // failed save puts the entry back and raises.
    bool removeValue(const std::string& key);

    // Replaces the whole table by the file's content.
    void load();
    // Writes the whole table; raises std::runtime_error naming the file when
    // the file did not take it.
    void save() const;

private:
    zqMethodStorage();

    Values mValues;
};
