#include "tools/mapwriter/embed.h"

#include "core/str.h"
#include "db/engine/variant.h"
#include "db/storage/storage_file.h"
#include "gis/system/md5.h"
#include "gis/system/property_set.h"
#include "gis/system/serial_stream.h"
#include "platform/file.h"
#include "tools/mapwriter/bounded_read.h"
#include "tools/mapwriter/map_writer.h"
#include "tools/mapwriter/scratch_folder.h"

#include <filesystem>
#include <fstream>
#include <new>

namespace mapwriter {

namespace {

namespace fs = std::filesystem;

std::uint64_t blocks_of(std::uint64_t bytes) { return (bytes + embed_block_size - 1) / embed_block_size; }

void pad_to_block(std::string& out)
{
    out.resize((out.size() + embed_block_size - 1) / embed_block_size * embed_block_size, 0);
}

void put_le32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

ravel::str_t wide(const std::string& utf8)
{
    std::u16string units;
    if (!utf16_of_utf8(utf8, units))
        throw map_error("metadata text is not valid UTF-8");
    ravel::str_t text(units.c_str(), static_cast<int>(units.size()));
    // str_t makes its copy without raising: one that could not be made is an empty text, which
    // would be stored as the entry's name or value.
    if (text.length() != static_cast<int>(units.size()))
        throw std::bad_alloc();
    return text;
}

}  // namespace

std::vector<std::uint8_t> property_set_bytes(const std::vector<std::pair<std::string, std::string>>& texts,
                                             const std::vector<std::pair<std::string, bool>>& flags)
{
    Mirelon::System::PropertySet set;
    for (const auto& [name, value] : texts)
        set.Set(wide(name), kvd_variant_t(wide(value)));
    for (const auto& [name, value] : flags)
        set.Set(wide(name), kvd_variant_t(static_cast<std::int16_t>(value ? 1 : 0)));
    Mirelon::System::MemoryStream stream;
    set.Save(stream);
    const std::uint8_t* data = stream.Data();
    return std::vector<std::uint8_t>(data, data + stream.Length());
}

std::vector<std::uint8_t> metadata_payload(const embed_options_t& options)
{
    return property_set_bytes(options.texts, {{"AddCreationDate", options.add_creation_date},
                                              {"PasswordProtection", !options.password.empty()}});
}

namespace {

void check_passwords(const embed_options_t& options)
{
    if (!options.extra_passwords.empty() && options.password.empty())
        throw map_error("extra passwords need a main password");
}

// Blocks between the program and the storage: the metadata and one per extra password.
std::uint64_t blocks_after_program(const std::vector<std::uint8_t>& payload, const embed_options_t& options)
{
    return blocks_of(8 + payload.size()) + options.extra_passwords.size();
}

map_error too_large(const std::string& program)
{
    return map_error(program + ": too large: the map would start past the " + std::to_string(embed_scan_blocks) +
                     " blocks the storage scan reads");
}

// The storage scan and the metadata walk take the first storage and record they meet: behind a
// map the program already carries, the new one would never be opened. `file` is open on the
// program's bytes from their start; a storage found at or past `own_map` is the one being added.
void refuse_carried_map(const std::string& program, const platform::file_t& file, std::uint64_t own_map)
{
    std::uint64_t carried_base = 0;
    int carried_kind = 0;
    if (kvd::locate_storage(file, carried_base, carried_kind) == 0 && carried_base < own_map)
        throw map_error(program + ": already carries a map at byte " + std::to_string(carried_base));
}

}  // namespace

void check_embedding(const std::string& program, const embed_options_t& options)
{
    check_passwords(options);
    // Sized and scanned through one descriptor of the file as it stands: opened by its name
    // twice, a program replaced or removed in between would be judged by two files, and opening
    // never creates a file in the place of one that is gone.
    platform::file_t file;
    if (!file.open(program, platform::file_t::access::read_only))
        throw map_error(program + ": cannot be read");
    const std::int64_t program_size = file.size();
    if (program_size < 0)
        throw map_error(program + ": cannot be read");
    // The program's size decides first whether the storage lands within the scanned blocks.
    if (blocks_of(static_cast<std::uint64_t>(program_size)) + blocks_after_program(metadata_payload(options), options) >=
        embed_scan_blocks)
        throw too_large(program);
    refuse_carried_map(program, file, ~std::uint64_t{0});
}

embed_report_t embed_map(const std::string& program, const std::string& map, const std::string& output,
                         const embed_options_t& options)
{
    // The inputs never change: an output that is one of them is refused.
    for (const std::string* input : {&program, &map}) {
        std::error_code unknown;
        if (fs::equivalent(*input, output, unknown))
            throw map_error(output + ": is the " + (input == &program ? "program" : "map") + " itself");
    }
    check_passwords(options);
    const std::vector<std::uint8_t> payload = metadata_payload(options);
    // The program is read once, and what was read is what is checked and copied: a program that
    // changed after an earlier look cannot put the map past the scanned blocks.
    const std::uint64_t after = blocks_after_program(payload, options);
    if (after >= embed_scan_blocks)
        throw too_large(program);
    std::string out;
    switch (read_file_at_most(program, (embed_scan_blocks - 1 - after) * embed_block_size, out)) {
    case read_status_t::read:
        break;
    case read_status_t::too_long:
        throw too_large(program);
    case read_status_t::unreadable:
        throw map_error(program + ": cannot be read");
    }
    std::string storage;
    if (read_file_at_most(map, ~std::uint64_t{0}, storage) != read_status_t::read)
        throw map_error(map + ": cannot be read");
    embed_report_t report;
    pad_to_block(out);
    report.metadata_offset = out.size();
    out.insert(out.end(), {'Z', 'X', 'T', 'I'});
    put_le32(out, stored_length(payload.size(), "the map's metadata"));
    out.insert(out.end(), payload.begin(), payload.end());
    pad_to_block(out);
    if (!options.password.empty()) {
        const std::vector<std::uint8_t> key = password_key(options.password);
        for (const std::string& extra : options.extra_passwords) {
            const std::vector<std::uint8_t> digest = password_key(extra);
            out.insert(out.end(), {'Z', 'X', 'T', 'P'});
            for (std::size_t i = 0; i < key.size(); ++i)
                out.push_back(static_cast<char>(key[i] ^ digest[i]));
            pad_to_block(out);
        }
    }
    report.storage_offset = out.size();
    out.insert(out.end(), storage.begin(), storage.end());

    // Made in a folder of its own: a file of the user's beside the output is never written over.
    scratch_folder_t scratch(output);
    const std::string temp = scratch.file("copy");
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file.write(out.data(), static_cast<std::streamsize>(out.size()));
        file.close();
        if (!file)
            throw map_error(output + ": cannot be written");
    }
    // Checked on the copy: it holds the program's bytes exactly as they were read.
    {
        platform::file_t copy;
        if (!copy.open(temp, platform::file_t::access::read_only))
            throw map_error(output + ": cannot be written");
        refuse_carried_map(program, copy, report.storage_offset);
    }
    std::error_code permitted;
    fs::permissions(temp, fs::status(program).permissions(), permitted);
    if (permitted)
        throw map_error(output + ": cannot be written: " + permitted.message());
    scratch.place("copy");
    return report;
}

}  // namespace mapwriter
