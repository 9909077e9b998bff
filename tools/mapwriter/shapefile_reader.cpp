// The shapelib adapter: the only file that includes shapelib's header.
#include "tools/mapwriter/shapefile_reader.h"

#include "db/runtime/column_types.h"
#include "tools/mapwriter/bounded_read.h"
#include "tools/mapwriter/message_text.h"

#include <shapefil.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

namespace mapwriter {

namespace {

namespace fs = std::filesystem;

// The whole file in one read; false when it cannot be opened or read, or is no regular file. A
// layer's shapes and records are stored whole, so their files are taken at any length.
bool read_whole_file(const fs::path& path, std::string& bytes)
{
    return read_file_at_most(path.string(), std::numeric_limits<std::uint64_t>::max(), bytes) ==
           read_status_t::read;
}

// The layer's file of this extension: the lower-case name, or the upper-case one when only that
// is there, as shapelib opens its files (a layer written on another system may have "FOO.SHP",
// "FOO.DBF" and "FOO.CPG", or one of them in capitals).
std::string layer_file(const fs::path& base, const std::string& extension)
{
    const std::string lower = base.string() + extension;
    std::string upper_extension = extension;
    for (char& c : upper_extension)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string upper = base.string() + upper_extension;
    std::error_code unknown;
    return !fs::exists(lower, unknown) && fs::exists(upper, unknown) ? upper : lower;
}

std::string read_text_file(const fs::path& path)
{
    std::string bytes;
    return read_whole_file(path, bytes) ? bytes : std::string();
}

std::int32_t le32(const std::string& bytes, std::uint64_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return static_cast<std::int32_t>(v);
}

std::uint32_t be32(const std::string& bytes, std::uint64_t at)
{
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k)
        v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::uint64_t>(k)]);
    return v;
}

// Whether the index at `path` holds as many records as its header gives, the count read as
// shapelib reads it: the file's length in 16-bit words at byte 24 (big-endian, top bit dropped),
// less the header's 50, in entries of 4 words. An index that is no regular file, or too short
// for a header, is left for shapelib to refuse.
bool index_holds_its_records(const std::string& path)
{
    std::error_code unknown;
    const std::uintmax_t size = fs::file_size(path, unknown);
    if (unknown || size < 100)
        return true;
    std::string header(100, '\0');
    std::ifstream in(path, std::ios::binary);
    if (!in.read(header.data(), 100))
        return true;
    const std::uint32_t words = be32(header, 24) & 0x7FFFFFFF;
    return words < 50 || (words - 50) / 4 <= (size - 100) / 8;
}

// The longest .cpg and .prj taken. A code page's name is a few bytes and a coordinate system's
// text a few kilobytes: both are read whole, and a file far longer (a device named through a
// link is refused as no regular file) would take memory in proportion, for a name or a text no
// layer has.
constexpr std::uint64_t max_code_page_bytes = 1024;
constexpr std::uint64_t max_projection_bytes = 1 << 20;

bool has_z_code(int type) { return type == 11 || type == 13 || type == 15 || type == 18; }
bool is_point_code(int type) { return type == 1 || type == 11 || type == 21; }
bool is_multipoint_code(int type) { return type == 8 || type == 18 || type == 28; }
bool is_poly_code(int type)
{
    return type == 3 || type == 5 || type == 13 || type == 15 || type == 23 || type == 25;
}

// shapelib reads through stdio, seeking before every record of both files: a system call per
// record. Its file hooks read a whole file into memory at opening instead (the files are read
// through once anyway), and serve the reads and seeks from there. Read-only.
struct memory_file_t {
    std::string bytes;
    std::size_t at = 0;
};

memory_file_t* memory_file_of(SAFile file) { return reinterpret_cast<memory_file_t*>(file); }

// Set when a file could not be read into memory for want of it. shapelib then sees a file it
// cannot open; the opener raises out of memory once shapelib has returned, since an exception
// unwinding through shapelib's C frames would leak what it holds.
thread_local bool hook_ran_out_of_memory = false;

