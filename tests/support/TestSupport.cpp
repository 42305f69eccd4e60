/*
 * Scoped helpers that change a temporary directory, an environment variable or a signal
 * disposition and undo the change on destruction, plus plain functions to read, write and list
 * files. Setup failures throw or fail the test, while undoing ignores errors so destructors never
 * throw.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

namespace zqtest {

TempDir::TempDir()
{
    // Each '%' becomes a random hex digit, giving a fresh name per object.
    mPath = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zqtest-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(mPath);
}

TempDir::~TempDir()
{
    boost::system::error_code ignored;
    // The error-code overload keeps a failing removal from throwing out of the destructor.
    boost::filesystem::remove_all(mPath, ignored);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : ScopedEnv(name)
{
    ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::ScopedEnv(const std::string& name) : mName(name), mHadValue(false)
{
    // The old value is copied before the variable is removed, since the pointer getenv returned is
    // not kept valid across changes to the environment.
    if (const char* old = std::getenv(name.c_str())) {
        mHadValue = true;
        mOldValue = old;
    }
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (mHadValue)
        ::setenv(mName.c_str(), mOldValue.c_str(), 1);
    else
        ::unsetenv(mName.c_str());
}

ScopedSignalDisposition::ScopedSignalDisposition(int signal, void (*disposition)(int)) : mSignal(signal), mOld()
{
    // Value-initialised, so no flags are set and the empty mask blocks no extra signals while a
    // handler runs.
    struct sigaction action {};
    action.sa_handler = disposition;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, &mOld) != 0)
        throw std::runtime_error("sigaction failed for signal " + std::to_string(signal));
}

ScopedSignalDisposition::~ScopedSignalDisposition() { ::sigaction(mSignal, &mOld, nullptr); }

boost::filesystem::path testBinaryDir() { return ZQ_TEST_BINARY_DIR; }

std::string readFile(const boost::filesystem::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const boost::filesystem::path& file, const std::string& content)
{
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    out << content;
}

std::vector<boost::filesystem::path> filesIn(const boost::filesystem::path& dir)
{
    std::vector<boost::filesystem::path> files;
    for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it)
        files.push_back(it->path());
    // Directory order is unspecified, so sorting makes results repeatable across runs.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> namesIn(const boost::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const boost::filesystem::path& file : filesIn(dir))
        names.push_back(file.filename().string());
    return names;
}

unsigned modeOf(const boost::filesystem::path& path)
{
    struct stat info;
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    return info.st_mode & 07777;
}

} // namespace zqtest
