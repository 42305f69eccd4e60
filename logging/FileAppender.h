#pragma once

#include "logging/Appender.h"

#include <cstdint>
#include <ios>
#include <string>

namespace boost { namespace posix_time { class ptime; } }

// Writes one rolling log file in the logs directory. Reached only under the
// root's lock or from the main thread, so it keeps no lock of its own.
class FileAppender : public logging::Appender {
public:
    // A file rolls once a line takes it past this many bytes.
    static constexpr std::streamoff kRollSize = 134217728;

    FileAppender();
    ~FileAppender() override;
    FileAppender(const FileAppender&) = delete;
    FileAppender& operator=(const FileAppender&) = delete;

    bool openLogFile();
    void setLevel(int level) override;
    void append(int level, const std::string& line) override;

    bool isGood() const { return mFd >= 0; }

    // Reads the file's size again; for tests that grow the file behind the
    // appender's back.
    void syncSize();

    // The file name for a base name opened at the given UTC time.
    static std::string fileName(const std::string& baseName, const boost::posix_time::ptime& time);

    std::string mBaseName;

private:
    void write(const std::string& line);

    int mLevel;
    int mFd;
    // Kept by the appender rather than asked of the file at every line.
    std::uint64_t mSize;
    // The line being written with its line feed; kept to reuse its storage.
    std::string mBuffer;
};
