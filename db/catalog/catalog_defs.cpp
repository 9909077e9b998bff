/*
 * Holds the in-memory definitions of tables, their columns and their indexes, and converts them to
 * and from the byte bodies kept in catalogue sections. Reading takes the fields in the order the
 * matching write_body puts them out, checks counts and lengths against the bytes left, and adopts
 * the section only once the whole body has been consumed. A table keeps its columns by position
 * and a second, name-sorted map over the same objects; reindex must run after columns are added,
 * because name lookup, the repeat check and the index marks all rest on that map. Indexes are
 * attached to a table by pointer, and open_index turns such a definition into a tree handle from
 * the schema's page cache.
 */
#include "db/catalog/catalog_defs.h"

#include "db/catalog/schema.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"
#include "db/runtime/number_text.h"
#include "db/runtime/param_list.h"
#include "db/runtime/url_coding.h"
#include "db/runtime/utf8_coding.h"
#include "db/runtime/varint.h"
#include "db/storage/page_cache.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

namespace kvd {
namespace {

constexpr const char* damaged_body = "Damaged catalogue body";
// Longest run of '_' a generated index name gets before a number takes its place.
constexpr std::size_t max_name_underscores = 16;

// Definitions are never dropped (a failed index fill keeps its own), so a base name may be taken
// very many times; one more '_' each time would look up ever longer runs, growing with the square
// of their number. Past a short run the base name is followed by '_' and the first free number
// from the first table's index count: numbers given earlier lie mostly below it, so few are tried.
template <typename Taken>
std::u16string numbered_name(const std::u16string& base, const std::vector<index_group_t>& groups, Schema* schema,
                             const Taken& taken)
{
    // Without a schema, a group or a known table the count starts at 1, and a table with no index
    // is raised to 1 as well. A first table with 40 indexes makes the first try base_40, then
    // base_41.
    std::size_t number = 1;
    if (schema != nullptr && !groups.empty()) {
        if (const TableDef* table = schema->find_table(groups.front().table.c_str()))
            number = static_cast<std::size_t>(std::max(table->index_count(), 1));
    }
    std::u16string name;
    do {
        const std::string digits = std::to_string(number++);
        // Decimal digits are ASCII, so widening them one char at a time gives the right UTF-16
        // text.
        name = base + u'_' + std::u16string(digits.begin(), digits.end());
    } while (taken(name));
    return name;
}

// A vluint7 count whose items take at least `item_bytes` bytes each: refused when the body has
// not that many bytes left.
std::size_t read_count(sess_t& stream, std::uint64_t item_bytes)
{
    // Dividing the bytes left, rather than multiplying the count, keeps a huge count from wrapping
    // past the check. With 20 bytes left and 6 per item, 3 passes and 4 is refused. The loops and
    // allocations that follow are thereby bounded by the size of the body.
    const std::uint64_t count = readVluint7(stream);
    if (count > stream.available() / item_bytes)
        throw_engine_error(damaged_body);
    return static_cast<std::size_t>(count);
}

std::uint32_t read_u32(sess_t& stream)
{
    // The range is checked on the 64-bit value: narrowed first, 4294967296 would pass as 0.
    const std::uint64_t value = readVluint7(stream);
    if (value > std::numeric_limits<std::uint32_t>::max())
        throw_engine_error(damaged_body);
    return static_cast<std::uint32_t>(value);
}

std::int32_t read_type(sess_t& stream)
{
    // The code is compared unsigned and at full width, so a value past 32 bits is refused instead
    // of being cut down to a valid type.
    const std::uint64_t code = readVluint7(stream);
    if (code < static_cast<std::uint64_t>(first_column_type) || code > static_cast<std::uint64_t>(last_column_type))
        throw_engine_error("Damaged catalogue body: unknown column type");
    return static_cast<std::int32_t>(code);
}

// The UTF-8 bytes of a body string, checked against what the body has left; the null marker
// reads as empty.
const std::string& read_utf8(sess_t& stream, std::string& buffer)
{
    // A number with bit 31 set that still fits 32 bits is the null marker, and no bytes are read
    // after it: 0x80000000 gives an empty string. 0x180000000 has the same bit set but is too
    // wide, so it is treated as a length and meets the check below.
    const std::uint64_t n = readVluint7(stream);
    buffer.clear();
    if ((n & 0x80000000u) != 0 && n <= std::numeric_limits<std::uint32_t>::max())
        return buffer;
    // This comes before the resize, so a damaged length raises here instead of asking for that
    // much memory.
    if (n > stream.available())
        throw_engine_error("Damaged catalogue body: string past the end");
    buffer.resize(static_cast<std::size_t>(n));
    read_exact(stream, buffer.data(), buffer.size());
    return buffer;
}

std::u16string widen(const std::string& bytes)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // The count is of UTF-16 units and comes out negative for malformed input, which lets the
    // output be sized once before converting.
    const std::int64_t units = utf8_char_count(data, bytes.size());
    if (units < 0)
        throw_engine_error("Damaged catalogue body: malformed UTF-8");
    // The buffer is one unit longer than the text during the conversion and is cut back
    // afterwards, so the result's size is exactly the counted units.
    std::u16string out(static_cast<std::size_t>(units) + 1, u'\0');
    utf8_to_utf16(out.data(), &data, bytes.size(), out.size() * sizeof(char16_t));
    out.resize(static_cast<std::size_t>(units));
    return out;
}

std::u16string read_string(sess_t& stream)
{
    std::string buffer;
    return widen(read_utf8(stream, buffer));
}

// A parameter list of the body, as its text ("" when empty): the pairs in the order a list read
// back keeps them (the reverse of the stream's), each "name=value;" URL-encoded.
std::u16string read_params(sess_t& stream)
{
    const std::uint64_t count = readVluint7(stream);
    // Every pair takes at least two bytes (two empty strings).
    if (count > stream.available() / 2)
        throw_engine_error("Damaged catalogue body: pair count past the end");
    if (count == 0)
        return {};
    // Names sit at even places and values at the odd ones after them. The doubling cannot
    // overflow, since the count is at most half the bytes left.
    std::vector<std::string> parts(static_cast<std::size_t>(count) * 2);
    for (std::string& part : parts) {
        read_utf8(stream, part);
        // Checked like any text; the encoded form below is ASCII.
        widen(part);
        // The encoder is handed a C string, so the text counts only up to its first zero byte;
        // cutting it here makes the size used for the buffer agree with what gets encoded.
        const std::size_t zero = part.find('\0');
        if (zero != std::string::npos)
            part.resize(zero);
    }
    std::string text;
    std::vector<char> encoded;
    // Pairs are walked from the last to the first. A stream of a, 1, b, 2 gives i = 4 first, which
    // appends "b=2;", then i = 2, which appends "a=1;", so the text is "b=2;a=1;".
    for (std::size_t i = parts.size(); i >= 2; i -= 2) {
        for (std::size_t j = i - 2; j < i; ++j) {
            // Percent-encoding turns one byte into at most three, and one more is needed for the
            // terminating zero.
            encoded.resize(parts[j].size() * 3 + 1);
            url_encode_all(parts[j].c_str(), encoded.data(), encoded.size());
            text += encoded.data();
            // The name is the part two places before i and is followed by '='; its value is
            // followed by ';'.
            text += j + 2 == i ? '=' : ';';
        }
    }
    return std::u16string(text.begin(), text.end());
}

// Parsing the text reverses its pairs and read_params reverses those of the stream, so the two
// turns cancel and a body written and read back keeps the text's order.
void write_params(sess_t& stream, const std::u16string& text)
{
    const param_list_t list(text.c_str());
    list.write(stream);
}

void write_string(sess_t& stream, const std::u16string& text)
{
    write_wide_string(stream, text.c_str());
}

// Called after the last field of a body: bytes still left mean that the body does not have the
// layout it was read with, so the definition is refused although every field parsed.
void expect_end(sess_t& stream)
{
    if (stream.available() != 0)
        throw_engine_error("Damaged catalogue body: bytes left over");
}

std::u16string cut(const std::u16string& text, std::size_t n)
{
    return text.size() <= n ? text : text.substr(0, n);
}

std::u16string to_u16(const char16_t* text)
{
    return text != nullptr ? std::u16string(text) : std::u16string();
}

}  // namespace

