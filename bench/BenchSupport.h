#pragma once

// What the measuring programs share: ending with a message, finding their
// own file, reading hub.ini, and their command lines of "--name value" pairs.

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>

namespace bench {

// Prints the program's name, what failed and the error number's text when
// one is set, and ends the program with 1.
[[noreturn]] inline void fail(const std::string& what)
{
    std::cerr << program_invocation_short_name << ": " << what
              << (errno ? std::string(": ") + std::strerror(errno) : "") << "\n";
    std::exit(1);
}

inline boost::filesystem::path selfPath()
{
    boost::system::error_code error;
    const boost::filesystem::path self = boost::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        fail("readlink /proc/self/exe");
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
// whether it knows the name. A name without a value ends the program with 1;
// an unknown one prints the usage and ends it with 2.
inline void readOptions(int argc, char** argv, const char* usage,
                        const std::function<bool(const std::string& name, const std::string& value)>& take)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            fail("missing value after " + name);
        if (!take(name, argv[++i])) {
            std::cerr << "usage: " << usage << "\n";
            std::exit(2);
        }
    }
}

} // namespace bench
