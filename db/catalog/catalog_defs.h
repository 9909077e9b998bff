// The catalogue objects of an open database: table definitions (TableDef), index definitions
// over the columns of one or more tables (MultiIndexDef) and the key-only sections no table owns
// (LonelyIndexDef). Each is also the descriptor of one storage section and writes that section's
// registry body; the body layouts are fixed here:
//
//   table (kind 257): name, section name, object-id counter, parameter list, column count n,
//       n x {name, section name, committed root page, type code, nullable, parameter list}
//   index (kind 261): name, parameter list, index kind, key count k, k key types, group count g,
//       g x {table name, alias, column count m, m column names}
//   index, older single-table layout (kind 260): name, table name, parameter list, count n,
//       n x {column name, "" , 0, type code, 0}
//   lonely index (kind 262): name, key count k, k key types
//
// Integers are unsigned vluint7, strings a vluint7 UTF-8 byte length and the bytes, parameter
// lists a pair count and the pairs (param_list_t::write). Bodies come from files: every count,
// length and type code is checked against the bytes the body has left before anything is
// allocated, and a body that ends early or leaves bytes over is refused.
#pragma once

#include "core/bbox.h"
#include "core/lock.h"
#include "core/str.h"
#include "db/engine/column_info.h"
#include "db/storage/storage.h"
#include "db/storage/tree_node.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvd {

class Schema;
class MultiIndexDef;

// Registry kinds of the catalogue's sections.
inline constexpr std::int32_t registry_table = 257;
inline constexpr std::int32_t registry_index_old = 260;
inline constexpr std::int32_t registry_index = 261;
inline constexpr std::int32_t registry_lonely = 262;

// Object kinds the catalogue objects answer.
inline constexpr std::int32_t object_table = 257;
inline constexpr std::int32_t object_index = 259;

// Index kinds.
enum index_kind_t : std::int32_t {
    index_key = 1,
    index_multi_key = 2,
    index_spatial = 3,
    index_fulltext = 4,
    index_routing = 5,
};

// An index description as the engine hands it out.
struct index_info_t {
    std::int32_t kind = 0;
    std::int32_t number = 0;       // position in its table's index list
    ravel::str_t index_name;
    ravel::str_t table_name;
    ravel::str_t column_name;      // the first key column
    std::int32_t column_type = 0;  // its type code
    ravel::str_t param_text;
};

// One table group of an index: the table, its alias and the key columns taken from it.
struct index_group_t {
    std::u16string table;
    std::u16string alias;
    std::vector<std::u16string> columns;
};

// What an index is made from: an empty name has one generated.
struct index_descriptor_t {
    std::u16string name;
    std::u16string param_text;
    std::vector<index_group_t> groups;
};

// Shape extent {xmin, xmax, ymin, ymax} of a column text: all 0 unless the text names "xmin".
struct column_extent_t {
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
};
column_extent_t extent_from_text(const char16_t* text);
// The text form of the pairs of a parameter text ("" when it has none): what a body keeps.
std::u16string read_text_pairs(const char16_t* text);

// Base of the catalogue objects; also their section descriptor.
class SchemaObjDef : public sect_info_t {
public:
    SchemaObjDef(Schema* schema, std::u16string name) : schema_(schema), name_(std::move(name)) {}
    SchemaObjDef(const SchemaObjDef&) = delete;
    SchemaObjDef& operator=(const SchemaObjDef&) = delete;
    ~SchemaObjDef() override = default;

    // 257 for a table, 259 for an index.
    virtual std::int32_t object_kind() const = 0;
    // The catalogue name (a table's own name, not its section's).
    const std::u16string& object_name() const { return name_; }
    Schema* schema() const { return schema_; }
    // The storage's record of this object's section (null until bound or loaded).
    section_t* entry() const { return entry_; }
    storage* store() const { return entry_ != nullptr ? entry_->store : nullptr; }
    // Takes the section as this object's record and becomes its descriptor.
    void adopt_entry(section_t& section)
    {
        entry_ = &section;
        section.info = this;
    }
    // Creates this object's section in the storage (root 0) and adopts it. Raises when the
    // storage cannot make it.
    bool bind_storage(storage& store);
    bool writes_body() const override { return true; }

protected:
    Schema* schema_;
    std::u16string name_;
    section_t* entry_ = nullptr;
};