column_extent_t extent_from_text(const char16_t* text)
{
    // The xmin key decides whether the text gives an extent at all. Without it the result stays as
    // column_extent_t initialises it, even if other bounds are present; with it, each other
    // missing bound reads as 0, so "xmin=5;" alone gives 5, 0, 0, 0.
    column_extent_t extent;
    const param_list_t list(text);
    if (list.value_of(u"xmin") == nullptr)
        return extent;
    const auto number = [&list](const char16_t* key) {
        const char16_t* value = list.value_of(key);
        return value != nullptr ? parse_double_wide(value) : 0.0;
    };
    extent.xmin = number(u"xmin");
    extent.xmax = number(u"xmax");
    extent.ymin = number(u"ymin");
    extent.ymax = number(u"ymax");
    return extent;
}

// Failure is raised, not returned, and entry_ is set only once the storage has given a section, so
// a failed call leaves the definition unbound.
bool SchemaObjDef::bind_storage(storage& store)
{
    section_t* section = store.add_section(this);
    if (section == nullptr)
        throw_engine_error("Can't create a catalogue section");
    entry_ = section;
    return true;
}

// ---- TableDef ----

TableDef::TableDef(Schema* schema, const std::u16string& name, std::int32_t column_count, const column_info_t* columns,
                   const char16_t* table_text)
    : SchemaObjDef(schema, name), section_name_(u"TAB$$" + name)
{
    // lock_ has to be recursive: reindex, called below while this guard is held, takes it again on
    // the same thread.
    ravel::scoped_lock_t guard(lock_);
    if (table_text != nullptr)
        params_ = read_text_pairs(table_text);
    for (std::int32_t i = 0; i < column_count; ++i) {
        const column_info_t& info = columns[i];
        if (info.type < first_column_type || info.type > last_column_type)
            throw_engine_error("Unknown column type");
        add_column(to_u16(info.name.c_str()), info.type, info.nullable, to_u16(info.text.c_str()));
    }
    // This must come before the repeat check, which reads the name-sorted map built here.
    reindex();
    if (has_repeated_column())
        throw_engine_error("A column name repeats");
}

