// Registry bodies are untrusted: each damaged body raises an error naming its entry, both when a
// storage opens and when a body is loaded into an open catalogue, and nothing of it stays.
#include "catalog_test_support.h"

#include "db/engine/server_interface.h"
#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"

#include <cctype>
#include <ostream>

using namespace kvd;
using namespace catalog_test;

namespace {

// Table "T" with one int column "N".
const bytes_t good_table = {0x01, 'T', 0x06, 'T', 'A', 'B', '$', '$', 'T', 0x00, 0x00,
                            0x01, 0x01, 'N', 0x00, 0x00, 0x02, 0x00, 0x00};

// Takes its own copy, so good_table stays whole for the other cases. Dropping the final 0x00
// leaves the column's last field with nothing to read, while everything before it still decodes.
bytes_t without_last(bytes_t bytes)
{
    bytes.pop_back();
    return bytes;
}

// The opposite of without_last: the whole table decodes, and the one byte after it must still be
// refused rather than ignored.
bytes_t with_extra(bytes_t bytes)
{
    bytes.push_back(0x00);
    return bytes;
}

// One damaged body and the error it must raise, run by both parameterized tests. The suite's name
// generator turns `what` into the test's name, so `what` must stay unique once its spaces become
// underscores.
struct damage_case_t {
    const char* what;
    std::int32_t kind;
    const char16_t* name;
    bytes_t body;
    const char* error;  // the whole text, or null for a damage error naming the entry
};

// Names the case in test output; without it the framework prints the struct's raw bytes,
// padding included, which a checker for uninitialised memory reports in every run.
void PrintTo(const damage_case_t& c, std::ostream* out) { *out << c.what; }

// good_table stands earlier in this file, so it is constructed before this array copies it through
// without_last and with_extra; defined below, it would be read before its construction. Counts and
// lengths are stored seven bits a byte, low bits first, the top bit meaning that more follow: 0xFF
// 0xFF 0x03 is 127 + 127 * 128 + 3 * 16384 = 65535 columns, where two bytes of body remain.
const damage_case_t damage_cases[] = {
    {"truncated table", registry_table, u"TAB$$T", without_last(good_table), nullptr},
    {"bytes left over", registry_table, u"TAB$$T", with_extra(good_table), nullptr},
    {"column count past the body", registry_table, u"TAB$$T",
     {0x01, 'T', 0x06, 'T', 'A', 'B', '$', '$', 'T', 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x01, 'N'}, nullptr},
    {"string length past the body", registry_table, u"TAB$$T", {0x7F, 'T', 0x00}, nullptr},
    // 2^63 bytes: far more than any string can hold.
    {"string length far past the body", registry_table, u"TAB$$T",
     {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 'T', 0x00}, nullptr},
    {"column type 13", registry_table, u"TAB$$T",
     {0x01, 'T', 0x06, 'T', 'A', 'B', '$', '$', 'T', 0x00, 0x00, 0x01, 0x01, 'N', 0x00, 0x00, 0x0D, 0x00, 0x00}, nullptr},
    {"column type 0", registry_table, u"TAB$$T",
     {0x01, 'T', 0x06, 'T', 'A', 'B', '$', '$', 'T', 0x00, 0x00, 0x01, 0x01, 'N', 0x00, 0x00, 0x00, 0x00, 0x00}, nullptr},
    // 2^32 + 1: cut to 32 bits it would name page 1.
    {"column root past 32 bits", registry_table, u"TAB$$T",
     {0x01, 'T', 0x06, 'T', 'A', 'B', '$', '$', 'T', 0x00, 0x00, 0x01, 0x01, 'N', 0x00, 0x81, 0x80, 0x80, 0x80, 0x10,
      0x02, 0x00, 0x00},
     nullptr},
    {"nullable 2", registry_table, u"TAB$$T",
     {0x01, 'T', 0x06, 'T', 'A', 'B', '$', '$', 'T', 0x00, 0x00, 0x01, 0x01, 'N', 0x00, 0x00, 0x02, 0x02, 0x00}, nullptr},
    {"column name repeated", registry_table, u"TAB$$T",
     {0x01, 'T', 0x06, 'T', 'A', 'B', '$', '$', 'T', 0x00, 0x00, 0x02, 0x01, 'N', 0x00, 0x00, 0x02, 0x00, 0x00, 0x01,
      'N', 0x00, 0x00, 0x02, 0x00, 0x00},
     nullptr},
    {"pair count past the body", registry_table, u"TAB$$T",
     {0x01, 'T', 0x06, 'T', 'A', 'B', '$', '$', 'T', 0x00, 0x40, 0x00}, nullptr},
    // 2^62 pairs.
    {"pair count far past the body", registry_table, u"TAB$$T",
     {0x01, 'T', 0x06, 'T', 'A', 'B', '$', '$', 'T', 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0x00},
     nullptr},
    {"key count past the body", registry_index, u"ix", {0x02, 'i', 'x', 0x00, 0x01, 0xFF, 0x7F, 0x02}, nullptr},
    {"group count past the body", registry_index, u"ix", {0x02, 'i', 'x', 0x00, 0x01, 0x01, 0x02, 0x09, 0x01}, nullptr},
    {"unknown key type", registry_index, u"ix",
     {0x02, 'i', 'x', 0x00, 0x01, 0x01, 0x63, 0x01, 0x01, 'T', 0x00, 0x01, 0x01, 'N'}, nullptr},
    {"index kind 6", registry_index, u"ix", {0x02, 'i', 'x', 0x00, 0x06, 0x01, 0x02, 0x01, 0x01, 'T', 0x00, 0x01, 0x01, 'N'},
     nullptr},
    {"truncated older index", registry_index_old, u"ix", {0x02, 'i', 'x', 0x01, 'T', 0x00, 0x01, 0x01, 'N', 0x00}, nullptr},
    {"index of a missing table", registry_index, u"ix",
     {0x02, 'i', 'x', 0x00, 0x01, 0x01, 0x02, 0x01, 0x01, 'Q', 0x00, 0x01, 0x01, 'N'},
     "Attempt to create an index for unknown table"},
    {"index named as a table", registry_index, u"T",
     {0x01, 'T', 0x00, 0x01, 0x01, 0x02, 0x01, 0x01, 'T', 0x00, 0x01, 0x01, 'N'}, nullptr},
    {"index of a missing column", registry_index, u"ix",
     {0x02, 'i', 'x', 0x00, 0x01, 0x01, 0x02, 0x01, 0x01, 'T', 0x00, 0x01, 0x01, 'Z'}, "Incorrect col in getidx"},
};

// CatalogTest already brings in testing::Test, so the parameter comes from WithParamInterface
// alone; TestWithParam would add a second Test base and make its members ambiguous.
class DamagedBody : public CatalogTest, public testing::WithParamInterface<damage_case_t> {};

// Compares the whole text when the case gives one, and otherwise looks for "in entry " and the
// entry's name anywhere in it. A body that is accepted fails here too, since the text returned
// when nothing was raised matches neither form.
void expect_error(const damage_case_t& c, const std::string& raised)
{
    if (c.error != nullptr) {
        EXPECT_EQ(raised, c.error) << c.what;
    } else {
        std::string name;
        // Narrowing by cast loses nothing because the names in the cases are plain ASCII; a case
        // with another name would need the '?' replacement that the error text applies.
        for (const char16_t* p = c.name; *p != 0; ++p)
            name += static_cast<char>(*p);
        EXPECT_NE(raised.find("in entry " + name), std::string::npos) << c.what << ": " << raised;
    }
}

TEST_P(DamagedBody, OpeningFailsCleanlyNamingTheEntry)
{
    const damage_case_t& c = GetParam();
    const std::u16string file = path("damaged.kvd");
    std::vector<raw_entry_t> entries;
    // An index case gets a sound table T beside it. Without that table, the cases of a missing
    // column and of an index named as a table would have no T to conflict with.
    if (c.kind != registry_table)
        entries.push_back({registry_table, u"TAB$$T", good_table});
    entries.push_back({c.kind, c.name, c.body});
    write_raw_registry(file, entries);
    auto p = params(file, storage_kind_paged);
    expect_error(c, raised_text([&] { Schema schema(p); }));
    // The Schema constructor raised, so its destructor never ran, and the constructor itself must
    // have undone the registration. The lookup by file must therefore find nothing; the record is
    // just somewhere for it to write.
    server_instance_t record{};
    EXPECT_EQ(find_server_instance(file, &record), -1) << "the failed open left its SERVER registered";
}

TEST_P(DamagedBody, LoadingIntoAnOpenCatalogueLeavesItUnchanged)
{
    const damage_case_t& c = GetParam();
    const std::u16string file = path("open.kvd");
    auto p = params(file, storage_kind_hash);
    Schema schema(p);
    // The temporary vector lives until the end of this statement, so the column pointer stays
    // valid throughout the call.
    schema.create_table(nullptr, u"T", 1, std::vector<column_info_t>{column(u"N", column_int)}.data(), nullptr);
    const std::size_t before = schema.objects().size();
    section_t section;
    section.kind = c.kind;
    // T already exists here, so a table body is loaded under another entry name, although the body
    // itself still says TAB$$T. The name in the error can then be told apart: it must come from
    // the section and not from the body.
    section.name = c.kind == registry_table ? u"TAB$$other" : c.name;
    memses_t stream;
    fill(stream, c.body);
    const std::string raised = raised_text([&] {
        schema.load_registry_entry(section, static_cast<std::uint32_t>(c.body.size()), stream);
    });
    // Table cases look for the substituted name, which expect_error does not know; index cases
    // kept their own name and go through it.
    if (c.kind == registry_table && c.error == nullptr) {
        EXPECT_NE(raised.find("in entry TAB$$other"), std::string::npos) << c.what << ": " << raised;
    } else {
        expect_error(c, raised);
    }
    // Nothing half loaded may stay: the object count is as before, T has gained no index, and the
    // section carries no info from the failed load.
    EXPECT_EQ(schema.objects().size(), before) << c.what;
    EXPECT_EQ(schema.find_table(u"T")->index_count(), 0) << c.what;
    EXPECT_EQ(section.info, nullptr) << c.what;
}

class DamagedRegistry : public CatalogTest {};

// Sound bodies at the edges of what is accepted: a string length with bit 31 set, up to
// 2^32 - 1, marks a null string, read as empty; the highest index kind is a routing index.
TEST_F(DamagedRegistry, BodiesAtTheEdgesOpen)
{
    const std::u16string file = path("null.kvd");
    // The section names of N and M hold the two ends of the null range: 0xFF 0xFF 0xFF 0xFF 0x0F
    // is 2^32 - 1 and 0x80 0x80 0x80 0x80 0x08 is 8 * 2^28 = 2^31. No characters follow either
    // length, so the next byte is already the column's root.
    const bytes_t table = {0x01, 'T', 0x06, 'T',  'A',  'B',  '$',  '$',  'T',  0x00, 0x00, 0x02,
                           0x01, 'N', 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x02, 0x00, 0x00, 0x01,
                           'M',  0x80, 0x80, 0x80, 0x80, 0x08, 0x00, 0x02, 0x00, 0x00};
    // The 0x05 after the empty string is the index kind, one below the 6 that the damaged cases
    // expect to be refused.
    const bytes_t routing = {0x03, 'n', 'e', 't', 0x00, 0x05, 0x01, 0x02, 0x01, 0x01, 'T', 0x00, 0x01, 0x01, 'N'};
    write_raw_registry(file, {{registry_table, u"TAB$$T", table}, {registry_index, u"net", routing}});
    auto p = params(file, storage_kind_paged);
    Schema schema(p);
    const TableDef* t = schema.find_table(u"T");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->column_count(), 2);
    EXPECT_EQ(t->column(0).section_name, u"");
    EXPECT_EQ(t->column(1).section_name, u"");
    ASSERT_NE(schema.find_index(u"net"), nullptr);
    EXPECT_EQ(schema.find_index(u"net")->index_kind(), index_routing);
}

