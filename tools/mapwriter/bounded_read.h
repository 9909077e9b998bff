// Input the tool reads whole (a project XML, a layer's files, the program and the map it embeds),
// read with a bound on what it takes. A pipe or a device never ends, and a file can be far longer
// than what it should hold: read without a bound, either takes all the memory there is before
// anything is refused.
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
// bytes are there: at most `limit` are kept, and no more than `limit` + 1 bytes are taken from
// `in`.
read_status_t read_at_most(std::istream& in, std::uint64_t limit, std::string& bytes);

// The regular file at `path` into `bytes` (what they held replaced), read through one descriptor
// up to its end, which decides its size: a size asked of the file says nothing of a file that
// grows or shrinks meanwhile, and a kernel file states a size of 0 yet holds text. too_long as
// read_at_most has it, and without reading anything when the file is longer than `limit` when
// opened; unreadable when it is missing or no regular file (a folder, a pipe or a device, which
// could keep the read waiting or never end).
read_status_t read_file_at_most(const std::string& path, std::uint64_t limit, std::string& bytes);

}  // namespace mapwriter
