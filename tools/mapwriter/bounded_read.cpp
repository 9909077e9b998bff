#include "tools/mapwriter/bounded_read.h"

#include <filesystem>
#include <fstream>

namespace mapwriter {

read_status_t read_at_most(std::istream& in, std::uint64_t limit, std::string& bytes)
{
    bytes.clear();
    char chunk[16384];
    for (;;) {
        in.read(chunk, sizeof chunk);
        const auto got = static_cast<std::uint64_t>(in.gcount());
        if (got > limit - bytes.size())
            return read_status_t::too_long;
        bytes.append(chunk, static_cast<std::size_t>(got));
        // A stream buffer's failing read sets badbit; the end of the input sets eofbit (and
        // failbit, for the chunk it cut short).
        if (in.bad())
            return read_status_t::unreadable;
        if (in.eof())
            return read_status_t::read;
        if (in.fail())
            return read_status_t::unreadable;
    }
}

read_status_t read_file_at_most(const std::string& path, std::uint64_t limit, std::string& bytes)
{
    std::error_code unknown;
    if (!std::filesystem::is_regular_file(path, unknown))
        return read_status_t::unreadable;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return read_status_t::unreadable;
    const std::streamoff size = in.tellg();
    if (size < 0)
        return read_status_t::unreadable;
    if (static_cast<std::uint64_t>(size) > limit)
        return read_status_t::too_long;
    bytes.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    return in.read(bytes.data(), size) ? read_status_t::read : read_status_t::unreadable;
}

}  // namespace mapwriter