SAFile memory_open(const char* name, const char* access)
{
    if (access == nullptr || std::strchr(access, 'w') != nullptr || std::strchr(access, 'a') != nullptr ||
        std::strchr(access, '+') != nullptr)
        return nullptr;
    try {
        auto file = std::make_unique<memory_file_t>();
        if (!read_whole_file(name, file->bytes))
            return nullptr;
        return reinterpret_cast<SAFile>(file.release());
    } catch (const std::bad_alloc&) {
        hook_ran_out_of_memory = true;
        return nullptr;
    }
}

// Raises out of memory when a file shapelib opened through the hooks could not be read for
// want of memory (the caller's handle, if any, is closed by its owner as the exception leaves).
void raise_if_hooks_ran_out_of_memory()
{
    if (hook_ran_out_of_memory) {
        hook_ran_out_of_memory = false;
        throw std::bad_alloc();
    }
}

SAOffset memory_read(void* p, SAOffset size, SAOffset count, SAFile handle)
{
    memory_file_t* file = memory_file_of(handle);
    if (size == 0 || file->at >= file->bytes.size())
        return 0;
    const SAOffset whole = std::min<SAOffset>(count, (file->bytes.size() - file->at) / size);
    std::memcpy(p, file->bytes.data() + file->at, whole * size);
    file->at += whole * size;
    return whole;
}

SAOffset memory_write(void*, SAOffset, SAOffset, SAFile) { return 0; }

SAOffset memory_seek(SAFile handle, SAOffset offset, int whence)
{
    memory_file_t* file = memory_file_of(handle);
    const auto delta = static_cast<long long>(offset);
    long long from = 0;
    if (whence == SEEK_CUR)
        from = static_cast<long long>(file->at);
    else if (whence == SEEK_END)
        from = static_cast<long long>(file->bytes.size());
    else if (whence != SEEK_SET)
        return static_cast<SAOffset>(-1);
    if (delta < 0 ? -delta > from : delta > (1LL << 62))
        return static_cast<SAOffset>(-1);
    file->at = static_cast<std::size_t>(from + delta);  // past the end reads nothing, as with stdio
    return 0;
}

SAOffset memory_tell(SAFile handle) { return memory_file_of(handle)->at; }

int memory_flush(SAFile) { return 0; }

int memory_close(SAFile handle)
{
    delete memory_file_of(handle);
    return 0;
}

int memory_remove(const char*) { return -1; }

// shapelib prints its own account of a file it refuses; the reader raises its own error naming
// the file, so the library's second account is not printed.
void quiet_error(const char*) {}

SAHooks* memory_hooks()
{
    static SAHooks hooks = [] {
        SAHooks h;
        SASetupDefaultHooks(&h);
        h.FOpen = memory_open;
        h.FRead = memory_read;
        h.FWrite = memory_write;
        h.FSeek = memory_seek;
        h.FTell = memory_tell;
        h.FFlush = memory_flush;
        h.FClose = memory_close;
        h.Remove = memory_remove;
        h.Error = quiet_error;
        return h;
    }();
    return &hooks;
}

struct shp_closer_t {
    void operator()(SHPInfo* h) const { SHPClose(h); }
};
struct dbf_closer_t {
    void operator()(DBFInfo* h) const { DBFClose(h); }
};
struct obj_closer_t {
    void operator()(SHPObject* o) const { SHPDestroyObject(o); }
};

