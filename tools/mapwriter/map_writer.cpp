#include "tools/mapwriter/map_writer.h"

#include "tools/mapwriter/message_text.h"
#include "tools/mapwriter/project_xml.h"
#include "tools/mapwriter/scratch_folder.h"

#include "core/str.h"
#include "db/catalog/btree_codec.h"
#include "db/catalog/catalog_defs.h"
#include "db/catalog/bulk_build.h"
#include "db/catalog/catalog_trees.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/schema.h"
#include "db/catalog/spatial_index.h"
#include "db/compress/compressor.h"
#include "db/engine/database.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"
#include "db/runtime/number_text.h"
#include "db/runtime/param_list.h"
#include "db/storage/hash_file.h"
#include "db/storage/page_cipher.h"
#include "db/storage/storage.h"
#include "db/storage/storage_file.h"
#include "gis/system/md5.h"
#include "gis/system/proj_adapter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

namespace mapwriter {

namespace {

namespace fs = std::filesystem;
using namespace kvd;

// Index cells per axis of every spatial index the writer makes.
constexpr std::int64_t spatial_cells = 1000000;

std::u16string utf16_of(const std::string& text)
{
    std::u16string units;
    if (!utf16_of_utf8(text, units))
        throw map_error("text is not valid UTF-8: \"" + shown(text) + "\"");
    return units;
}

// The pairs' text, URL-coded, in the order given.
std::u16string param_text(const std::vector<std::pair<const char16_t*, std::u16string>>& pairs)
{
    param_list_t list;
    // set adds in front: the last pair first.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
        list.set(it->first, it->second.c_str());
    const std::unique_ptr<char16_t, void (*)(void*)> text(list.to_text(), kvd_free);
    return text ? std::u16string(text.get()) : std::u16string();
}

std::u16string number16(double value)
{
    const std::string text = number_text(value);
    return std::u16string(text.begin(), text.end());
}

// Whether the spatial index's grid takes [low, high] as one of its axes, as the bounds read back
// from their texts: a side narrower than the grid's cells can resolve makes a map whose spatial
// index no query can open.
bool grid_takes(double low, double high)
{
    const double read_low = parse_double(number_text(low).c_str());
    const double read_high = parse_double(number_text(high).c_str());
    const double extent[4] = {read_low, read_low, read_high, read_high};
    try {
        BTree2dRectSpatial::check_grid(extent, static_cast<std::int32_t>(spatial_cells));
    } catch (const char*) {
        return false;
    }
    return true;
}

// The union of the shapes' extents, a side of zero length, or too narrow for the index grid,
// widened to one unit more; false when no shape has points.
bool layer_extent(const std::vector<ravel::shp_t>& shapes, double box[4])
{
    ravel::bbox_t all;
    for (const ravel::shp_t& shape : shapes) {
        if (shape.type() == 0 || shape.num_points() == 0)
            continue;
        all.merge(shape.extent());
    }
    if ((all.state & ~(ravel::bbox_t::z_bit | ravel::bbox_t::m_bit)) != ravel::bbox_t::finite)
        return false;
    box[0] = all.xmin;
    box[1] = all.xmax;
    box[2] = all.ymin;
    box[3] = all.ymax;
    for (int axis = 0; axis < 2; ++axis) {
        if (box[2 * axis + 1] <= box[2 * axis] || !grid_takes(box[2 * axis], box[2 * axis + 1])) {
            box[2 * axis] -= 0.5;
            box[2 * axis + 1] += 0.5;
        }
    }
    return true;
}

// Writes one column tree: entry per object id 1..N, through the node builder, rooted for the
// transaction.
template <class SetValue>
void write_column(Schema& schema, server_trx_t* trx, TableDef& table, std::int32_t position, std::int32_t type,
                  std::size_t rows, const SetValue& set_value)
{
    const std::int32_t types[2] = {column_int64_alt, type};
    tree_handle_t* handle = schema.page_cache().get_tree(trx, table.getroot(position), 2, types);
    if (handle == nullptr)
        throw map_error("a column tree cannot be opened");
    catalog_tree_t& tree = catalog_tree_of(*handle);
    const row_layout_t& layout = *tree.layout();
    cache_page_sink_t sink(schema.page_cache(), trx);
    node_builder_options_t options;
    options.separator_columns = 1;
    options.cache = &schema.page_cache();
    options.trx = trx;
    node_builder builder(layout, sink, options);
    for (std::size_t i = 0; i < rows; ++i) {
        row_t row(layout, nullptr);
        // The row owns copies of its values (texts): freed when the builder refuses it too.
        try {
            layout.set_int(row, 0, static_cast<std::int64_t>(i + 1));
            if (!set_value(layout, row, i))
                layout.set_count(row, 1);
            builder.add(row);
        } catch (...) {
            layout.clear_row(row);
            throw;
        }
        layout.clear_row(row);
    }
    const std::uint32_t root = builder.finish();
    // A value refused once tried alone would leave its row without it.
    if (builder.refused() != 0)
        throw_engine_error("row too large for a node");
    tree.set_root(root, trx);
}

// Refuses a shape with a coordinate that is not a finite number. A point's own extent shows
// one, but the extent of a shape of several points passes over a NaN, so the shape would be
// stored and keyed as if the point were not there.
void check_coordinates(const layer_data_t& layer)
{
    for (std::size_t i = 0; i < layer.shapes.size(); ++i) {
        const ravel::shp_t& shape = layer.shapes[i];
        if (shape.type() == 0)
            continue;
        for (std::int32_t k = 0; k < shape.num_points(); ++k) {
            const ravel::unaligned_double_t* xy = shape.point_at(k);
            if (!std::isfinite(static_cast<double>(xy[0])) || !std::isfinite(static_cast<double>(xy[1])))
                throw map_error(layer.name + ": record " + std::to_string(i + 1) + " cannot be keyed: point " +
                                std::to_string(k + 1) + " has a coordinate that is not a finite number");
        }
    }
}

void write_table(Schema& schema, server_trx_t* trx, const layer_data_t& layer, const std::string& proj4)
{
    check_coordinates(layer);
    double box[4] = {0, 0, 0, 0};
    const bool has_extent = layer_extent(layer.shapes, box);
    if (!has_extent) {
        box[0] = box[2] = -0.5;
        box[1] = box[3] = 0.5;
    }
    // The texts hold the bounds as stored; the index keys come from the numbers read back.
    const std::u16string shape_text = param_text({{u"xmin", number16(box[0])},
                                                  {u"xmax", number16(box[1])},
                                                  {u"ymin", number16(box[2])},
                                                  {u"ymax", number16(box[3])},
                                                  {u"projection_string_proj4", utf16_of(proj4)}});
    const std::u16string table_name = utf16_of(layer.name);
    std::vector<std::u16string> names;
    names.push_back(u"SHAPE");
    for (const attribute_column_t& c : layer.columns)
        names.push_back(utf16_of(c.name));
    std::vector<column_info_t> columns(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        columns[i].name = whole_text(names[i]);
        columns[i].nullable = true;
        columns[i].type = i == 0 ? column_shape : layer.columns[i - 1].type;
        columns[i].text = whole_text(i == 0 ? shape_text : u"");
    }
    TableDef* table = schema.create_table(nullptr, table_name.c_str(), static_cast<std::int32_t>(columns.size()),
                                          columns.data(), nullptr);
    const std::u16string index_text = param_text({{u"xmin", number16(box[0])},
                                                  {u"xmax", number16(box[1])},
                                                  {u"ymin", number16(box[2])},
                                                  {u"ymax", number16(box[3])},
                                                  {u"ncells", number16(static_cast<double>(spatial_cells))}});
    MultiIndexDef* index = schema.create_index(nullptr, table_name.c_str(), 1, columns.data(), index_text.c_str());

    const std::size_t n = layer.shapes.size();
    write_column(schema, trx, *table, 0, column_shape, n, [&](const row_layout_t& layout, row_t& row, std::size_t i) {
        const ravel::shp_t& shape = layer.shapes[i];
        if (shape.type() == 0)
            return false;
        shape_handle_t handle{};
        handle.assign(shape);
        return layout.set_shape(row, 1, handle);
    });
    for (std::size_t c = 0; c < layer.columns.size(); ++c) {
        const std::int32_t type = layer.columns[c].type;
        write_column(schema, trx, *table, static_cast<std::int32_t>(c + 1), type, n,
                     [&](const row_layout_t& layout, row_t& row, std::size_t i) {
                         const attribute_value_t& v = layer.rows[i][c];
                         if (v.null)
                             return false;
                         if (type == column_string)
                             return layout.set_string_utf8(row, 1, v.text.c_str(), nullptr);
                         if (type == column_double)
                             return layout.set_double(row, 1, v.real);
                         return layout.set_int(row, 1, v.integer);
                     });
    }

    // The spatial index: (rect key, object id) on the grid its stored text gives.
    const std::int32_t given[2] = {column_shape, column_int64};
    index_maker_t maker(schema, trx, table, index->object_name(), 2, given, index->object_name());
    for (std::size_t i = 0; i < n; ++i) {
        const ravel::shp_t& shape = layer.shapes[i];
        if (shape.type() == 0 || shape.num_points() == 0)
            continue;
        row_t row(maker.source_layout(), nullptr);
        shape_handle_t handle{};
        handle.assign(shape);
        maker.source_layout().set_shape(row, 0, handle);
        maker.source_layout().set_int(row, 1, static_cast<std::int64_t>(i + 1));
        const int added = maker.add(row);
        maker.source_layout().clear_row(row);
        if (added != 0)
            throw map_error(layer.name + ": record " + std::to_string(i + 1) + " cannot be keyed: " + maker.error());
    }
    if (!maker.finish())
        throw map_error(layer.name + ": the spatial index failed: " + maker.error());

    // Object ids 1..N were given out: the next one is N + 1.
    while (table->object_id_counter() < n + 1)
        table->next_object_id();
}

// "$$Projects$$": one row per object, ids 1..K, every column tree an entry per id.
void write_projects(Schema& schema, server_trx_t* trx, const write_options_t& options)
{
    struct entry_t {
        std::u16string name;
        std::vector<std::uint8_t> body;
    };
    std::vector<entry_t> entries;
    if (!options.workspace_domains.empty())
        entries.push_back({u"WorkspaceDomains", std::vector<std::uint8_t>(options.workspace_domains.begin(),
                                                                          options.workspace_domains.end())});
    entries.push_back({u"MetaInfo", property_set_bytes(options.meta_info, {})});
    if (!options.project_xml.empty())
        entries.push_back(
            {u"Project", std::vector<std::uint8_t>(options.project_xml.begin(), options.project_xml.end())});
    column_info_t columns[3];
    const char16_t* names[3] = {u"Name", u"Description", u"Body"};
    const std::int32_t types[3] = {column_string, column_string, column_blob};
    for (int i = 0; i < 3; ++i) {
        columns[i].name = whole_text(names[i]);
        columns[i].type = types[i];
        columns[i].nullable = true;
        columns[i].text = whole_text(u"");
    }
    TableDef* table = schema.create_table(nullptr, u"$$Projects$$", 3, columns, nullptr);
    const std::size_t n = entries.size();
    write_column(schema, trx, *table, 0, column_string, n, [&](const row_layout_t& layout, row_t& row, std::size_t i) {
        return layout.set_string(row, 1, entries[i].name.c_str());
    });
    write_column(schema, trx, *table, 1, column_string, n, [&](const row_layout_t& layout, row_t& row, std::size_t) {
        return layout.set_string(row, 1, u"");
    });
    write_column(schema, trx, *table, 2, column_blob, n, [&](const row_layout_t& layout, row_t& row, std::size_t i) {
        blob_handle_t handle{};
        handle.assign(entries[i].body.data(), stored_length(entries[i].body.size(), "a project entry"), nullptr, false);
        return layout.set_blob(row, 1, handle);
    });
    while (table->object_id_counter() < n + 1)
        table->next_object_id();
}

// The largest coordinate difference between the shapes given and those stored in the table.
double snap_error(Schema& schema, const layer_data_t& layer)
{
    TableDef* table = schema.find_table(utf16_of(layer.name).c_str());
    const std::int32_t types[2] = {column_int64_alt, column_shape};
    tree_handle_t* handle = schema.page_cache().get_tree(nullptr, table->getroot(0), 2, types);
    double worst = 0;
    tree_row_source_t rows(*handle, nullptr, static_cast<std::int64_t>(layer.shapes.size()));
    const row_layout_t& layout = *handle->layout();
    while (const row_t* row = rows.next()) {
        std::int64_t* id = nullptr;
        shape_handle_t* slot = nullptr;
        if (!layout.get_int(*row, 0, &id) || !layout.get_shape(*row, 1, &slot))
            continue;
        const ravel::shp_t& given = layer.shapes.at(static_cast<std::size_t>(*id - 1));
        ravel::shp_t stored;
        if (!slot->get_shape(stored, nullptr) || stored.num_points() != given.num_points())
            throw map_error(layer.name + ": record " + std::to_string(*id) + " did not come back from the map");
        for (std::int32_t k = 0; k < given.num_points(); ++k) {
            const ravel::unaligned_double_t* a = given.point_at(k);
            const ravel::unaligned_double_t* b = stored.point_at(k);
            worst = std::max({worst, std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1])});
        }
    }
    return worst;
}

