/*
 * Reads a file whole, checks its header for the ELF magic, the 64-bit class and the section header
 * entry size, then walks the section header table and hands each SHT_NOTE section to
 * buildIdInNotes, returning the first build id found. hexOf turns those raw bytes into text. Every
 * read goes through readAt, which checks bounds against the data, so a truncated or malformed file
 * gives an empty string rather than a read past the end.
 */
#include "ElfBuildId.h"

#include "support/TestSupport.h"

#include <elf.h>

#include <cstring>

namespace zqtest {

namespace {

template <class T>
bool readAt(const std::string& data, std::uint64_t offset, T& value)
{
    // Checking offset first keeps the subtraction from wrapping, and comparing the remainder
    // avoids overflowing offset + size for a huge offset taken from the file.
    if (offset > data.size() || data.size() - offset < sizeof value)
        return false;
    std::memcpy(&value, data.data() + offset, sizeof value);
    return true;
}

// The notes of one SHT_NOTE section: each a header, then the name and the
// description, both padded to the section's alignment.
std::string buildIdInNotes(const std::string& data, const Elf64_Shdr& section)
{
    // Any alignment but 8, including 0 or 1, counts as 4: with 4, a length of 5 pads to 8 and 20
    // stays 20.
    const std::uint64_t alignment = section.sh_addralign == 8 ? 8 : 4;
    const auto padded = [alignment](std::uint64_t length) { return (length + alignment - 1) / alignment * alignment; };
    const std::uint64_t end = section.sh_offset + section.sh_size;
    for (std::uint64_t at = section.sh_offset; at + sizeof(Elf64_Nhdr) <= end;) {
        Elf64_Nhdr note;
        if (!readAt(data, at, note))
            return std::string();
        const std::uint64_t name = at + sizeof note;
        const std::uint64_t description = name + padded(note.n_namesz);
        // A description reaching past the section or the file ends the search of this section with
        // an empty result.
        if (description + note.n_descsz > end || description + note.n_descsz > data.size())
            return std::string();
        // A name size of 4 covers "GNU" and its terminating NUL.
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && data.compare(name, 4, std::string("GNU\0", 4)) == 0)
            return data.substr(description, note.n_descsz);
        at = description + padded(note.n_descsz);
    }
    return std::string();
}

} // namespace

std::string elfBuildId(const boost::filesystem::path& file)
{
    boost::system::error_code error;
    if (!boost::filesystem::is_regular_file(file, error))
        return std::string();
    const std::string data = readFile(file);
    Elf64_Ehdr header;
    if (!readAt(data, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
        return std::string();
    // A section header lying past the end of the file ends the whole search, not just that
    // section.
    for (std::uint16_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        if (!readAt(data, header.e_shoff + std::uint64_t(i) * sizeof section, section))
            return std::string();
        if (section.sh_type != SHT_NOTE)
            continue;
        const std::string id = buildIdInNotes(data, section);
        if (!id.empty())
            return id;
    }
    return std::string();
}

std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        // The high nibble comes first: byte 0xa5 gives "a5".
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

} // namespace zqtest
