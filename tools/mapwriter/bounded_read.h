// Input the tool reads whole (a project XML, a layer's files), read with a bound on what it takes.
// A pipe or a device never ends, and a file can be far longer than what it should hold: read
// without a bound, either takes all the memory there is before anything is refused.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

namespace mapwriter {

enum class read_status_t {
    read,        // all of it, in the bytes
    unreadable,  // could not be opened or read, or (a file) is no regular file
    too_long,    // more than the bound: refused, the rest not read
};

// The rest of `in` into `bytes` (what they held replaced). too_long as soon as more than `limit`
// bytes are there: at most `limit` are kept, and of the rest no more than one read's worth is
// taken from `in`.
read_status_t read_at_most(std::istream& in, std::uint64_t limit, std::string& bytes);

// The regular file at `path` into `bytes` in one read, as long as it was when opened. too_long,
// without reading it, when it is longer than `limit`; unreadable when it is no regular file: a
// directory's end offset can be huge, and a pipe or a device would be read without end.
read_status_t read_file_at_most(const std::string& path, std::uint64_t limit, std::string& bytes);

}  // namespace mapwriter
