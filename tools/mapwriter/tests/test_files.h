// Files the map writer's tests read and damage: the shapefile fixtures, whole files as bytes,
// DBF files made from fields and values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace mapwriter {

inline const std::string shapes_dir = std::string(ORTELLE_SOURCE_DIR) + "/testdata/shapes/";
inline const std::string wgs84 = "+proj=longlat +datum=WGS84 +no_defs";

inline std::string bytes_of(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put_bytes(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The three points of all-types/point (at (10, 10), (5, 5) and (0, 10)) under `stem` in `folder`,
// with the DBF given; returns the .shp path.
inline std::string point_layer(const std::filesystem::path& folder, const std::string& stem, const std::string& dbf)
{
    std::filesystem::copy_file(shapes_dir + "all-types/point.shp", folder / (stem + ".shp"));
    std::filesystem::copy_file(shapes_dir + "all-types/point.shx", folder / (stem + ".shx"));
    put_bytes(folder / (stem + ".dbf"), dbf);
    return (folder / (stem + ".shp")).string();
}

// The names in `target`'s folder that begin like what the writer makes beside it while it writes
// it, in order: a writer that is done, or has given up, leaves none of its own.
inline std::vector<std::string> temporaries_beside(const std::filesystem::path& target)
{
    const std::string prefix = target.filename().string() + ".writing";
    std::vector<std::string> names;
    std::error_code unknown;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), unknown)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline void put_le32(std::string& bytes, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

inline void put_be32(std::string& bytes, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

struct dbf_field_t {
    const char* name;
    char type;
    int width;
    int decimals;
};

// A dBase III file: the 32-byte header (record count at 4, header length at 8, record length at
// 10), a 32-byte descriptor per field (name in 11 bytes, type at 11, width at 16, decimals at 17),
// the 0x0D terminator, each record as a blank deletion flag and its fields' bytes, then 0x1A.
inline std::string dbf_bytes(const std::vector<dbf_field_t>& fields, const std::vector<std::vector<std::string>>& records)
{
    const std::size_t header = 32 + 32 * fields.size() + 1;
    std::size_t record = 1;
    for (const dbf_field_t& f : fields)
        record += static_cast<std::size_t>(f.width);
    std::string out(32, '\0');
    out[0] = 0x03;
    out[1] = 124;
    out[2] = 1;
    out[3] = 1;
    put_le32(out, 4, static_cast<std::uint32_t>(records.size()));
    out[8] = static_cast<char>(header & 0xFF);
    out[9] = static_cast<char>(header >> 8);
    out[10] = static_cast<char>(record & 0xFF);
    out[11] = static_cast<char>(record >> 8);
    for (const dbf_field_t& f : fields) {
        std::string d(32, '\0');
        std::memcpy(d.data(), f.name, std::strlen(f.name));
        d[11] = f.type;
        d[16] = static_cast<char>(f.width);
        d[17] = static_cast<char>(f.decimals);
        out += d;
    }
    out += '\x0D';
    for (const std::vector<std::string>& values : records) {
        out += ' ';
        for (std::size_t i = 0; i < fields.size(); ++i) {
            std::string v = values[i];
            v.resize(static_cast<std::size_t>(fields[i].width), ' ');
            out += v;
        }
    }
    out += '\x1A';
    return out;
}

}  // namespace mapwriter
