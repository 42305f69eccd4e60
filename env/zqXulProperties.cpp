#include "env/zqXulProperties.h"

#include "env/zqDirectories.h"
#include "env/zqPlatform.h"
#include "hub/zqToken.h"
#include "logging/Logger.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include <chrono>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

static logging::Logger sLogger("zqHub.zqXulProperties");

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

namespace {

const char* const kPortKey = "port";
const char* const kInstallIdKey = "App.InstallId";

ptree& applicationIni()
{
    static ptree tree;
    return tree;
}

bool gApplicationIniLoaded = false;

std::string iniText(const ptree& tree)
{
    std::ostringstream text;
    boost::property_tree::write_ini(text, tree);
    return text.str();
}

ptree readIni(const fs::path& file)
{
    std::ifstream in(file.string());
    if (!in)
        throw std::runtime_error("can't open " + file.string());
    ptree tree;
    boost::property_tree::read_ini(in, tree);
    return tree;
}

// An optional sign and digits within the range of int, nothing else.
int parsePort(const boost::optional<std::string>& value)
{
    if (!value)
        return 0;
    try {
        return boost::lexical_cast<int>(*value);
    } catch (const boost::bad_lexical_cast&) {
        return 0;
    }
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }
// Everything the ini reader trims from the ends of a key, line breaks aside.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

} // namespace

// One ini line must carry the key unchanged and read it back as the same
// top-level key.
bool zqXulProperties::isStorableKey(const std::string& key)
{
    if (key.empty() || isBlank(key.front()) || isBlank(key.back()))
        return false;
    if (key.front() == ';' || key.front() == '#' || key.front() == '[')
        return false;
    for (char c : key) {
        if (c == '=' || isLineBreak(c))
            return false;
    }
    return true;
}

// The reader trims the ends of a value as it does a key's, so a value with
// blanks at either end would come back changed after the next start.
bool zqXulProperties::isStorableValue(const std::string& value)
{
    if (!value.empty() && (isBlank(value.front()) || isBlank(value.back())))
        return false;
    for (char c : value) {
        if (isLineBreak(c))
            return false;
    }
    return true;
}

namespace {

// A storage file that cannot be read would be lost by overwriting it; it is
// kept under a new name for the user or support to look at.
void moveAsideIfUnreadable(const fs::path& file)
{
    try {
        readIni(file);
        return;
    } catch (const std::exception& e) {
        fs::path aside;
        const std::string stamp = boost::posix_time::to_iso_string(boost::posix_time::second_clock::universal_time());
        for (int n = 0; aside.empty() || fs::exists(aside); ++n)
            aside = file.string() + ".unreadable-" + stamp + (n ? "-" + std::to_string(n) : std::string());
        ZQ_ERROR(sLogger, "zqXulProperties::saveHubStorage: unreadable storage file " << file
                 << " moved aside to: " << aside << " e=" << e.what());
        fs::rename(file, aside);
    }
}

} // namespace

const ptree& zqXulProperties::getApplicationIni()
{
    std::string readError;
    return getApplicationIni(readError);
}

const ptree& zqXulProperties::getApplicationIni(std::string& readError)
{
    readError.clear();
    if (gApplicationIniLoaded)
        return applicationIni();
    const fs::path file(zqDirectories::getAppIniFile());
    std::ifstream in(file.string());
    if (!in) {
        ZQ_ERROR(sLogger, "zqXulProperties::appendProfilePath: " << file << " - file not found");
        return applicationIni();
    }
    // A broken file must not take the hub down: it reads as empty and is tried again.
    try {
        ptree tree;
        boost::property_tree::read_ini(in, tree);
        applicationIni() = tree;
        gApplicationIniLoaded = true;
    } catch (const std::exception& e) {
        readError = e.what();
        ZQ_ERROR(sLogger, "zqXulProperties::getApplicationIni: " << file << " - unreadable: " << readError);
    }
    return applicationIni();
}

bool zqXulProperties::saveOrReplaceHubIni(int port, const std::string& token)
{
    ptree tree;
    tree.push_back(ptree::value_type(kTokenKey, ptree(token)));
    tree.push_back(ptree::value_type(kPortKey, ptree(std::to_string(port))));
    const fs::path file(zqDirectories::getHubIniFile());
    try {
        // The token must never be readable by others, not even for a moment:
        // the file is born private and appears whole. It is not forced to the
        // disk: the suite waits for it at every start, and after a system
        // crash the next start writes it anew.
        if (!zqPlatform::replaceFile(file.string(), std::string(), iniText(tree),
                                     zqPlatform::Durability::Unsynced)) {
            ZQ_ERROR(sLogger, "zqXulProperties::saveOrReplaceHubIni: " << file << " - file not found");
            return false;
        }
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqXulProperties::saveOrReplaceHubIni: can't write e=" << e.what());
        return false;
    }
    return true;
}