bool TableDef::has_repeated_column() const
{
    // The map is sorted by name, so equal names are neighbours and one pass over adjacent pairs
    // finds them. The comparison is exact, so names differing only in case are not repeats.
    for (std::size_t i = 1; i < column_map_.size(); ++i) {
        if (column_map_[i - 1]->name == column_map_[i]->name)
            return true;
    }
    return false;
}

TableDef::TableDef(Schema* schema, section_t& section, sess_t& stream) : SchemaObjDef(schema, u"")
{
    // The base starts with an empty name that the body replaces. The section is adopted last, so a
    // damaged body raises before the table is tied to it.
    read_body(stream);
    adopt_entry(section);
}

TableDef::~TableDef()
{
    // A handle still bound to a column tree outlives the table only inside a page cache that
    // is going; unbind so it does not reach back.
    for (auto& column : columns_) {
        if (column->root.handle != nullptr)
            column->root.handle = nullptr;
    }
}

std::u16string read_text_pairs(const char16_t* text)
{
    // Parsing puts the pairs in reverse order; parsing the text form once more restores the
    // order of the text, which is also the order a body read back gives.
    std::u16string out = text != nullptr ? text : u"";
    // For "a=1;b=2" the first round gives "b=2;a=1;" and the second "a=1;b=2;". The result is
    // therefore also in the form to_text writes, whatever spelling came in; null gives an empty
    // text.
    for (int round = 0; round < 2; ++round) {
        const param_list_t list(out.c_str());
        char16_t* form = list.to_text();
        out = form != nullptr ? form : u"";
        // The text returned by to_text is the caller's to release, through the engine heap; it has
        // been copied into out by now.
        kvd_free(form);
    }
    return out;
}

// Only appends to columns_: the new column has no place in the name map and no position until
// reindex runs, so callers add all their columns and then call it once. Columns are held by
// pointer, which keeps the map's entries valid when columns_ grows.
void TableDef::add_column(std::u16string name, std::int32_t type, bool nullable, std::u16string text)
{
    auto column = std::make_unique<column_def_t>();
    column->name = std::move(name);
    column->type = type;
    column->nullable = nullable ? 1 : 0;
    column->text = std::move(text);
    if (type == column_shape)
        column->extent = std::make_unique<column_extent_t>(extent_from_text(column->text.c_str()));
    columns_.push_back(std::move(column));
}

void TableDef::read_body(sess_t& stream)
{
    // The fields must be read in exactly the order of TableDef::write_body, since the body carries
    // no tags to tell them apart.
    name_ = read_string(stream);
    section_name_ = read_string(stream);
    next_id_ = readVluint7(stream);
    params_ = read_params(stream);
    // A column takes at least six bytes: five one-byte numbers or empty strings and a list.
    const std::size_t count = read_count(stream, 6);
    for (std::size_t i = 0; i < count; ++i) {
        std::u16string name = read_string(stream);
        std::u16string section = read_string(stream);
        const std::uint32_t root = read_u32(stream);
        const std::int32_t type = read_type(stream);
        // The flag is stored as a number; a value other than 0 or 1 is taken as damage rather than
        // as true.
        const std::uint64_t nullable = readVluint7(stream);
        if (nullable > 1)
            throw_engine_error(damaged_body);
        std::u16string text = read_params(stream);
        add_column(std::move(name), type, nullable != 0, std::move(text));
        // add_column takes only what a new table also knows, so the section name and root that a
        // stored column already has are filled in on the column just appended.
        columns_.back()->section_name = std::move(section);
        columns_.back()->root.root = root;
    }
    expect_end(stream);
    reindex();
    if (has_repeated_column())
        throw_engine_error("Damaged catalogue body: a column name repeats");
}

bool TableDef::write_body(sess_t& stream) const
{
    // Held for the whole body, so that set_params, alterFieldMeta or bind_table cannot change the
    // definition between two fields.
    ravel::scoped_lock_t guard(lock_);
    write_string(stream, name_);
    write_string(stream, section_name_);
    write_vluint64(next_id_, stream);
    write_params(stream, params_);
    write_vluint64(columns_.size(), stream);
    for (const auto& column : columns_) {
        write_string(stream, column->name);
        write_string(stream, column->section_name);
        write_vluint32(column->root.root, stream);
        write_vluint32(static_cast<std::uint32_t>(column->type), stream);
        write_vluint32(static_cast<std::uint32_t>(column->nullable), stream);
        write_params(stream, column->text);
    }
    return true;
}

std::u16string TableDef::param_text() const
{
    // A copy is returned, not a reference, because set_params may replace the text as soon as the
    // lock is released.
    ravel::scoped_lock_t guard(lock_);
    return params_;
}

