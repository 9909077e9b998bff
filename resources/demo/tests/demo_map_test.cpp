// The demo map the build writes: it opens, holds the countries and the populated places with
// every row, and carries the committed project last in "$$Projects$$".
#include "db/catalog/bulk_build.h"
#include "db/catalog/schema.h"
#include "db/compress/compressor.h"
#include "db/engine/database.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Rows of a column tree of the table.
std::size_t entries(kvd::Schema& schema, kvd::TableDef& table, std::int32_t position)
{
    // Each column has its own tree of two fields, an int64 first and the column's value second, so
    // the second type has to follow the column being counted.
    const std::int32_t types[2] = {kvd::column_int64_alt, table.column(position).type};
    kvd::tree_handle_t* tree = schema.page_cache().get_tree(nullptr, table.getroot(position), 2, types);
    kvd::tree_row_source_t rows(*tree, nullptr);
    std::size_t n = 0;
    // The count comes from walking the tree to its end, not from a stored total, so it shows the
    // rows that can really be read back.
    while (rows.next() != nullptr)
        ++n;
    return n;
}

TEST(DemoMap, OpensWithBothTablesAndItsProject)
{
    kvd::install_compressor_factory();
    kvd::install_catalogue();
    const std::string narrow = ORTELLE_DEMO_MAP;
    // Widens char by char, one UTF-16 unit for each byte, which holds for an ASCII path.
    const std::u16string path(narrow.begin(), narrow.end());
    kvd::database_t db;
    db.open(path.c_str(), nullptr, 0, 0, 0, 0);
    kvd::Schema& schema = *db.schema();
    const struct {
        const char16_t* name;
        std::size_t rows;
    } tables[] = {{u"countries", 177}, {u"places", 243}};
    for (const auto& t : tables) {
        kvd::TableDef* table = schema.find_table(t.name);
        // An ASSERT, since the checks below dereference the table.
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->column(0).name, u"SHAPE");
        EXPECT_EQ(table->column(0).type, kvd::column_shape);
        EXPECT_EQ(table->index_count(), 1);
        // The counter stands one past the row count: 178 for the 177 countries, 244 for the 243
        // places.
        EXPECT_EQ(table->object_id_counter(), t.rows + 1);
        // A row missing from a single column shows up here under that column's number.
        for (std::int32_t c = 0; c < table->column_count(); ++c)
            EXPECT_EQ(entries(schema, *table, c), t.rows) << "column " << c;
    }

    kvd::TableDef* projects = schema.find_table(u"$$Projects$$");
    ASSERT_NE(projects, nullptr);
    const std::int32_t types[2] = {kvd::column_int64_alt, kvd::column_blob};
    kvd::tree_handle_t* bodies = schema.page_cache().get_tree(nullptr, projects->getroot(2), 2, types);
    kvd::tree_row_source_t rows(*bodies, nullptr);
    std::string last;
    // Each row overwrites `last`, so after the loop it holds the body of the final row in tree
    // order.
    while (const kvd::row_t* row = rows.next()) {
        kvd::blob_handle_t* blob = nullptr;
        // Field 1 is the blob in the two-field layout given by `types`, not the table's column 2.
        ASSERT_TRUE(bodies->layout()->get_blob(*row, 1, &blob));
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        ASSERT_TRUE(blob->read_all(schema.get_storage(), nullptr, &bytes, &length, nullptr));
        // Copied by length, so zero bytes in the body are kept, and before the buffer is freed.
        last.assign(reinterpret_cast<const char*>(bytes), length);
        kvd::kvd_free(bytes);
    }
    // Binary mode keeps line ends untranslated, as the comparison is byte for byte.
    std::ifstream xml(std::string(ORTELLE_SOURCE_DIR) + "/resources/demo/demo_project.xml", std::ios::binary);
    EXPECT_EQ(last, std::string(std::istreambuf_iterator<char>(xml), std::istreambuf_iterator<char>()));
}

}  // namespace
