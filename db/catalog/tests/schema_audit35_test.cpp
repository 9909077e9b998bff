// Two sessions of one map: one defines tables and indexes (full-text ones with their lonely
// sections) and checkpoints between them, while others enumerate the catalogue. Every
// description a reader gets is whole: a table comes with all its columns and with the indexes
// attached so far, never with an index half attached; and everything defined is in the file.
#include "catalog_test_support.h"

#include "db/engine/request.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>

using namespace kvd;
using namespace catalog_test;

namespace {

// One writer runs define for each table number while two reader threads keep asking the same
// Schema for descriptions, which check_tables parses field by field. Readers put what they find
// wrong into a shared faults object instead of asserting, and the test looks at it once they are
// joined. That Schema is then destroyed and a second one opened on the same file, where each table
// is compared with what define gave it. table_name and index_count_of let both halves derive the
// same expectations from the number alone.
class SchemaAudit35 : public CatalogTest {};

// A multiple of 4, so the last checkpoint in the test falls on the last table, number 39.
constexpr int table_count = 40;

// The two letters are the quotient and remainder by 26: 0 gives "tAa", 27 gives "tBb", 39 gives
// "tBn". Names stay distinct below 676.
std::u16string table_name(int i)
{
    return u"t" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
           std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
}

// Defines table i: three columns, a spatial and a key index, and for every fifth table a
// full-text index.
void define(Schema& schema, int i)
{
    const std::u16string name = table_name(i);
    const column_info_t columns[] = {column(u"geom", column_shape, u"xmin=0;xmax=10;ymin=0;ymax=10;"),
                                     column(u"name", column_string), column(u"rank", column_int)};
    // The table has to exist before its indexes. Each is a separate call, so a reader may meet the
    // table with none, some or all of its indexes.
    schema.create_table(nullptr, name.c_str(), 3, columns, u"title=a b;");
    const column_info_t shape[] = {columns[0]};
    schema.create_index(nullptr, name.c_str(), 1, shape, u"ncells=100;");
    const column_info_t key[] = {columns[2], columns[1]};
    schema.create_index(nullptr, name.c_str(), 2, key, u"");
    if (i % 5 == 0) {
        const column_info_t text[] = {columns[1]};
        schema.create_index(nullptr, name.c_str(), 1, text, u"type=freetext;");
    }
}

// Must agree with the condition in define: table 5 has three indexes, table 6 has two.
std::size_t index_count_of(int i) { return i % 5 == 0 ? 3 : 2; }


// Cuts each UTF-16 unit to one char, which is enough for the ASCII names made here.
std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Reads the reply of describe_tables and checks every table in it.
void check_tables(inproc_request_t& reply, faults_t& faults)
{
    const auto next_int = [&reply] {
        // If a read stores nothing, the -1 remains, and the column and index checks below report
        // it as a bad count.
        std::int32_t value = -1;
        reply.read_int(value);
        return value;
    };
    const auto next_string = [&reply] {
        ravel::str_t text;
        reply.read_string(text);
        // A std::u16string must not be built from a null pointer, so null becomes empty.
        return text.c_str() != nullptr ? std::u16string(text.c_str()) : std::u16string();
    };
    const std::int32_t tables = next_int();
    for (std::int32_t t = 0; t < tables; ++t) {
        const std::u16string name = next_string();
        // Fields that are not checked are still read, because the reply is sequential and skipping
        // one would shift all that follow.
        next_string();
        const std::int32_t columns = next_int();
        if (columns != 3) {
            faults.add(narrow(name) + ": " + std::to_string(columns) + " columns");
            // Give up on the whole reply: with a wrong count the position of later fields can't be
            // relied on.
            return;
        }
        for (std::int32_t c = 0; c < columns; ++c) {
            next_string();
            next_int();
            next_string();
        }
        for (int corner = 0; corner < 4; ++corner) {
            double value = 0;
            reply.read_double(value);
        }
        const std::int32_t indexes = next_int();
        // Any count from 0 to 3 is accepted, as the writer may be between two create_index calls
        // for this table.
        if (indexes < 0 || indexes > 3) {
            faults.add(narrow(name) + ": " + std::to_string(indexes) + " indexes");
            return;
        }
        for (std::int32_t p = 0; p < indexes; ++p) {
            next_int();
            next_int();
            const std::u16string index_name = next_string();
            const std::u16string index_table = next_string();
            next_string();
            next_string();
            if (index_table != name || index_name.empty())
                faults.add(narrow(name) + ": index " + narrow(index_name) + " of " + narrow(index_table));
        }
    }
}

TEST_F(SchemaAudit35, ReadersSeeWholeDefinitionsWhileAnotherSessionDefinesAndCheckpoints)
{
    const std::u16string file = path("shared.kvd");
    {
        auto p = params(file, storage_kind_paged);
        Schema schema(p);
        std::atomic<bool> done{false};
        faults_t faults;
        std::vector<std::thread> readers;
        for (int r = 0; r < 2; ++r) {
            readers.emplace_back([&] {
                while (!done.load()) {
                    inproc_request_t tables(nullptr, nullptr, nullptr, nullptr);
                    schema.describe_tables(tables);
                    tables.rewind();
                    check_tables(tables, faults);
                    // This reply is not parsed; the call is here to enumerate the indexes while
                    // definitions go on.
                    inproc_request_t indexes(nullptr, nullptr, nullptr, nullptr);
                    schema.describe_indexes(indexes);
                    for (SchemaObjDef* object : schema.objects()) {
                        // The kind is tested first because the cast to TableDef is unchecked.
                        if (object->object_kind() == object_table &&
                            static_cast<TableDef*>(object)->column_count() != 3)
                            faults.add(narrow(object->object_name()) + ": columns");
                    }
                }
            });
        }
        // Doubles as the loop condition: the first definition that raises replaces this text and
        // ends the loop, so control still reaches the joins below.
        std::string raised = "(nothing raised)";
        for (int i = 0; i < table_count && raised == "(nothing raised)"; ++i) {
            raised = raised_text([&] { define(schema, i); });
            if (i % 4 == 3)
                schema.checkpoint();
        }
        // Readers loop until this is set, so it comes before the joins. The joins come before
        // ASSERT_EQ, which returns on failure: destroying a joinable std::thread would terminate
        // the process.
        done = true;
        for (std::thread& reader : readers)
            reader.join();
        ASSERT_EQ(raised, "(nothing raised)");
        // front() is evaluated only when the expectation fails, hence when the list has an entry.
        EXPECT_TRUE(faults.found().empty()) << faults.found().front();
    }
    auto p = params(file, storage_kind_paged);
    // The first Schema went out of scope with the block above, so what is found here was loaded
    // from the file.
    Schema schema(p);
    for (int i = 0; i < table_count; ++i) {
        const TableDef* table = schema.find_table(table_name(i).c_str());
        ASSERT_NE(table, nullptr) << i;
        EXPECT_EQ(table->column_count(), 3);
        EXPECT_EQ(static_cast<std::size_t>(table->index_count()), index_count_of(i)) << i;
        // The order of a table's indexes after a reopen is the registry's, not the order they
        // were attached in.
        std::multiset<std::int32_t> kinds;
        // A multiset keeps duplicates, so two key indexes and no spatial one would not pass as the
        // expected pair.
        for (std::int32_t p = 0; p < table->index_count(); ++p)
            kinds.insert(table->index(p)->index_kind());
        std::multiset<std::int32_t> expected = {index_key, index_spatial};
        if (index_count_of(i) == 3)
            expected.insert(index_fulltext);
        EXPECT_EQ(kinds, expected) << i;
    }
}

}  // namespace