column_def_t* TableDef::find_column(const char16_t* name) const
{
    if (name == nullptr)
        return nullptr;
    // The binary search relies on column_map_ being sorted by name, so it finds only columns that
    // the last reindex has seen.
    const std::u16string_view key(name);
    const auto found = std::lower_bound(column_map_.begin(), column_map_.end(), key,
                                        [](const column_def_t* c, std::u16string_view k) { return c->name < k; });
    // lower_bound stops at the first name not less than the key, which may be a different one:
    // looking for "b" among "a" and "c" stops at "c", so equality is tested too.
    return found != column_map_.end() && (*found)->name == key ? *found : nullptr;
}

// The reference is to the table's live descriptor, not a copy: a root changed through it is the
// one write_body stores.
tree_descriptor_t& TableDef::getroot(std::int32_t position)
{
    if (position < 0 || position >= column_count())
        throw_engine_error("Incorrect col in getroot");
    return columns_[static_cast<std::size_t>(position)]->root;
}

tree_descriptor_t& TableDef::getroot(const char16_t* column_name)
{
    column_def_t* column = find_column(column_name);
    if (column == nullptr)
        throw_engine_error("Incorrect col in getroot");
    return column->root;
}

std::int32_t TableDef::getidx(const char16_t* column_name) const
{
    const column_def_t* column = find_column(column_name);
    if (column == nullptr)
        throw_engine_error("Incorrect col in getidx");
    return column->position;
}

bool TableDef::column_info(std::int32_t position, column_info_t& out) const
{
    if (position < 0 || position >= column_count())
        return false;
    const column_def_t& column = *columns_[static_cast<std::size_t>(position)];
    out.name = column.name.c_str();
    out.nullable = column.nullable != 0;
    out.type = column.type;
    out.text = column.text.c_str();
    return true;
}

bool TableDef::column_info_by_name(const char16_t* column_name, column_info_t& out, std::int32_t& position) const
{
    const column_def_t* column = find_column(column_name);
    if (column == nullptr)
        return false;
    out.name = column->name.c_str();
    out.nullable = column->nullable != 0;
    out.type = column->type;
    position = column->position;
    return true;
}

void TableDef::fill_index_info(const MultiIndexDef& index, std::int32_t number, std::size_t group,
                               index_info_t& out) const
{
    const index_group_t& g = index.groups()[group];
    // Only the group's first column is reported, so an index on two columns appears under the
    // leading one; a group without columns gives an empty name.
    out.column_name = g.columns.empty() ? ravel::str_t(u"") : whole_text(g.columns.front());
    out.index_name = whole_text(index.object_name());
    out.table_name = whole_text(name_);
    out.column_type = index.key_types().empty() ? 0 : index.key_types().front();
    out.param_text = whole_text(index.param_text());
    out.kind = index.index_kind();
    out.number = number;
}

bool TableDef::index_info(std::int32_t number, index_info_t& out) const
{
    // The number is a place in indexes_, so numbers of later indexes move down when detach_index
    // removes an earlier one.
    if (number < 0 || number >= index_count())
        return false;
    const MultiIndexDef& index = *indexes_[static_cast<std::size_t>(number)];
    // An index may span several tables, one per group; the group naming this table is the one
    // described. False also covers an index with no such group.
    for (std::size_t g = 0; g < index.groups().size(); ++g) {
        if (index.groups()[g].table == name_) {
            fill_index_info(index, number, g, out);
            return true;
        }
    }
    return false;
}

bool TableDef::index_info_by_name(const char16_t* index_name, index_info_t& out) const
{
    if (index_name == nullptr)
        return false;
    for (std::size_t p = 0; p < indexes_.size(); ++p) {
        const MultiIndexDef& index = *indexes_[p];
        // An index without groups is passed over, because fill_index_info reads group 0
        // unconditionally.
        if (index.object_name() == index_name && !index.groups().empty()) {
            fill_index_info(index, static_cast<std::int32_t>(p), 0, out);
            return true;
        }
    }
    return false;
}

bool TableDef::get_extent(std::int32_t position, ravel::bbox_t& out) const
{
    if (position < 0 || position >= column_count())
        throw_engine_error("Incorrect col in setroot");
    const column_def_t& column = *columns_[static_cast<std::size_t>(position)];
    // Only shape columns carry an extent; for other columns the answer is false and the box is
    // left untouched. A position out of range raises instead.
    if (column.type != column_shape || !column.extent)
        return false;
    out.state = ravel::bbox_t::finite;
    out.xmin = column.extent->xmin;
    out.xmax = column.extent->xmax;
    out.ymin = column.extent->ymin;
    out.ymax = column.extent->ymax;
    return true;
}

bool TableDef::set_params(const char16_t* text)
{
    ravel::scoped_lock_t guard(lock_);
    // The text is put through the same normal form as in the constructor, so param_text does not
    // depend on which of the two set it. Null clears it.
    params_ = read_text_pairs(text);
    return true;
}

