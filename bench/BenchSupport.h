#pragma once

// What the measuring programs share: failing with a message, a temporary
// directory, finding their own file, reading hub.ini, and their command lines
// of "--name value" pairs.

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

namespace bench {

// What ended a measurement: raised rather than ending the program at once,
// so that the temporary installations and the hubs started in them are
// removed and ended on the way out.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raises what failed, with the error number's text when one is set: for a
// system call that failed.
[[noreturn]] inline void fail(const std::string& what)
{
    throw Failure(what + (errno ? std::string(": ") + std::strerror(errno) : ""));
}

// Raises what failed, for a failure that no system call reports (an error
// number left from an earlier call would mislead).
[[noreturn]] inline void failPlainly(const std::string& what)
{
    throw Failure(what);
}

// Runs the program's body; a failure prints the program's name and what
// failed and ends it with 1, once everything the body made is gone.
inline int runReportingFailures(const std::function<int()>& body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        std::cerr << program_invocation_short_name << ": " << e.what() << "\n";
        return 1;
    }
}

// A fresh directory /tmp/<prefix>.XXXXXX, removed with everything in it when
// the object goes, however the program leaves the scope that holds it.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix)
    {
        std::string pattern = "/tmp/" + prefix + ".XXXXXX";
        if (!::mkdtemp(&pattern[0]))
            fail("mkdtemp");
        mPath = pattern;
    }
    ~TemporaryDirectory()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mPath, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const boost::filesystem::path& path() const { return mPath; }

private:
    boost::filesystem::path mPath;
};

inline boost::filesystem::path selfPath()
{
    boost::system::error_code error;
    const boost::filesystem::path self = boost::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        failPlainly("readlink /proc/self/exe: " + error.message());
    return self;
}

// The "key=value" lines of an ini file without sections; none when it is missing.
inline std::map<std::string, std::string> readIni(const boost::filesystem::path& path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path.string());
    for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

// Hands every "--name value" pair of the command line to take, which says
// whether it knows the name. A name without a value fails; an unknown one
// prints the usage and ends the program with 2.
inline void readOptions(int argc, char** argv, const char* usage,
                        const std::function<bool(const std::string& name, const std::string& value)>& take)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            failPlainly("missing value after " + name);
        if (!take(name, argv[++i])) {
            std::cerr << "usage: " << usage << "\n";
            std::exit(2);
        }
    }
}

} // namespace bench