// Checks record i's place, type and counts against the .shp bytes before shapelib reads it.
void check_record(const std::string& shp, const std::string& file, int layer_type, std::uint64_t offset,
                  std::uint64_t size, int i)
{
    const std::string where = file + ": record " + std::to_string(i + 1);
    const std::uint64_t start = offset + 8;
    if (offset < 100 || start > shp.size() || size > shp.size() - start)
        throw map_error(where + " lies past the end of the file");
    // Each record starts with its number: an index entry that points at another record, or
    // into one, would give this row another row's shape (or none) without a word.
    const std::uint32_t number = be32(shp, offset);
    if (number != static_cast<std::uint32_t>(i) + 1)
        throw map_error(where + ": the index points at a place the .shp numbers " + std::to_string(number));
    // shapelib reads as many bytes as the index gives: an index entry longer than the record
    // would read the next record's header and points as more points of this one.
    if (const std::uint64_t length = 2 * static_cast<std::uint64_t>(be32(shp, offset + 4)); length != size)
        throw map_error(where + ": the index gives it " + std::to_string(size) + " bytes, the .shp " +
                        std::to_string(length));
    if (size < 4)
        throw map_error(where + " is too short");
    const int type = le32(shp, start);
    if (type == 0)
        return;
    if (type == 31)
        throw map_error(where + " is a multipatch, which maps do not take");
    if (type != layer_type)
        throw map_error(where + " has shape type " + std::to_string(type) + " in a layer of type " +
                        std::to_string(layer_type));
    std::uint64_t need = 0;
    std::int64_t points = 0;
    if (is_point_code(type)) {
        need = 20 + (has_z_code(type) ? 8 : 0);
    } else if (is_multipoint_code(type)) {
        if (size < 40)
            throw map_error(where + " is too short");
        points = le32(shp, start + 36);
        if (points < 0)
            throw map_error(where + " has a negative point count");
        need = 40 + 16 * static_cast<std::uint64_t>(points);
    } else if (is_poly_code(type)) {
        if (size < 44)
            throw map_error(where + " is too short");
        const std::int64_t parts = le32(shp, start + 36);
        points = le32(shp, start + 40);
        if (parts < 0 || points < 0)
            throw map_error(where + " has a negative part or point count");
        if (parts == 0 && points > 0)
            throw map_error(where + " has points but no parts");
        need = 44 + 4 * static_cast<std::uint64_t>(parts) + 16 * static_cast<std::uint64_t>(points);
        // shapelib checks that the starts go forward within the points, not where the first
        // one is: points before it would belong to no part, and the engine refuses the value.
        if (parts > 0 && points > 0 && size >= 48 && le32(shp, start + 44) != 0)
            throw map_error(where + " has a first part that does not start at its first point");
    } else {
        throw map_error(where + " has unknown shape type " + std::to_string(type));
    }
    if (!is_point_code(type) && has_z_code(type))
        need += 16 + 8 * static_cast<std::uint64_t>(points);
    if (need > size)
        throw map_error(where + " claims more points than it holds");
}

// The shape buffer of a shapelib object (its type code is the buffer's: the layouts agree).
ravel::shp_t shape_of(const SHPObject& o, const std::string& where)
{
    ravel::shp_t shape;
    const int type = o.nSHPType;
    if (type == 0)
        return shape;
    // A record of a type with measures may end before its M values (they are optional in the
    // format): the shape has none, not measures of 0, so it is stored as the type without M.
    bool has_m = false;
    ravel::split_shape_type(type, nullptr, nullptr, &has_m, nullptr, nullptr);
    const int stored_type =
        has_m && o.bMeasureIsUsed == 0 ? ravel::make_shape_type(type, has_z_code(type), false, false, false) : type;
    const int n = o.nVertices;
    const bool parts = is_poly_code(type);
    const int p = parts ? o.nParts : 0;
    if (!shape.init(stored_type, n, p))
        throw map_error(where + ": no memory for its shape");
    if (is_point_code(type)) {
        ravel::unaligned_double_t* xy = shape.points();
        xy[0] = n > 0 ? o.padfX[0] : 0.0;
        xy[1] = n > 0 ? o.padfY[0] : 0.0;
    } else {
        std::vector<double> xy(static_cast<std::size_t>(n) * 2);
        for (int k = 0; k < n; ++k) {
            xy[2 * static_cast<std::size_t>(k)] = o.padfX[k];
            xy[2 * static_cast<std::size_t>(k) + 1] = o.padfY[k];
        }
        shape.set_points(xy.data(), n);
    }
    if (parts)
        for (int k = 0; k < p; ++k)
            shape.parts()[k] = o.panPartStart[k];
    if (ravel::unaligned_double_t* z = shape.z_values())
        for (int k = 0; k < n; ++k)
            z[k] = o.padfZ[k];
    if (ravel::unaligned_double_t* m = shape.m_values())
        for (int k = 0; k < n; ++k)
            m[k] = o.padfM[k];
    shape.update_extent();
    shape.update_info();
    return shape;
}