bool TableDef::alterFieldMeta(std::int32_t position, const char16_t* text)
{
    ravel::scoped_lock_t guard(lock_);
    if (position < 0 || position >= column_count())
        throw_engine_error("Incorrect col in alterFieldMeta");
    column_def_t& column = *columns_[static_cast<std::size_t>(position)];
    column.text = to_u16(text);
    // The extent is derived from the text, so it is parsed again here; otherwise get_extent would
    // go on answering with the old bounds.
    if (column.type == column_shape)
        column.extent = std::make_unique<column_extent_t>(extent_from_text(column.text.c_str()));
    return false;
}

bool TableDef::bind_table(storage& store)
{
    ravel::scoped_lock_t guard(lock_);
    // The names are made before the section is added, so that a failure leaves the storage as
    // it was.
    std::vector<std::u16string> names;
    // Section "TAB$$roads" with column "shape" gives "TAB$$roads$$shape". Each part is cut to 32
    // UTF-16 units, so a name has at most 32 + 2 + 32 = 66.
    names.reserve(columns_.size());
    for (const auto& column : columns_)
        names.push_back(cut(section_name_, 32) + u"$$" + cut(column->name, 32));
    bind_storage(store);
    // Moving the prepared strings allocates nothing, so no column is left unnamed once the section
    // exists.
    for (std::size_t i = 0; i < columns_.size(); ++i)
        columns_[i]->section_name = std::move(names[i]);
    return true;
}

void TableDef::attach_index(MultiIndexDef* index)
{
    ravel::scoped_lock_t guard(lock_);
    // The pointer goes in first because mark_index_columns looks the index up by its number. The
    // table does not delete it, so the index has to be detached before it is destroyed.
    indexes_.push_back(index);
    try {
        // The newest index is the last one marked, so marking its columns equals a reindex.
        mark_index_columns(indexes_.size() - 1);
    } catch (...) {
        // Some columns may already be marked with the new index's number when a later one is not
        // found; dropping the index and rebuilding every mark restores the earlier state.
        indexes_.pop_back();
        reindex();
        throw;
    }
}

void TableDef::detach_index(MultiIndexDef* index)
{
    ravel::scoped_lock_t guard(lock_);
    const auto found = std::find(indexes_.begin(), indexes_.end(), index);
    if (found == indexes_.end())
        return;
    // Erasing shifts the numbers of the indexes behind it: of 0, 1 and 2, removing 1 turns 2 into
    // 1. The numbers kept in the columns are then stale, hence the full reindex. An index that was
    // never attached is ignored.
    indexes_.erase(found);
    reindex();
}

void TableDef::reindex()
{
    ravel::scoped_lock_t guard(lock_);
    column_map_.clear();
    column_map_.reserve(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        column_def_t& column = *columns_[i];
        column.position = static_cast<std::int32_t>(i);
        // Number 0 is also the first index's number, so the kind of 0 is what marks a column as
        // belonging to no index.
        column.index_number = 0;
        column.index_kind = 0;
        column_map_.push_back(&column);
    }
    std::stable_sort(column_map_.begin(), column_map_.end(),
                     [](const column_def_t* a, const column_def_t* b) { return a->name < b->name; });
    // Marking needs the sorted map and so comes after the sort. Indexes are marked in order and a
    // later one overwrites: a column in indexes 0 and 2 ends up with number 2.
    for (std::size_t p = 0; p < indexes_.size(); ++p)
        mark_index_columns(p);
}

void TableDef::mark_index_columns(std::size_t number)
{
    const MultiIndexDef& index = *indexes_[number];
    for (const index_group_t& group : index.groups()) {
        // Groups of other tables in a shared index are skipped, since their column names mean
        // nothing in this table.
        if (group.table != name_)
            continue;
        for (const std::u16string& name : group.columns) {
            column_def_t* column = find_column(name.c_str());
            if (column == nullptr)
                throw_engine_error("Incorrect col in getidx");
            column->index_number = static_cast<std::int32_t>(number);
            column->index_kind = index.index_kind();
        }
    }
}

void TableDef::spatial_grid(double& xmin, double& xmax, double& ymin, double& ymax, std::int64_t& cells) const
{
    xmin = 1e60;
    xmax = -1e60;
    ymin = 0;
    ymax = -1e60;
    cells = 1000000;
    // The first spatial index found settles the grid and ends the search. A bound missing from its
    // parameters reads as 0, not as the default set above.
    for (const MultiIndexDef* index : indexes_) {
        if (index->index_kind() != index_spatial)
            continue;
        const param_list_t list(index->param_text().c_str());
        const auto number = [&list](const char16_t* key) {
            const char16_t* value = list.value_of(key);
            return value != nullptr ? parse_double_wide(value) : 0.0;
        };
        xmin = number(u"xmin");
        xmax = number(u"xmax");
        ymin = number(u"ymin");
        ymax = number(u"ymax");
        // The count is read from the file: one no grid can have (not a number, below one cell
        // or past 32 bits) keeps the default, so that keys are made and searched on one grid.
        if (const char16_t* n = list.value_of(u"ncells")) {
            const double wanted = parse_double_wide(n);
            // A NaN fails both comparisons and so keeps the default, as 0.5 does, while 2500.7 is
            // cut to 2500. The upper bound matters because index_maker_t narrows the count to 32
            // bits for its key grid.
            if (wanted >= 1 && wanted <= 2147483647.0)
                cells = static_cast<std::int64_t>(wanted);
        }
        return;
    }
}

