// The map writer: makes a map database from shapefile layers with the engine's own code.
//
// database_t creates a hash-file storage (page size 8192, compression mode 2); each layer becomes
// a table made by the Schema's create call, "SHAPE" first and then the attributes, with object
// ids 1..N in input order (the table's counter left at N + 1). Every column tree holds one entry
// per object id (a null value is an entry without its value), written bottom-up by the node
// builder; all trees are rooted in one transaction, which is committed, then the storage is
// checkpointed and closed. Each feature table gets a spatial index over its shapes' extent.
//
// The output file is written in a new folder of the writer's own beside it and renamed into place
// only when whole: a refused input leaves no output, and no file of the user's is written over
// or removed on the way.
#pragma once

#include "tools/mapwriter/shapefile_reader.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mapwriter {

struct layer_source_t {
    std::string path;   // the .shp file
    std::string proj4;  // used when the layer has no .prj; a layer with neither is refused
};

struct write_options_t {
    // A fixed storage random value (reproducible files); none: the system's random source.
    std::optional<std::uint32_t> random_value;
    // The map's password (UTF-8); empty: pages in clear. The page key is the MD5 of the
    // password's UTF-16LE units.
    std::string password;
    // "$$Projects$$" (Name, Description, Body): "WorkspaceDomains" when given, "MetaInfo" (a
    // property set of these texts), then the project XML as "Project", last, since the loader
    // takes the last entry. Every "FeatureClass" the XML names must be a written table.
    std::string workspace_domains;
    std::vector<std::pair<std::string, std::string>> meta_info;
    std::string project_xml;
    // Run on the whole map under its temporary name just before it takes its place (the tool
    // makes its embedded copy from it there): what it raises leaves no map, and a file at the
    // output as it was.
    std::function<void(const std::string& map)> before_placing;
};

struct write_report_t {
    std::uint64_t tables = 0;
    std::uint64_t rows = 0;
    // The largest distance, in either coordinate, between a point given and the point stored
    // (shapes snap to the shape compressor's grid).
    double worst_snap_error = 0;
};

// Writes the layers into a new map database at `output` (replacing a file there only when the
// whole map was written; never one of the layers' files). Raises map_error naming the file (and
// record) at fault.
write_report_t write_map(const std::string& output, const std::vector<layer_source_t>& layers,
                         const write_options_t& options);

// Writes layers already read (used by write_map; the tests give small layers made in memory).
write_report_t write_layers(const std::string& output, const std::vector<layer_data_t>& layers,
                            const std::vector<std::string>& proj4, const write_options_t& options);

// Stores the records of the closed hash-file storage at `path` again in a new hash file, large
// ones first so that small ones fill what they leave of their blocks (made in a new folder beside
// `path`), and puts it in its place once it is complete and flushed. Records are looked for up to `page_count` pages and a few past
// it. Raises map_error (the file at `path` left as it was) when the new file cannot be made.
void repack_records(const std::string& path, std::uint32_t page_count);

// The characters (UTF-16 code units) the viewer's password box takes: a longer password could
// never be typed to open the map.
inline constexpr std::size_t max_password_characters = 100;

// The page key of a password: the MD5 digest of its UTF-16LE code units. Raises map_error for a
// password that is empty, not UTF-8, or longer than max_password_characters.
std::vector<std::uint8_t> password_key(const std::string& password);

// The bytes of a serialised PropertySet of text entries and flags (16-bit 0 or 1).
std::vector<std::uint8_t> property_set_bytes(const std::vector<std::pair<std::string, std::string>>& texts,
                                             const std::vector<std::pair<std::string, bool>>& flags);

// Raises map_error when `output` names the file `input` (which need not exist): an output is
// renamed into place when whole, and over a file it was made from it would destroy it. Names of
// files that are there are compared as files; two names of which neither is there, as places.
void refuse_output_over_input(const std::string& output, const std::string& input);

// The files the writer may read for the layer at `path` (the .shp or the path without its
// extension): .shp, .shx, .dbf, .cpg and .prj, each in lower and upper case.
std::vector<std::string> layer_files(const std::string& path);

// The largest length the map's stored fields hold: a blob's length and the embedded metadata's
// payload length are 32-bit.
inline constexpr std::uint64_t max_stored_length = 0xFFFFFFFF;

// `size` as the 32-bit length it is stored with. Raises map_error ("<what> is N bytes, more
// than the 4294967295 a map stores in one field") for a size the field cannot hold, which would
// be stored cut to its low 32 bits.
std::uint32_t stored_length(std::uint64_t size, const std::string& what);

// The bounds text of a number as stored in parameter texts ("%.17g").
std::string number_text(double value);

}  // namespace mapwriter