// One column of a table.
struct column_def_t {
    std::u16string name;
    std::u16string section_name;  // "<table section, 32 max>$$<column, 32 max>"
    std::int32_t type = 0;
    std::int32_t nullable = 0;
    std::int32_t position = 0;
    std::int32_t index_number = 0;  // the last attached index covering the column, and its kind
    std::int32_t index_kind = 0;
    tree_descriptor_t root;         // the column's tree
    std::unique_ptr<column_extent_t> extent;  // shape columns only
    std::u16string text;
};

class TableDef final : public SchemaObjDef {
public:
    // A new table from column descriptions and a table text (null: no parameters).
    TableDef(Schema* schema, const std::u16string& name, std::int32_t column_count, const column_info_t* columns,
             const char16_t* table_text);
    // A table from its registry body (the stream holds exactly the body). Raises on a damaged body.
    TableDef(Schema* schema, section_t& section, sess_t& stream);
    ~TableDef() override;

    // ---- section descriptor ----
    std::int32_t kind() const override { return registry_table; }
    const char16_t* name() const override { return section_name_.c_str(); }
    bool write_body(sess_t& stream) const override;

    std::int32_t object_kind() const override { return object_table; }
    const std::u16string& section_name() const { return section_name_; }
    std::int32_t column_count() const { return static_cast<std::int32_t>(columns_.size()); }
    std::int32_t index_count() const { return static_cast<std::int32_t>(indexes_.size()); }
    const column_def_t& column(std::int32_t position) const { return *columns_.at(static_cast<std::size_t>(position)); }
    MultiIndexDef* index(std::int32_t number) const { return indexes_.at(static_cast<std::size_t>(number)); }
    std::u16string param_text() const;
    std::uint64_t object_id_counter() const { return next_id_; }

    // The column's tree descriptor; raises "Incorrect col in getroot".
    tree_descriptor_t& getroot(std::int32_t position);
    tree_descriptor_t& getroot(const char16_t* column_name);
    // Raises "Incorrect col in getidx".
    std::int32_t getidx(const char16_t* column_name) const;
    bool column_info(std::int32_t position, column_info_t& out) const;
    bool column_info_by_name(const char16_t* column_name, column_info_t& out, std::int32_t& position) const;
    bool index_info(std::int32_t number, index_info_t& out) const;
    bool index_info_by_name(const char16_t* index_name, index_info_t& out) const;
    // Raises "Incorrect col in setroot"; false unless the column is a shape.
    bool get_extent(std::int32_t position, ravel::bbox_t& out) const;
    std::uint64_t next_object_id() { return next_id_++; }
    bool set_params(const char16_t* text);
    bool alterFieldMeta(std::int32_t position, const char16_t* text);
    // Forms the section names of the columns too.
    bool bind_table(storage& store);
    void attach_index(MultiIndexDef* index);
    // Takes the index off the table again (an index whose creation failed after attaching).
    void detach_index(MultiIndexDef* index);
    // Raises "Incorrect col in getidx" when an index names a column the table lacks.
    void reindex();
    // The handle of index `number` for the transaction (kind override 0: its own kind); null
    // past the end, and for kinds whose index objects this catalogue does not make yet.
    tree_handle_t* open_index(std::int32_t number, server_trx_t* trx, std::int32_t kind_override);
    // Spatial grid of the first spatial index (or the defaults): xmin, xmax, ymin, ymax, cells.
    // The cell count is always 1 to 2^31 - 1: a stored count outside that keeps the default.
    void spatial_grid(double& xmin, double& xmax, double& ymin, double& ymax, std::int64_t& cells) const;

    ravel::lock_t& lock() { return lock_; }

private:
    void read_body(sess_t& stream);
    void add_column(std::u16string name, std::int32_t type, bool nullable, std::u16string text);
    column_def_t* find_column(const char16_t* name) const;
    bool has_repeated_column() const;
    // Marks the columns that index `number` covers in this table.
    void mark_index_columns(std::size_t number);
    void fill_index_info(const MultiIndexDef& index, std::int32_t number, std::size_t group, index_info_t& out) const;