tree_handle_t* TableDef::open_index(std::int32_t number, server_trx_t* trx, std::int32_t kind_override)
{
    ravel::scoped_lock_t guard(lock_);
    if (number < 0 || number >= index_count())
        return nullptr;
    MultiIndexDef* chosen = indexes_[static_cast<std::size_t>(number)];
    // An override of 0 means the index's own kind.
    const std::int32_t kind = kind_override != 0 ? kind_override : chosen->index_kind();
    if (kind != index_key) {
        for (MultiIndexDef* index : indexes_) {
            if (index->index_kind() == kind) {
                chosen = index;
                break;
            }
        }
    }
    // Only the key columns are copied; key_types_ also holds two trailing entries, which are
    // replaced below by the types the tree's rows end with.
    std::vector<std::int32_t> types(chosen->key_types().begin(),
                                    chosen->key_types().begin() + chosen->key_count());
    for (std::int32_t& type : types) {
        if (type == column_shape)
            type = column_rect;
    }
    // Both tail columns are appended, and the count passed to the cache decides how many are used:
    // with two key columns, index_key opens 3 columns and index_multi_key 4.
    types.push_back(column_int64);
    types.push_back(column_int);
    page_cache_t& cache = schema_->page_cache();
    const auto key_count = static_cast<std::uint32_t>(chosen->key_count());
    switch (kind) {
    case index_key:
        return cache.get_tree(trx, chosen->tree(), key_count + 1, types.data());
    case index_multi_key:
        return cache.get_tree(trx, chosen->tree(), key_count + 2, types.data());
    case index_spatial: {
        // Opened on the definition's own roots, the ones transactions change (a copy made from
        // the section's record would miss their commits).
        if (chosen->index_kind() != index_spatial)
            return cache.get_spatial_tree(trx, chosen->tree(), key_count + 1, types.data());
        // A spatial index's rows are (rect of the row's united shape extents, object id),
        // whatever further columns it names: its fill keys a row on its shapes alone.
        const std::int32_t spatial_types[2] = {column_rect, column_int64};
        return cache.get_spatial_tree(trx, chosen->tree(), 2, spatial_types);
    }
    default:
        // Full-text and routing index objects are made by their own index code.
        return nullptr;
    }
}

// ---- MultiIndexDef ----

MultiIndexDef::MultiIndexDef(Schema* schema, const index_descriptor_t& descriptor)
    : SchemaObjDef(schema, descriptor.name), param_text_(read_text_pairs(descriptor.param_text.c_str()))
{
    ravel::scoped_lock_t guard(lock_);
    if (descriptor.groups.empty())
        throw_engine_error("inexistent table in multiindex create");
    // Every group's table and columns must exist; the first group gives the key types.
    for (std::size_t g = 0; g < descriptor.groups.size(); ++g) {
        const index_group_t& group = descriptor.groups[g];
        TableDef* table = schema->find_table(group.table.c_str());
        if (table == nullptr)
            throw_engine_error("inexistent table in multiindex create");
        for (const std::u16string& column : group.columns) {
            column_info_t info;
            std::int32_t position = 0;
            if (!table->column_info_by_name(column.c_str(), info, position))
                throw_engine_error("inexistent column in multiindex create");
            // Later groups are checked for existing columns only; their types are neither recorded
            // nor compared with those of the first.
            if (g == 0)
                key_types_.push_back(info.type);
        }
        groups_.push_back(group);
    }
    // Taken before the two tail types are appended, so the first key_count_ entries are the key
    // and the vector holds two more than that.
    key_count_ = key_types_.size();
    stored_key_count_ = key_count_;
    key_types_.push_back(column_int64_alt);
    key_types_.push_back(column_int);
    const param_list_t list(param_text_.c_str());
    const char16_t* type = list.value_of(u"type");
    const std::u16string type_text = type != nullptr ? type : u"";
    if (type_text == u"freetext") {
        kind_ = index_fulltext;
    } else if (type_text == u"routing") {
        kind_ = index_routing;
    } else {
        // Reached for an absent or unrecognised type parameter, where the shape of the definition
        // decides. A leading shape column makes the index spatial even when it has several groups.
        kind_ = groups_.size() == 1 ? index_key : index_multi_key;
        if (key_count_ != 0 && key_types_.front() == column_shape)
            kind_ = index_spatial;
    }
    if (name_.empty())
        name_ = generate_name(groups_, std::vector<std::int32_t>(key_types_.begin(), key_types_.begin() + key_count_),
                              kind_, schema->get_storage(), schema);
}

MultiIndexDef::MultiIndexDef(Schema* schema, section_t& section, sess_t& stream) : SchemaObjDef(schema, u"")
{
    // The section's kind selects the layout, as the body itself does not say which it has;
    // write_body makes the same choice from the adopted section.
    if (section.kind == registry_index_old)
        read_older(stream);
    else
        read_current(stream);
    expect_end(stream);
    adopt_section(section);
}