bool zqXulProperties::getHubIni(int& port, std::string& token)
{
    try {
        const fs::path file(zqDirectories::getHubIniFile());
        std::ifstream in(file.string());
        if (!in) {
            ZQ_ERROR(sLogger, "zqXulProperties::getHubIni: " << file << " - file not found");
            return false;
        }
        ptree tree;
        boost::property_tree::read_ini(in, tree);
        bool ok = true;
        port = parsePort(tree.get_optional<std::string>(kPortKey));
        if (port == 0) {
            ZQ_ERROR(sLogger, "zqXulProperties::getHubIni:  - no port saved in .ini file");
            ok = false;
        }
        token = tree.get<std::string>(kTokenKey, kTokenMissing);
        if (token == kTokenMissing) {
            ZQ_ERROR(sLogger, "zqXulProperties::getHubIni:  - no token saved in .ini file");
            ok = false;
        }
        return ok;
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqXulProperties::getHubIni: exception:" << e.what());
        return false;
    }
}

bool zqXulProperties::getHubIniWithRetries(int& port, std::string& token, int tries)
{
    for (int i = 0; i < tries; ++i) {
        if (getHubIni(port, token))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool zqXulProperties::needGenerateInstallId()
{
    try {
        const fs::path file(zqDirectories::getInstallIdIniFile());
        std::ifstream in(file.string());
        if (!in)
            return true;
        ptree tree;
        boost::property_tree::read_ini(in, tree);
        return tree.get<std::string>(kInstallIdKey, "").size() != 32;
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqXulProperties::needGenerateInstallId: exception: " << e.what());
        return true;
    }
}

bool zqXulProperties::generateInstallId(const std::string& id)
{
    const fs::path file(zqDirectories::getInstallIdIniFile());
    ZQ_INFO(sLogger, "zqXulProperties::generateInstallId: writing new installId: " << id << " to: " << file);
    ptree tree;
    try {
        std::ifstream in(file.string());
        if (in)
            boost::property_tree::read_ini(in, tree);
    } catch (const std::exception& e) {
        ZQ_INFO(sLogger, "zqXulProperties::generateInstallId: read exception:" << e.what());
        tree.clear();
    }
    try {
        tree.put(kInstallIdKey, id);
        // Laid out before the file is touched: a tree the writer refuses leaves the old file.
        if (!zqPlatform::replaceFile(file.string(), std::string(), iniText(tree)))
            throw std::runtime_error("can't create a file next to " + file.string());
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqXulProperties::generateInstallId: write exception:" << e.what());
        return false;
    }
    return true;
}

bool zqXulProperties::saveHubStorage(const std::map<std::string, std::string>& entries)
{
    ptree tree;
    for (const auto& entry : entries) {
        if (!isStorableKey(entry.first) || !isStorableValue(entry.second)) {
            ZQ_ERROR(sLogger, "zqXulProperties::saveHubStorage: refusing an entry that the storage file cannot hold");
            throw std::invalid_argument("zqXulProperties::saveHubStorage: entry cannot be stored");
        }
        // The whole key names the entry: a dot inside it must not open a section.
        tree.push_back(ptree::value_type(entry.first, ptree(entry.second)));
    }
    const std::string text = iniText(tree);

    const fs::path file(zqDirectories::getHubStorageFile());
    const fs::path temporary(zqDirectories::getHubStorageTmpFile());
    if (fs::exists(file)) {
        moveAsideIfUnreadable(file);
        if (fs::exists(file))
            ZQ_INFO(sLogger, "zqXulProperties::saveHubStorage saving to temp file first");
    }
    if (!zqPlatform::replaceFile(file.string(), temporary.string(), text)) {
        ZQ_ERROR(sLogger, "zqXulProperties::saveHubStorage: " << temporary
                 << " - file not found (could not be created)");
        return false;
    }
    return true;
}

bool zqXulProperties::tryReadHubStorage(std::map<std::string, std::string>& entries)
{
    entries.clear();
    try {
        const fs::path file(zqDirectories::getHubStorageFile());
        if (!fs::exists(file)) {
            ZQ_INFO(sLogger, "zqXulProperties::tryReadHubStorage storage file not found, first run?");
            return false;
        }
        const ptree tree = readIni(file);
        for (const auto& entry : tree) {
            // Such an entry (from a section head like [a=b], [], [;x] or [#x])
            // could never be written back: kept, it would make every later
            // save of the whole table fail.
            if (!isStorableKey(entry.first) || !isStorableValue(entry.second.data())) {
                ZQ_WARN(sLogger, "zqXulProperties::tryReadHubStorage: leaving out an entry that the storage file "
                                 "cannot hold: " << std::quoted(entry.first));
                continue;
            }
            entries.insert(std::make_pair(entry.first, entry.second.data()));
        }
        return true;
    } catch (const std::exception& e) {
        entries.clear();
        ZQ_ERROR(sLogger, "zqXulProperties::tryReadHubStorage exception: " << e.what());
        return false;
    }
}