std::string trim_right(const char* text)
{
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

// A field's bytes in its record up to the first NUL, as shapelib reads a field's text.
std::string field_text(const std::string& record, int offset, int width)
{
    const std::string_view field = std::string_view(record).substr(static_cast<std::size_t>(offset),
                                                                   static_cast<std::size_t>(width));
    return std::string(field.substr(0, field.find('\0')));
}

// A field type byte as it reads in a message: the letter, or its code when it is not printable.
std::string type_text(char native)
{
    const auto byte = static_cast<unsigned char>(native);
    if (std::isprint(byte) != 0)
        return std::string(1, native);
    return "code " + std::to_string(byte);
}

std::int32_t column_type_of(char native, int width, int decimals)
{
    if (native == 'N' && decimals == 0)
        return width <= 9 ? kvd::column_int : kvd::column_int64;
    if (native == 'N' || native == 'F')
        return kvd::column_double;
    return kvd::column_string;  // C, L and D: their text
}

// The number a numeric field's text holds, blanks around it and a leading '+' allowed; false for
// text that is not one number of the kind, or a whole number past 64 bits.
template <class T>
bool number_of(const char* text, T& out)
{
    std::string_view s = text != nullptr ? text : "";
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    if (s.size() > 1 && s.front() == '+' && s[1] != '-')
        s.remove_prefix(1);
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && error == std::errc() && end == s.data() + s.size();
}

// Text of the layer's code page as UTF-8; a refusal names where the text stands.
std::string text_of(const std::string& raw, const std::string& code_page, const std::string& where)
{
    try {
        return to_utf8(raw, code_page);
    } catch (const map_error& e) {
        throw map_error(where + ": " + e.what());
    }
}

}  // namespace