void MultiIndexDef::adopt_section(section_t& section)
{
    adopt_entry(section);
    // The tree starts from the root recorded in the section and points back to it, so the section
    // must outlive this definition's use of the tree.
    tree_.root = section.root;
    tree_.section = &section;
}

void MultiIndexDef::read_current(sess_t& stream)
{
    name_ = read_string(stream);
    param_text_ = read_params(stream);
    const std::uint64_t kind = readVluint7(stream);
    if (kind < index_key || kind > index_routing)
        throw_engine_error("Damaged catalogue body: unknown index kind");
    kind_ = static_cast<std::int32_t>(kind);
    const std::size_t k = read_count(stream, 1);
    for (std::size_t i = 0; i < k; ++i)
        key_types_.push_back(read_type(stream));
    key_count_ = k;
    // The stored count is kept apart from key_count_, which may be changed below, so that writing
    // the body again gives the same type list.
    stored_key_count_ = k;
    // No key column, or only shape keys (a spatial index), leaves one key column.
    if (k == 0 || std::all_of(key_types_.begin(), key_types_.end(), [](std::int32_t t) { return t == column_shape; }))
        key_count_ = 1;
    // Keeps the rule that key_types_ has at least key_count_ + 2 entries, filling with 0. Two
    // shape keys give key_count_ 1 and four entries; no key at all gives key_count_ 1 and three.
    // It must follow the all-shapes test, which would otherwise see the filler.
    key_types_.resize(std::max(k, key_count_) + 2, 0);
    // A group takes at least three bytes: two strings and a count.
    const std::size_t g = read_count(stream, 3);
    for (std::size_t i = 0; i < g; ++i) {
        index_group_t group;
        group.table = read_string(stream);
        group.alias = read_string(stream);
        const std::size_t m = read_count(stream, 1);
        for (std::size_t j = 0; j < m; ++j)
            group.columns.push_back(read_string(stream));
        groups_.push_back(std::move(group));
    }
}

void MultiIndexDef::read_older(sess_t& stream)
{
    name_ = read_string(stream);
    index_group_t group;
    group.table = read_string(stream);
    param_text_ = read_params(stream);
    // A column takes at least five bytes.
    const std::size_t n = read_count(stream, 5);
    for (std::size_t i = 0; i < n; ++i) {
        // Each column is a name, a string, a number, the type and another number. Only name and
        // type are kept, but the others must be read to stay in step with the stream.
        group.columns.push_back(read_string(stream));
        read_string(stream);
        readVluint7(stream);
        key_types_.push_back(read_type(stream));
        readVluint7(stream);
    }
    key_count_ = n;
    stored_key_count_ = n;
    // This layout stores no kind, so it is derived from the first column and can only be spatial
    // or a plain key.
    kind_ = n != 0 && key_types_.front() == column_shape ? index_spatial : index_key;
    key_types_.push_back(column_int64_alt);
    key_types_.push_back(column_int);
    groups_.push_back(std::move(group));
}

bool MultiIndexDef::write_body(sess_t& stream) const
{
    ravel::scoped_lock_t guard(lock_);
    // The older layout has room for one table only, and is kept for a section already of that kind
    // because loading picks its reader by the section. An index not yet bound to a section is
    // written in the current layout.
    if (groups_.size() == 1 && entry_ != nullptr && entry_->kind == registry_index_old) {
        const index_group_t& group = groups_.front();
        write_string(stream, name_);
        write_string(stream, group.table);
        write_params(stream, param_text_);
        write_vluint64(group.columns.size(), stream);
        for (std::size_t i = 0; i < group.columns.size(); ++i) {
            write_string(stream, group.columns[i]);
            // Fills the fields read_older skips, so that the column still has all five.
            write_string(stream, u"");
            write_vluint32(0, stream);
            write_vluint32(static_cast<std::uint32_t>(i < key_types_.size() ? key_types_[i] : 0), stream);
            write_vluint32(0, stream);
        }
        return true;
    }
    write_string(stream, name_);
    write_params(stream, param_text_);
    write_vluint32(static_cast<std::uint32_t>(kind_), stream);
    write_vluint64(stored_key_count_, stream);
    // Writes the count read from the body rather than key_count_: an index on two shapes has one
    // key column in use but stores both types.
    for (std::size_t i = 0; i < stored_key_count_; ++i)
        write_vluint32(static_cast<std::uint32_t>(key_types_[i]), stream);
    write_vluint64(groups_.size(), stream);
    for (const index_group_t& group : groups_) {
        write_string(stream, group.table);
        write_string(stream, group.alias);
        write_vluint64(group.columns.size(), stream);
        for (const std::u16string& column : group.columns)
            write_string(stream, column);
    }
    return true;
}

bool MultiIndexDef::key_type(std::int32_t i, std::int32_t& out) const
{
    // The limit is key_count_, not the vector's size, so the tail types are never handed out as
    // key columns.
    if (i < 0 || static_cast<std::size_t>(i) >= key_count_)
        return false;
    out = key_types_[static_cast<std::size_t>(i)];
    return true;
}