    std::u16string section_name_;
    std::vector<std::unique_ptr<column_def_t>> columns_;
    std::vector<column_def_t*> column_map_;  // by name, for binary search
    std::u16string params_;  // the table text
    std::vector<MultiIndexDef*> indexes_;
    std::uint64_t next_id_ = 0;
    mutable ravel::lock_t lock_;
};

class MultiIndexDef final : public SchemaObjDef {
public:
    // A new index; raises "inexistent table in multiindex create" or "inexistent column in
    // multiindex create". The auxiliary sections of full-text and routing indexes are made by
    // the schema, not here.
    MultiIndexDef(Schema* schema, const index_descriptor_t& descriptor);
    // From a registry body of kind 260 or 261.
    MultiIndexDef(Schema* schema, section_t& section, sess_t& stream);

    std::int32_t kind() const override { return registry_index; }
    const char16_t* name() const override { return name_.c_str(); }
    bool write_body(sess_t& stream) const override;
    std::int32_t object_kind() const override { return object_index; }

    std::int32_t index_kind() const { return kind_; }
    std::int32_t key_count() const { return static_cast<std::int32_t>(key_count_); }
    bool key_type(std::int32_t i, std::int32_t& out) const;
    const std::vector<std::int32_t>& key_types() const { return key_types_; }
    std::int32_t group_count() const { return static_cast<std::int32_t>(groups_.size()); }
    const std::vector<index_group_t>& groups() const { return groups_; }
    std::int32_t max_group_columns() const;
    std::u16string param_text() const;
    // Sets one parameter and renews the text, after making the storage writable; true.
    bool set_param(const char16_t* name, const char16_t* value);
    std::u16string param_value(const char16_t* name) const;
    // The index's tree, kept in its own section.
    tree_descriptor_t& tree() { return tree_; }
    // Takes the section as this index's record (after bind_storage or when loaded).
    void adopt_section(section_t& section);

    // The generated name of an index of the kind: every table name and "$$", then "$$" and the
    // type name of every key, with "_" appended while the storage has a section of that name or
    // the schema (when given) a table or index of that name, or of one of the side sections an
    // index of the kind keeps (a full-text or routing index would be refused, or would take over
    // a lonely index of that name): a table may bear any name, and the index must not be refused
    // for it. After sixteen '_' the name is the base name, '_' and the first free number counting
    // from the first table's index count (from 1 without a schema).
    static std::u16string generate_name(const std::vector<index_group_t>& groups, const std::vector<std::int32_t>& key_types,
                                        std::int32_t kind, storage* store, Schema* schema = nullptr);

private:
    void read_current(sess_t& stream);
    void read_older(sess_t& stream);

    std::int32_t kind_ = index_key;
    std::u16string param_text_;
    std::size_t key_count_ = 0;
    // The key types as defined or stored, written back as they are: the count read from a body
    // may have become 1 above (no key types, or shapes only), with filler types no body holds.
    std::size_t stored_key_count_ = 0;
    std::vector<std::int32_t> key_types_;  // key_count_ + 2 entries, the stored ones first
    std::vector<index_group_t> groups_;
    tree_descriptor_t tree_;
    mutable ravel::lock_t lock_;
};

class LonelyIndexDef final : public SchemaObjDef {
public:
    LonelyIndexDef(Schema* schema, std::u16string name, std::int32_t key_count, const std::int32_t* key_types);

    std::int32_t kind() const override { return registry_lonely; }
    const char16_t* name() const override { return name_.c_str(); }
    bool write_body(sess_t& stream) const override;
    std::int32_t object_kind() const override { return object_index; }
    const std::vector<std::int32_t>& key_types() const { return key_types_; }

private:
    std::vector<std::int32_t> key_types_;
};

// Reads a lonely body {name, k, k key types} without keeping it: the name, the key types.
// Raises on a damaged body.
std::vector<std::int32_t> read_lonely_body(sess_t& stream, std::u16string& name);

// A copy of the text (up to its first zero unit) for a description handed out. The string type
// answers an empty text when it gets no room; that would describe a name as "", so this raises
// std::bad_alloc instead.
ravel::str_t whole_text(std::u16string_view text);

}  // namespace kvd
