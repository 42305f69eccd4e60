#pragma once

#include <boost/filesystem.hpp>

#include <string>

namespace zqtest {

// The GNU build id of an ELF file as its note holds it (raw bytes), read from
// the file's section headers; empty when the file is no 64-bit ELF file or
// has no such note.
std::string elfBuildId(const boost::filesystem::path& file);

// Bytes as lower-case hexadecimal, for readable comparisons.
std::string hexOf(const std::string& bytes);

} // namespace zqtest
