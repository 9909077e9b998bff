// DBF fields as their bytes hold them: a character field keeps its leading blanks (only the pad
// after the text goes), and a blank logical or date field is null like a blank character or
// number field.
#include "tools/mapwriter/map_writer.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

class MapWriterFix39 : public refusal_test_t {};

struct field_case_t {
    const char* bytes;  // the field's bytes before the blank pad
    bool null;
    const char* text;   // the value read ("" for a null)
};

// Each case is one record of a one-field layer of three records (the other two hold "x").
void expect_field_values(const fs::path& folder, dbf_field_t field, const std::vector<field_case_t>& cases,
                         const char* fill)
{
    int k = 0;
    for (const field_case_t& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.bytes + "\"");
        const std::string stem = std::string("field") + field.type + std::to_string(k++);
        const std::string dbf = dbf_bytes({field}, {{fill}, {c.bytes}, {fill}});
        const layer_data_t layer = read_layer(point_layer(folder, stem, dbf));
        ASSERT_EQ(layer.rows.size(), 3u);
        const attribute_value_t& value = layer.rows[1][0];
        EXPECT_EQ(value.null, c.null);
        EXPECT_EQ(value.text, c.text);
        EXPECT_FALSE(layer.rows[0][0].null);
    }
}

TEST_F(MapWriterFix39, CharacterFieldKeepsItsLeadingBlanks)
{
    expect_field_values(root_, {"CODE", 'C', 6, 0},
                        {
                            {"  A1", false, "  A1"},
                            {"     B", false, "     B"},
                            {" a b", false, " a b"},
                            {"A1", false, "A1"},
                            {"      ", true, ""},
                        },
                        "x");
    // In another code page too: the blanks are the code page's own.
    const std::string dbf = dbf_bytes({{"NAME", 'C', 5, 0}}, {{" \xE9"}, {"  \xE9 "}, {"\xE9"}});
    const layer_data_t layer = read_layer(point_layer(root_, "latin", dbf));
    EXPECT_EQ(layer.rows[0][0].text, " \xC3\xA9");
    EXPECT_EQ(layer.rows[1][0].text, "  \xC3\xA9");
    EXPECT_EQ(layer.rows[2][0].text, "\xC3\xA9");
}

// A logical field holds "T", "F", "Y", "N" or "?" (unknown), a date field "YYYYMMDD"; blanks in
// either are no value. Filled fields keep the text they had.
TEST_F(MapWriterFix39, BlankLogicalAndDateFieldsAreNull)
{
    expect_field_values(root_, {"OK", 'L', 1, 0},
                        {{" ", true, ""}, {"?", true, ""}, {"T", false, "T"}, {"f", false, "f"}}, "T");
    expect_field_values(root_, {"DAY", 'D', 8, 0},
                        {
                            {"        ", true, ""},
                            {"00000000", true, ""},
                            {"20240131", false, "20240131"},
                        },
                        "19991231");
}

}  // namespace
