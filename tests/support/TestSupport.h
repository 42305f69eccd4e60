#pragma once

#include <boost/filesystem.hpp>

#include <csignal>
#include <string>
#include <vector>

namespace zqtest {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& path() const { return mPath; }

private:
    boost::filesystem::path mPath;
};

// Sets (or with unset = true, removes) one environment variable and puts the
// old value back when it goes.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::string& value);
    explicit ScopedEnv(const std::string& name);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string mName;
    bool mHadValue;
    std::string mOldValue;
};

// Gives one signal a disposition (SIG_IGN, SIG_DFL) and puts the old one
// back when it goes. A program started meanwhile inherits an ignore, as one
// started under nohup or as a shell's background job does.
class ScopedSignalDisposition {
public:
    ScopedSignalDisposition(int signal, void (*disposition)(int));
    ~ScopedSignalDisposition();
    ScopedSignalDisposition(const ScopedSignalDisposition&) = delete;
    ScopedSignalDisposition& operator=(const ScopedSignalDisposition&) = delete;

private:
    int mSignal;
    struct sigaction mOld;
};

// The directory that holds the test programs and the fixture programs.
boost::filesystem::path testBinaryDir();

std::string readFile(const boost::filesystem::path& file);
void writeFile(const boost::filesystem::path& file, const std::string& content);

// The entries of a directory, sorted.
std::vector<boost::filesystem::path> filesIn(const boost::filesystem::path& dir);
std::vector<std::string> namesIn(const boost::filesystem::path& dir);

// The permission bits of a file; a file that cannot be read fails the test.
unsigned modeOf(const boost::filesystem::path& path);

} // namespace zqtest
