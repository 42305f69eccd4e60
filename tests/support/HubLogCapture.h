#pragma once

#include "logging/Appender.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zqtest {

// Keeps every log line of the process, of every level, so a test can wait for
// a line the hub writes on its own thread and count the lines it wrote. One
// instance is added to the root appender on first use and stays for the
// process (the root has no way to remove an appender).
class HubLogCapture : public logging::Appender {
public:
    static HubLogCapture& instance();

    void setLevel(int) override {}
    void append(int level, const std::string& line) override;

    // Lines kept so far; clear() forgets them.
    std::vector<std::string> lines();
    void clear();

    // How many kept lines contain the text.
    std::size_t count(const std::string& text);
    bool contains(int level, const std::string& text);
    // Position of the first kept line at that level holding the text, or -1.
    int find(int level, const std::string& text);
    // Waits until a kept line contains the text; false when the wait ends first.
    bool waitFor(const std::string& text, std::chrono::milliseconds wait = std::chrono::milliseconds(20000));
    // Waits until at least that many kept lines contain the text.
    bool waitForCount(const std::string& text, std::size_t count,
                      std::chrono::milliseconds wait = std::chrono::milliseconds(20000));
    // Every kept line joined, for failure messages.
    std::string dump();

private:
    HubLogCapture() = default;

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::pair<int, std::string>> mLines;
};

} // namespace zqtest
