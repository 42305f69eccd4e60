#pragma once

#include "logging/Appender.h"

#include <fstream>
#include <memory>
#include <string>

namespace boost { namespace posix_time { class ptime; } }

// Writes one rolling log file in the logs directory. Reached only under the
// root's lock or from the main thread, so it keeps no lock of its own.
class FileAppender : public logging::Appender {
public:
    // A file rolls once a line takes it past this many bytes.
    static constexpr std::streamoff kRollSize = 134217728;

    FileAppender();

    bool openLogFile();
    void setLevel(int level) override;
    void append(int level, const std::string& line) override;

    bool isGood() const { return mStream && mStream->good(); }

    // The file name for a base name opened at the given UTC time.
    static std::string fileName(const std::string& baseName, const boost::posix_time::ptime& time);

    std::string mBaseName;

private:
    int mLevel;
    std::shared_ptr<std::ofstream> mStream;
};
