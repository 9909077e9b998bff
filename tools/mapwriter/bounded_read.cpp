#include "tools/mapwriter/bounded_read.h"

#include "platform/file.h"

#include <cstddef>

namespace mapwriter {

namespace {

// The rest of a source into `bytes` (emptied first, their capacity kept), read straight into
// their end: into the room they have, and `piece` bytes more whenever they are full. A caller
// that knows the size to expect reserves it, and one read then fills the bytes without their
// being moved. `read(into, n)` puts up to n bytes at `into` and answers their count, 0 at the
// source's end, -1 when the read failed. No more than `limit` + 1 bytes are ever asked for: one
// byte past the bound tells a source that is too long, however long it goes on.
template <class Read>
read_status_t read_pieces_at_most(Read&& read, std::size_t piece, std::uint64_t limit, std::string& bytes)
{
    bytes.clear();
    for (;;) {
        const std::uint64_t room = limit - bytes.size();  // bytes never hold more than limit here
        const std::size_t spare = bytes.capacity() - bytes.size();
        const std::size_t next = spare > 0 ? spare : piece;
        const std::size_t want = room < next ? static_cast<std::size_t>(room) + 1 : next;
        const std::size_t at = bytes.size();
        bytes.resize(at + want);
        const std::int64_t got = read(bytes.data() + at, want);
        bytes.resize(at + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got < 0)
            return read_status_t::unreadable;
        if (bytes.size() > limit) {
            bytes.resize(static_cast<std::size_t>(limit));
            return read_status_t::too_long;
        }
        if (got == 0)
            return read_status_t::read;
    }
}

}  // namespace

read_status_t read_at_most(std::istream& in, std::uint64_t limit, std::string& bytes)
{
    constexpr std::size_t piece = 16384;
    return read_pieces_at_most(
        [&in](char* into, std::size_t n) -> std::int64_t {
            in.read(into, static_cast<std::streamsize>(n));
            const std::streamsize got = in.gcount();
            // A stream buffer's failing read sets badbit; the end of the input sets eofbit (and
            // failbit, for the piece it cut short).
            if (in.bad())
                return -1;
            if (got > 0)
                return got;
            return in.eof() ? 0 : -1;
        },
        piece, limit, bytes);
}

read_status_t read_file_at_most(const std::string& path, std::uint64_t limit, std::string& bytes)
{
    bytes.clear();
    platform::file_t file;
    if (!file.open(path, platform::file_t::access::read_only))
        return read_status_t::unreadable;
    // Already too long when opened: refused without reading it.
    const std::int64_t stated = file.size();
    if (stated > 0 && static_cast<std::uint64_t>(stated) > limit)
        return read_status_t::too_long;
    // One byte more than stated: a file that has not grown is then read whole in one read.
    if (stated > 0)
        bytes.reserve(static_cast<std::size_t>(stated) + 1);
    constexpr std::size_t piece = 1 << 20;
    std::int64_t offset = 0;
    return read_pieces_at_most(
        [&](char* into, std::size_t n) {
            const std::int64_t got = file.read_at(offset, into, n);
            if (got > 0)
                offset += got;
            return got;
        },
        piece, limit, bytes);
}

}  // namespace mapwriter
