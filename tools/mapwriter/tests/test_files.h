// Files the map writer's tests read and damage: the shapefile fixtures, whole files as bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

inline void put_le32(std::string& bytes, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

}  // namespace mapwriter