layer_data_t read_layer(const std::string& path)
{
    fs::path base(path);
    if (base.extension() == ".shp" || base.extension() == ".SHP")
        base.replace_extension();
    const std::string shp_file = layer_file(base, ".shp");
    const std::string dbf_file = layer_file(base, ".dbf");
    layer_data_t layer;
    layer.name = base.filename().string();

    const std::string shp_bytes = read_text_file(shp_file);
    if (shp_bytes.size() < 100)
        throw map_error(shp_file + ": missing or shorter than its header");
    // Any other file would be read as records from its bytes at 100 on.
    if (const std::uint32_t code = be32(shp_bytes, 0); code != 9994)
        throw map_error(shp_file + ": file code " + std::to_string(code) + ", not a shapefile's 9994");
    if (const std::int32_t version = le32(shp_bytes, 28); version != 1000)
        throw map_error(shp_file + ": shapefile version " + std::to_string(version) + ", not 1000");
    // shapelib sizes its tables of record places by the count the index's header gives before
    // it reads them: from a header alone, up to 256 million records of 16 bytes. An index that
    // holds fewer is refused first, as shapelib refuses it once it finds them missing.
    const std::string shx_file = layer_file(base, ".shx");
    if (!index_holds_its_records(shx_file))
        throw map_error(shx_file + ": missing or not a valid shapefile index");
    hook_ran_out_of_memory = false;
    std::unique_ptr<SHPInfo, shp_closer_t> shp(SHPOpenLL(base.string().c_str(), "rb", memory_hooks()));
    raise_if_hooks_ran_out_of_memory();
    // The .shp's header passed above: what shapelib refuses is the index beside it (missing, cut
    // short, or giving a record count or place no file holds).
    if (!shp)
        throw map_error(shx_file + ": missing or not a valid shapefile index");
    int count = 0;
    int layer_type = 0;
    SHPGetInfo(shp.get(), &count, &layer_type, nullptr, nullptr);
    if (layer_type == 31)
        throw map_error(shp_file + ": multipatch layers are not taken");
    if (!is_point_code(layer_type) && !is_multipoint_code(layer_type) && !is_poly_code(layer_type))
        throw map_error(shp_file + ": unknown shape type " + std::to_string(layer_type));

    std::unique_ptr<DBFInfo, dbf_closer_t> dbf(DBFOpenLL(base.string().c_str(), "rb", memory_hooks()));
    raise_if_hooks_ran_out_of_memory();
    if (!dbf)
        throw map_error(dbf_file + ": missing or not a valid DBF file");
    // The header's record count: 32 bits at byte 4, little-endian. shapelib drops the top bit,
    // which would take a count of 2^31 or more for a small one that matches the shapes.
    const std::string& dbf_bytes = memory_file_of(dbf->fp)->bytes;
    if (const auto records = static_cast<std::uint32_t>(le32(dbf_bytes, 4)); records != static_cast<std::uint32_t>(count))
        throw map_error(dbf_file + ": holds " + std::to_string(records) + " records for " + std::to_string(count) +
                        " shapes");
    // shapelib reads a record the file does not hold as a null in every field: a DBF shorter
    // than its header's records is refused.
    const std::uint64_t dbf_need = static_cast<std::uint64_t>(dbf->nHeaderLength) +
                                   static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(dbf->nRecordLength);
    if (memory_file_of(dbf->fp)->bytes.size() < dbf_need)
        throw map_error(dbf_file + ": shorter than the " + std::to_string(count) + " records its header gives");

    // shapelib takes as many descriptors as the header's length holds (fewer at their end mark)
    // and lays the fields side by side from the record's second byte: a header length that cuts
    // the descriptors, or widths that do not fill the record, make it read every value after
    // the cut from other fields' bytes.
    const int fields = DBFGetFieldCount(dbf.get());
    const std::uint64_t end_mark = 32 + 32 * static_cast<std::uint64_t>(fields);
    if (end_mark >= static_cast<std::uint64_t>(dbf->nHeaderLength) || dbf_bytes[end_mark] != '\x0D')
        throw map_error(dbf_file + ": its header length does not end its field descriptors");
    std::uint64_t record_length = 1;
    for (int f = 0; f < fields; ++f) {
        int width = 0;
        DBFGetFieldInfo(dbf.get(), f, nullptr, &width, nullptr);
        // A field of no width holds no value, and takes no byte of a record: two thousand of them
        // in records of one byte each would make a value of every field of every record, held in
        // memory a hundred thousand times the size of the file.
        if (width <= 0)
            throw map_error(dbf_file + ": field " + std::to_string(f + 1) + " has width 0, which holds no value");
        record_length += static_cast<std::uint64_t>(width);
    }
    if (record_length != static_cast<std::uint64_t>(dbf->nRecordLength))
        throw map_error(dbf_file + ": its records are " + std::to_string(dbf->nRecordLength) +
                        " bytes long but its fields take " + std::to_string(record_length));
    const std::string cpg_file = layer_file(base, ".cpg");
    // A .cpg that is there but cannot be read would have the text read in another code page
    // without a word.
    std::string cpg_bytes;
    const read_status_t cpg_read = read_file_at_most(cpg_file, max_code_page_bytes, cpg_bytes);
    if (cpg_read == read_status_t::too_long)
        throw map_error(cpg_file + ": more than " + std::to_string(max_code_page_bytes) +
                        " bytes, longer than any code page name");
    if (cpg_read != read_status_t::read && fs::exists(cpg_file))
        throw map_error(cpg_file + ": cannot be read");
    std::string code_page = trim_right(cpg_bytes.c_str());
    if (code_page.empty())
        code_page = "1252";
    text_of("", code_page, cpg_file);  // a code page iconv does not know
    // A .prj that is there but gives no text is one no coordinate system can be read from, not
    // a layer without one (which would take the command line's).
    const std::string prj_file = layer_file(base, ".prj");
    const read_status_t prj_read = read_file_at_most(prj_file, max_projection_bytes, layer.prj_wkt);
    if (prj_read == read_status_t::too_long)
        throw map_error(prj_file + ": more than " + std::to_string(max_projection_bytes) +
                        " bytes, longer than any coordinate system text");
    if (prj_read != read_status_t::read)
        layer.prj_wkt.clear();
    if (layer.prj_wkt.empty() && fs::exists(prj_file))
        throw map_error(prj_file + ": the coordinate system cannot be read");

    for (int f = 0; f < fields; ++f) {
        char name[XBASE_FLDNAME_LEN_READ + 1] = {};
        int width = 0;
        int decimals = 0;
        DBFGetFieldInfo(dbf.get(), f, name, &width, &decimals);
        attribute_column_t column;
        column.name = text_of(trim_right(name), code_page, dbf_file + ": field " + std::to_string(f + 1));
        if (column.name.empty())
            throw map_error(dbf_file + ": field " + std::to_string(f + 1) + " has no name");
        // A memo field holds the number of a block in a file beside the DBF, and the binary
        // types of later dBase versions hold bytes that are no text: stored as text, either
        // would be a value nobody wrote.
        const char native = DBFGetNativeFieldType(dbf.get(), f);
        if (std::strchr("CLDNF", native) == nullptr || native == '\0')
            throw map_error(dbf_file + ": field " + std::to_string(f + 1) + " (\"" + shown(column.name) +
                            "\") has type " + (native == 'M' ? std::string("M (memo)") : type_text(native)) +
                            ", whose values maps do not take");
        column.type = column_type_of(native, width, decimals);
        // The table's columns are "SHAPE" and the fields: a name taken twice makes no table.
        if (column.name == "SHAPE")
            throw map_error(dbf_file + ": field " + std::to_string(f + 1) + " is named \"SHAPE\" like the shape column");
        for (std::size_t g = 0; g < layer.columns.size(); ++g)
            if (layer.columns[g].name == column.name)
                throw map_error(dbf_file + ": field " + std::to_string(f + 1) + " is named \"" + shown(column.name) +
                                "\" like field " + std::to_string(g + 1));
        layer.columns.push_back(column);
    }

    layer.shapes.reserve(static_cast<std::size_t>(count));
    layer.rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string where = shp_file + ": record " + std::to_string(i + 1);
        check_record(shp_bytes, shp_file, layer_type, shp->panRecOffset[i], shp->panRecSize[i], i);
        std::unique_ptr<SHPObject, obj_closer_t> object(SHPReadObject(shp.get(), i));
        if (!object)
            throw map_error(where + " cannot be read");
        layer.shapes.push_back(shape_of(*object, where));

        // shapelib's text reader drops a character field's leading blanks with its pad: the
        // record's own bytes keep them.
        const char* tuple = DBFReadTuple(dbf.get(), i);
        if (tuple == nullptr)
            throw map_error(dbf_file + ": record " + std::to_string(i + 1) + " cannot be read");
        const std::string record(tuple, static_cast<std::size_t>(dbf->nRecordLength));
        std::vector<attribute_value_t> row(static_cast<std::size_t>(fields));
        for (int f = 0; f < fields; ++f) {
            attribute_value_t& value = row[static_cast<std::size_t>(f)];
            const char native = DBFGetNativeFieldType(dbf.get(), f);
            const std::string raw = field_text(record, dbf->panFieldOffset[f], dbf->panFieldSize[f]);
            // Blanks are no value in a field of any type: a logical field holds "?" for an
            // unknown, a date field "00000000" for none, and neither holds blanks as a value.
            if (raw.find_first_not_of(' ') == std::string::npos || DBFIsAttributeNULL(dbf.get(), i, f))
                continue;
            value.null = false;
            const std::int32_t type = layer.columns[static_cast<std::size_t>(f)].type;
            if (native == 'C') {
                value.text = text_of(raw.substr(0, raw.find_last_not_of(' ') + 1), code_page,
                                     dbf_file + ": record " + std::to_string(i + 1));
                continue;
            }
            const char* text = DBFReadStringAttribute(dbf.get(), i, f);
            if (type == kvd::column_string) {
                value.text = text_of(trim_right(text), code_page, dbf_file + ": record " + std::to_string(i + 1));
                continue;
            }
            // A number its column cannot take (not a number, a fraction or past 64 bits in a whole
            // number column) is damage, not a value to cut or read as 0.
            if (type == kvd::column_double ? !number_of(text, value.real) : !number_of(text, value.integer))
                throw map_error(dbf_file + ": record " + std::to_string(i + 1) + ": field \"" +
                                shown(layer.columns[static_cast<std::size_t>(f)].name) + "\" holds \"" +
                                shown(trim_right(text)) + "\", not " + (type == kvd::column_double ? "a number" : "a whole number of 64 bits"));
        }
        layer.rows.push_back(std::move(row));
    }
    return layer;
}

}  // namespace mapwriter