std::int32_t MultiIndexDef::max_group_columns() const
{
    std::size_t most = 0;
    for (const index_group_t& group : groups_)
        most = std::max(most, group.columns.size());
    return static_cast<std::int32_t>(most);
}

std::u16string MultiIndexDef::param_text() const
{
    ravel::scoped_lock_t guard(lock_);
    return param_text_;
}

bool MultiIndexDef::set_param(const char16_t* name, const char16_t* value)
{
    // The pair reaches the file with the registry, which a checkpoint writes only once the
    // storage was made writable; made before the change, so that a map that cannot be written
    // refuses it rather than keep it in memory alone.
    if (storage* const owner = store())
        owner->make_writable();
    // Taken only after the storage has been made writable, so the index's lock is not held during
    // that call.
    ravel::scoped_lock_t guard(lock_);
    param_list_t list(param_text_.c_str());
    list.set(name, value);
    char16_t* text = list.to_text();
    param_text_ = text != nullptr ? text : u"";
    kvd_free(text);
    return true;
}

std::u16string MultiIndexDef::param_value(const char16_t* name) const
{
    ravel::scoped_lock_t guard(lock_);
    const param_list_t list(param_text_.c_str());
    // The value belongs to the local list, so it is copied before the list goes. A missing name
    // and an empty value both come back as an empty text.
    return to_u16(list.value_of(name));
}

std::u16string MultiIndexDef::generate_name(const std::vector<index_group_t>& groups,
                                            const std::vector<std::int32_t>& key_types, std::int32_t kind,
                                            storage* store, Schema* schema)
{
    // Each table name is followed by "$$" and each type name is preceded by it, so tables a and b
    // with one key column give "a$$b$$$$" and then the type's name.
    std::u16string name;
    for (const index_group_t& group : groups)
        name += group.table + u"$$";
    for (const std::int32_t type : key_types)
        name += std::u16string(u"$$") + column_type_name(type);
    // Tables, and indexes whose stored name is not their section's, bear names outside the
    // storage's sections.
    const auto bears = [&](const std::u16string& candidate) {
        return (store != nullptr && store->find_section(candidate.c_str()) != nullptr) ||
               (schema != nullptr && (schema->find_table(candidate.c_str()) != nullptr ||
                                      schema->find_index(candidate.c_str()) != nullptr ||
                                      schema->find_lonely(candidate.c_str()) != nullptr));
    };
    const auto taken = [&](const std::u16string& candidate) {
        if (bears(candidate))
            return true;
        // A candidate is refused as well when a side name derived from it for this kind is in use,
        // which is why the constructor settles the kind before asking for a name.
        const std::vector<std::u16string> sides = index_side_names(kind, candidate);
        return std::any_of(sides.begin(), sides.end(), bears);
    };
    const std::size_t base_size = name.size();
    // The plain name is tried first, then one to 16 underscores, 17 names in all. If the last is
    // taken too, the underscores are cut off again and numbered_name goes on from the base.
    for (std::size_t underscores = 0; taken(name); ++underscores) {
        if (underscores == max_name_underscores)
            return numbered_name(name.substr(0, base_size), groups, schema, taken);
        name += u'_';
    }
    return name;
}

// ---- LonelyIndexDef ----

LonelyIndexDef::LonelyIndexDef(Schema* schema, std::u16string name, std::int32_t key_count,
                               const std::int32_t* key_types)
    : SchemaObjDef(schema, std::move(name)), key_types_(key_types, key_types + std::max(key_count, 0))
{
}

// The name, a count and the types, in the order read_lonely_body takes them back.
bool LonelyIndexDef::write_body(sess_t& stream) const
{
    write_string(stream, name_);
    write_vluint64(key_types_.size(), stream);
    for (const std::int32_t type : key_types_)
        write_vluint32(static_cast<std::uint32_t>(type), stream);
    return true;
}

std::vector<std::int32_t> read_lonely_body(sess_t& stream, std::u16string& name)
{
    // The name is returned through the parameter and the types as the result. The name is
    // overwritten even when a later field turns out damaged and raises.
    name = read_string(stream);
    const std::size_t k = read_count(stream, 1);
    std::vector<std::int32_t> types;
    for (std::size_t i = 0; i < k; ++i)
        types.push_back(read_type(stream));
    expect_end(stream);
    return types;
}

ravel::str_t whole_text(std::u16string_view text)
{
    // A view need not end in a zero, and the string below is made from a bare pointer, so a
    // terminated copy is needed. Text after an embedded zero is not kept.
    const std::u16string copy(text);
    ravel::str_t kept(copy.c_str());
    // An empty result from a text that does not begin with a zero means the string could not get
    // its memory, and is raised instead of passing for an empty name. A text that begins with a
    // zero is rightly empty.
    if (kept.empty() && !copy.empty() && copy.front() != u'\0')
        throw std::bad_alloc();
    return kept;
}

}  // namespace kvd