// Two table entries describing one table name: the second is refused, naming its entry.
TEST_F(DamagedRegistry, TableNameRepeatedInTheRegistryFailsTheOpen)
{
    const std::u16string file = path("repeated.kvd");
    // Both entries carry the same body, so the section names differ while the table name T
    // repeats.
    write_raw_registry(file, {{registry_table, u"TAB$$T", good_table}, {registry_table, u"TAB$$U", good_table}});
    auto p = params(file, storage_kind_paged);
    const std::string raised = raised_text([&] { Schema schema(p); });
    // The expected text stops before the entry's last letter, so the check holds whichever of the
    // two entries is read second.
    EXPECT_NE(raised.find("Catalogue name repeats in entry TAB$$"), std::string::npos) << raised;
}

// The entry's name in the error text keeps the printable ASCII characters, space and '~'
// included, and shows control characters, DEL and anything past ASCII as '?'.
TEST_F(DamagedRegistry, ErrorTextShowsTheEntryNamePrintably)
{
    const std::u16string file = path("named.kvd");
    auto p = params(file, storage_kind_hash);
    Schema schema(p);
    section_t section;
    section.kind = registry_table;
    // Space (0x20) and '~' (0x7E) are the ends of the printable range, and 0x1F and 0x7F lie just
    // outside it. The accented letter is a single UTF-16 unit, so three '?' are expected in all.
    section.name = u"TAB$$ a~\x1F\x7F\u00e9";
    memses_t stream;
    const bytes_t body = without_last(good_table);
    fill(stream, body);
    const std::string raised = raised_text(
        [&] { schema.load_registry_entry(section, static_cast<std::uint32_t>(body.size()), stream); });
    const std::string shown = "in entry TAB$$ a~???";
    // Stops here if the text is too short, because the subtraction below would wrap and substr
    // would throw. Comparing the tail also requires the entry's name to end the message.
    ASSERT_GE(raised.size(), shown.size()) << raised;
    EXPECT_EQ(raised.substr(raised.size() - shown.size()), shown) << raised;
}