// Starts the engine pieces the writer uses; each call is harmless after the first.
void install_engine()
{
    install_compressor_factory();
    install_catalogue();
}

}  // namespace

std::string number_text(double value)
{
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

std::uint32_t stored_length(std::uint64_t size, const std::string& what)
{
    if (size > max_stored_length)
        throw map_error(what + " is " + std::to_string(size) + " bytes, more than the " +
                        std::to_string(max_stored_length) + " a map stores in one field");
    return static_cast<std::uint32_t>(size);
}

std::vector<std::uint8_t> password_key(const std::string& password)
{
    // Unlike other texts, a password is never repeated in a message.
    std::u16string units;
    if (!utf16_of_utf8(password, units))
        throw map_error("the password is not valid UTF-8");
    // A password of no characters (nothing, or a byte-order mark alone) would give the key an
    // empty password typed at opening gives: a map asked to be locked would open without one.
    if (units.empty())
        throw map_error("the password is empty");
    if (units.size() > max_password_characters)
        throw map_error("the password is longer than the " + std::to_string(max_password_characters) +
                        " characters the viewer's password box takes");
    std::vector<std::uint8_t> bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    std::vector<std::uint8_t> digest(Mirelon::kMd5DigestSize);
    Mirelon::Md5Digest(bytes.data(), static_cast<long>(bytes.size()), digest.data());
    return digest;
}

namespace {

// Pages beyond the last one the storage counted before closing that are still looked for (closing
// may take a few more for its chains).
constexpr std::uint32_t pages_past_count = 256;

[[noreturn]] void raise_repack_fatal(const char* message) { throw_engine_error(message); }

// A page's hash-file key: its number, 4 bytes little-endian.
std::array<std::uint8_t, 4> page_key(std::uint32_t page)
{
    return {static_cast<std::uint8_t>(page), static_cast<std::uint8_t>(page >> 8), static_cast<std::uint8_t>(page >> 16),
            static_cast<std::uint8_t>(page >> 24)};
}

}  // namespace

// Stores the closed storage's records again, in a new hash file: first the records too large
// for two to share a block (chain pages, full nodes), then the rest. Written in the engine's
// order, each large record takes a block of its own and small ones often come first and take
// the space that the first large record could have had; in this order the small records fill
// what the large ones leave of their blocks. Every record is copied byte for byte under its
// key, so the storage (enciphered or not) reads the same. Records are looked for up to
// `page_count` + pages_past_count pages, and a file that is not a hash file is refused.
void repack_records(const std::string& path, std::uint32_t page_count)
{
    hash_file_ptr source(hash_file_open(path, 0, storage_hash_block_size, hash_file_reader | hash_file_no_lock, 0600,
                                        raise_repack_fatal));
    if (!source)
        throw map_error(path + ": the written storage cannot be opened again");
    struct record_t {
        std::uint32_t page;
        std::vector<std::uint8_t> data;
    };
    std::vector<record_t> records;
    std::uint32_t missing = 0;
    for (std::uint32_t page = 0; page < page_count || missing < pages_past_count; ++page) {
        const std::array<std::uint8_t, 4> key = page_key(page);
        std::vector<std::uint8_t> data;
        if (!hash_file_fetch(source.get(), key.data(), key.size(), data)) {
            ++missing;
            continue;
        }
        missing = 0;
        records.push_back({page, std::move(data)});
    }
    source.reset();
    constexpr std::size_t half_block = storage_hash_block_size / 2;
    std::stable_partition(records.begin(), records.end(),
                          [](const record_t& r) { return 4 + r.data.size() > half_block; });
    scratch_folder_t scratch(path);
    const std::string packed = scratch.file("packed");
    {
        // A new file in a folder of its own until it is complete: no flush after each header
        // write (closing flushes it).
        hash_file_ptr target(hash_file_open(packed, 0, storage_hash_block_size, hash_file_new | hash_file_no_lock, 0600,
                                            raise_repack_fatal));
        if (!target)
            throw map_error(path + ": its repacked copy cannot be created");
        for (const record_t& r : records) {
            const std::array<std::uint8_t, 4> key = page_key(r.page);
            if (hash_file_store(target.get(), key.data(), key.size(), r.data.data(), r.data.size(), false) != 0)
                throw map_error(path + ": a page cannot be stored in its repacked copy");
        }
        // A copy whose last flush failed may not be on the disk: it must not replace the storage.
        if (!hash_file_close(target.release()))
            throw map_error(path + ": its repacked copy cannot be written");
    }
    scratch.place("packed");
}

write_report_t write_layers(const std::string& output, const std::vector<layer_data_t>& layers,
                            const std::vector<std::string>& proj4, const write_options_t& options)
{
    if (layers.empty())
        throw map_error("a map needs at least one layer");
    for (std::size_t i = 0; i < layers.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (layers[i].name == layers[j].name)
                throw map_error("two layers are named \"" + shown(layers[i].name) + "\"");
    // Refused before anything is written: each is stored whole as one blob.
    stored_length(options.project_xml.size(), "the project XML");
    stored_length(options.workspace_domains.size(), "the workspace domains");
    if (!options.project_xml.empty()) {
        std::vector<std::string> tables;
        for (const layer_data_t& layer : layers)
            tables.push_back(layer.name);
        check_project(options.project_xml, tables);
    }
    install_engine();
    // Made in a folder of its own: a file of the user's beside the output is never written over.
    scratch_folder_t scratch(output);
    const std::string temp = scratch.file("map");
    const std::u16string temp16 = utf16_of(temp);
    const std::vector<std::uint8_t> key = options.password.empty() ? std::vector<std::uint8_t>{}
                                                                    : password_key(options.password);
    write_report_t report;
    database_t db;
    try {
        if (options.random_value)
            page_cipher_t::fix_random_value(&*options.random_value);
        database_open_params_t params;
        params.path = temp16.c_str();
        params.new_file_kind = 2;
        params.page_size = 8192;
        params.default_compression_mode = 2;
        params.page_key = key.empty() ? nullptr : key.data();
        params.page_key_length = static_cast<std::int32_t>(key.size());
        db.open_with(params);
        page_cipher_t::fix_random_value(nullptr);
        Schema& schema = *db.schema();
        server_session_t* session = schema.open_session(0);
        server_trx_t* trx = schema.begin_trx(session);
        for (std::size_t i = 0; i < layers.size(); ++i) {
            write_table(schema, trx, layers[i], proj4.at(i));
            report.rows += layers[i].shapes.size();
        }
        write_projects(schema, trx, options);
        if (!schema.commit_trx(trx))
            throw map_error("the map's transaction did not commit");
        schema.checkpoint();
        for (const layer_data_t& layer : layers)
            report.worst_snap_error = std::max(report.worst_snap_error, snap_error(schema, layer));
        const std::uint32_t page_count = schema.get_storage()->free_map().size();
        schema.close_session(session);
        db.close();
        repack_records(temp, page_count);
        if (options.before_placing)
            options.before_placing(temp);
        scratch.place("map");
    } catch (const char* text) {
        page_cipher_t::fix_random_value(nullptr);
        db.close_if_open();
        throw map_error(output + ": " + text);
    } catch (...) {
        page_cipher_t::fix_random_value(nullptr);
        db.close_if_open();
        throw;
    }
    report.tables = layers.size();
    return report;
}

void refuse_output_over_input(const std::string& output, const std::string& input)
{
    // The same file whatever its spelling; two names of which neither is there yet (the map
    // and its embedded copy, both written by this run) are the same file when they name the
    // same place once their folders are resolved.
    std::error_code unknown;
    bool same = fs::equivalent(output, input, unknown);
    if (!same && !fs::exists(output, unknown) && !fs::exists(input, unknown)) {
        std::error_code unresolved;
        const fs::path a = fs::weakly_canonical(output, unresolved);
        same = !unresolved && a == fs::weakly_canonical(input, unresolved) && !unresolved;
    }
    if (same)
        throw map_error(output + ": names the input " + input + ", which the output would replace");
}

std::vector<std::string> layer_files(const std::string& path)
{
    fs::path base(path);
    if (base.extension() == ".shp" || base.extension() == ".SHP")
        base.replace_extension();
    std::vector<std::string> files;
    for (const char* extension : {".shp", ".shx", ".dbf", ".cpg", ".prj", ".SHP", ".SHX", ".DBF", ".CPG", ".PRJ"})
        files.push_back(base.string() + extension);
    return files;
}

write_report_t write_map(const std::string& output, const std::vector<layer_source_t>& sources,
                         const write_options_t& options)
{
    std::vector<layer_data_t> layers;
    std::vector<std::string> proj4;
    for (const layer_source_t& source : sources) {
        for (const std::string& file : layer_files(source.path))
            refuse_output_over_input(output, file);
        layers.push_back(read_layer(source.path));
        const std::string& wkt = layers.back().prj_wkt;
        if (!wkt.empty()) {
            std::string definition = Mirelon::DefinitionFromWkt(wkt);
            if (definition.empty())
                throw map_error(fs::path(source.path).replace_extension(".prj").string() +
                                ": the coordinate system cannot be read");
            proj4.push_back(std::move(definition));
        } else if (!source.proj4.empty()) {
            // A system PROJ cannot read is refused as a .prj's would be: the map would carry a
            // coordinate system nothing can project from.
            if (!Mirelon::ProjSystem::Create(source.proj4))
                throw map_error(source.path + ": the coordinate system given cannot be read: \"" + shown(source.proj4) +
                                "\"");
            proj4.push_back(source.proj4);
        } else {
            throw map_error(source.path + ": no .prj and no coordinate system given");
        }
    }
    return write_layers(output, layers, proj4, options);
}

}  // namespace mapwriter
