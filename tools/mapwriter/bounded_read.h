// Input the tool reads whole (a layer's files), read with a bound on what it takes: a file can
// be far longer than what it should hold, and read whole it takes memory in proportion.
#pragma once

#include <cstdint>
#include <string>

namespace mapwriter {

enum class read_status_t {
    read,        // all of it, in the bytes
    unreadable,  // could not be opened or read, or (a file) is no regular file
    too_long,    // more than the bound: refused, the rest not read
};

// The regular file at `path` into `bytes` in one read, as long as it was when opened. too_long,
// without reading it, when it is longer than `limit`; unreadable when it is no regular file: a
// directory's end offset can be huge, and a pipe or a device would be read without end.
read_status_t read_file_at_most(const std::string& path, std::uint64_t limit, std::string& bytes);

}  // namespace mapwriter
