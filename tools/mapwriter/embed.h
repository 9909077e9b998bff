// Appends a closed map database to a copy of the program, as the viewer finds it there:
//
//   the program, zero-padded to a 512-byte boundary;
//   a metadata block: "ZXTI", the payload length N (32-bit little-endian), N bytes of a
//     serialised PropertySet, zero-padded to the next boundary;
//   one password block per extra password: "ZXTP", the 16-byte storage key XOR the MD5 of that
//     password's UTF-16LE units, zeros to 512 bytes;
//   the storage, byte for byte, starting on a boundary.
//
// The storage key is password_key(main password). The storage must start within the first
// 120,000 blocks, which the storage scan covers: a larger program is refused. The output is
// written beside its final name and renamed into place when whole; the inputs never change.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mapwriter {

// Blocks the storage scan looks at, from the start of the file.
inline constexpr std::uint64_t embed_block_size = 512;
inline constexpr std::uint64_t embed_scan_blocks = 120000;

struct embed_options_t {
    // Text entries of the metadata ("MapGUID", "Publisher", ...), UTF-8.
    std::vector<std::pair<std::string, std::string>> texts;
    bool add_creation_date = false;  // the "AddCreationDate" flag
    // The main password (the map's own key); empty for a map in clear.
    std::string password;
    // Further passwords, each opening the map through its own "ZXTP" block.
    std::vector<std::string> extra_passwords;
};

struct embed_report_t {
    std::uint64_t metadata_offset = 0;
    std::uint64_t storage_offset = 0;
};

// Raises map_error (naming the program) when embed_map would refuse the program or the options
// before reading the map: extra passwords without a main one, a program that cannot be read, is
// too large, or already carries a map. Checked before a map is written for it.
void check_embedding(const std::string& program, const embed_options_t& options);

// Raises map_error (naming the file) when an input cannot be read, the program is too large or
// already carries a map (the scans would find that one first), or the output cannot be written;
// no output is left then. Each input is read once, to its end: the program is judged by the
// bytes copied, whatever its size was when check_embedding looked.
embed_report_t embed_map(const std::string& program, const std::string& map, const std::string& output,
                         const embed_options_t& options);

// The bytes of the metadata payload (the serialised PropertySet).
std::vector<std::uint8_t> metadata_payload(const embed_options_t& options);

}  // namespace mapwriter