class RawRegistry : public CatalogTest {};

// Sections of kinds the catalogue does not read keep their bodies byte for byte, however short,
// through an open, a checkpoint and a reopen.
TEST_F(RawRegistry, SectionsOfOtherKindsKeepTheirBytes)
{
    const std::u16string file = path("raw.kvd");
    const std::vector<std::pair<const char16_t*, bytes_t>> kept = {
        {u"none", {}}, {u"one", {0x5A}}, {u"three", {0x01, 0x00, 0xFF}}};
    std::vector<raw_entry_t> entries{{registry_table, u"TAB$$T", good_table}};
    for (const auto& [name, body] : kept)
        entries.push_back({registry_lonely + 1, name, body});
    write_raw_registry(file, entries);
    // The first pass reads the file as written raw and rewrites it with a checkpoint; the second
    // opens that result, so its comparisons show that the rewrite kept the bodies. The schema is
    // destroyed at the end of each pass, which makes the second one start from the file.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        auto p = params(file, storage_kind_paged);
        Schema schema(p);
        for (const auto& [name, body] : kept) {
            const section_t* section = schema.get_storage()->find_section(name);
            ASSERT_NE(section, nullptr);
            EXPECT_EQ(section->body, body);
        }
        schema.get_storage()->make_writable();
        schema.checkpoint();
    }
}

// Runs each case through both DamagedBody tests, so a new entry in damage_cases is tested on
// opening and on loading without further code.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedBody, testing::ValuesIn(damage_cases),
                         [](const testing::TestParamInfo<damage_case_t>& info) {
                             std::string name;
                             // The framework accepts letters, digits and underscores in a test
                             // name, so "column type 13" becomes "column_type_13". The cast
                             // matters because isalnum is undefined for negative char values.
                             for (const char* p = info.param.what; *p != 0; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
