#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zqtest {

// Records every line that reaches the root appender from its construction on.
// The root cannot drop a child, so it stays attached (muted) afterwards; each
// test runs in a process of its own. HubLogCapture is the one to wait on a
// line that the hub's loop writes.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    std::vector<std::pair<int, std::string>> lines() const;
    // The text of each line after its prefix (time, thread, level, category).
    std::vector<std::string> messages() const;
    bool contains(const std::string& text) const;
    int count(const std::string& text) const;

private:
    class Recorder;
    std::shared_ptr<Recorder> mRecorder;
};

// The message part of a log line: what follows the 14-character category.
std::string messageOf(const std::string& line);
// The messages of several log lines, in order.
std::vector<std::string> messagesOf(const std::vector<std::string>& lines);
// The index of the first message that starts with text, -1 when none does.
int indexOf(const std::vector<std::string>& messages, const std::string& text);

} // namespace zqtest
