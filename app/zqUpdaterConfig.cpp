#include "app/zqUpdaterConfig.h"

#include "env/zqDirectories.h"
#include "env/zqPlatform.h"
#include "logging/Logger.h"

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <sstream>

static logging::Logger sLogger("zqHub.zqUpdaterConfig");

namespace fs = boost::filesystem;

namespace {

const char* const kStateKey = "state";

} // namespace

bool zqUpdaterConfig::readState(int& state)
{
    const fs::path file(zqDirectories::getUpdateStateIniFile());
    try {
        // A file that cannot be opened reads as empty, which has no "state".
        std::ifstream in(file.string());
        boost::property_tree::ptree tree;
        boost::property_tree::read_ini(in, tree);
        const int value = tree.get<int>(kStateKey);
        state = value;
    } catch (const std::exception& e) {
        ZQ_INFO(sLogger, "zqUpdaterConfig::readState: got exception: " << e.what());
        return false;
    }
    ZQ_INFO(sLogger, "zqUpdaterConfig::readState: state: " << state << ", file: " << file);
    return true;
}

bool zqUpdaterConfig::writeState(int state)
{
    boost::property_tree::ptree tree;
    tree.put(kStateKey, state);
    std::ostringstream bytes;
    boost::property_tree::write_ini(bytes, tree);

    const fs::path file(zqDirectories::getUpdateStateIniFile());
    ZQ_INFO(sLogger, "zqUpdaterConfig::writeState: " << state << " - file: " << file);
    // Replaced whole, never truncated in place: a crash or a full disk while
    // writing would otherwise leave an empty file, which reads as state 0 and
    // silently ends the verification of an update.
    bool written = false;
    try {
        written = zqPlatform::replaceFile(file.string(), std::string(), bytes.str());
    } catch (const std::exception& e) {
        ZQ_ERROR(sLogger, "zqUpdaterConfig::writeState: " << e.what());
    }
    if (!written)
        ZQ_ERROR(sLogger, "zqUpdaterConfig::writeState: " << file << " - file not found");
    return written;
}
