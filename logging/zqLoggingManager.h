#pragma once

#include "logging/Appender.h"
#include "logging/MultiAppender.h"

#include <boost/circular_buffer.hpp>

#include <memory>
#include <string>

// Sets up the named appenders and looks after the logs directory. Runs on the
// main thread; the name counts take no lock.
class zqLoggingManager {
public:
    // The last lines of the main log in memory, for the crash report.
    class TailAppender : public logging::Appender {
    public:
        static constexpr std::size_t kCapacity = 50;

        TailAppender();
        void setLevel(int level) override;
        void append(int level, const std::string& line) override;
        std::string getLines() const;
        // The same text copied into buffer and cut at capacity, without
        // allocating: the crash handler's thread calls it holding the root's lock.
        std::size_t copyLines(char* buffer, std::size_t capacity) const;

    private:
        boost::circular_buffer<std::string> mLines;
        int mLevel;
    };

    static std::shared_ptr<MultiAppender> createMultiAppender(const std::string& name, bool withFile);
    static std::shared_ptr<logging::Appender> createStreamAppender(const std::string& name, bool withFile);
    static std::shared_ptr<logging::Appender> createAppender(const std::string& name, bool withFile);
    static std::shared_ptr<TailAppender> getTailAppender();
    static std::string getLogTail();
    static void getLogTail(std::string& tail);
    static void cleanLogDirectoryPath();

    // Log files older than this many seconds are removed at start-up.
    static constexpr long kMaxLogAgeSeconds = 864000;
};
