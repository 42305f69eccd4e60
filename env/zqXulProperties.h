#pragma once

#include <boost/property_tree/ptree.hpp>

#include <map>
#include <string>

// The system's access to its ini files: the suite's read-only
// application.ini (read once and kept), hub.ini, installid.ini and the
// storage file. Main thread only.
class zqXulProperties {
public:
    static const boost::property_tree::ptree& getApplicationIni();
    // The same; readError gets the reader's text when the file is not valid
    // ini (the tree is then empty), "" otherwise.
    static const boost::property_tree::ptree& getApplicationIni(std::string& readError);

    static bool saveOrReplaceHubIni(int port, const std::string& token);
    static bool getHubIni(int& port, std::string& token);
    static bool getHubIniWithRetries(int& port, std::string& token, int tries);

    static bool needGenerateInstallId();
    static bool generateInstallId(const std::string& id);

    static bool saveHubStorage(const std::map<std::string, std::string>& entries);
    static bool tryReadHubStorage(std::map<std::string, std::string>& entries);
    // Whether the storage file gives the key, or the value, back unchanged
    // after a restart; saveHubStorage refuses entries that fail either.
    static bool isStorableKey(const std::string& key);
    static bool isStorableValue(const std::string& value);
};
