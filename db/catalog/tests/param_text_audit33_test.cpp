// A stored parameter value holding "%" and two hexadecimal digits reads back as it was stored,
// and a body read and written again keeps its bytes.
#include "catalog_test_support.h"

#include "db/catalog/catalog_defs.h"
#include "db/runtime/param_list.h"

using namespace kvd;
using namespace catalog_test;

namespace {

// Table "T" without columns; one parameter: note = "a%20b" (the percent sign is the value's own).
const bytes_t percent_body = {
    0x01, 'T',                                  // table name
    0x06, 'T', 'A', 'B', '$', '$', 'T',         // section name
    0x00,                                       // object-id counter
    0x01, 0x04, 'n', 'o', 't', 'e', 0x05, 'a', '%', '2', '0', 'b',  // one pair
    0x00,                                       // no columns
};

TEST(ParamTextAudit33, StoredValueWithAnEscapeReadsBackAndIsWrittenAgainUnchanged)
{
    section_t section;
    section.kind = registry_table;
    section.name = u"TAB$$T";
    memses_t stream;
    fill(stream, percent_body);
    TableDef table(nullptr, section, stream);
    EXPECT_EQ(table.param_text(), u"note=a%2520b;");
    const param_list_t list(table.param_text().c_str());
    ASSERT_NE(list.value_of(u"note"), nullptr);
    EXPECT_EQ(std::u16string(list.value_of(u"note")), u"a%20b");
    EXPECT_EQ(body_of(table), percent_body);  // not "a b"
}

TEST(ParamTextAudit33, TextPairsKeepAnEncodedPercentSign)
{
    EXPECT_EQ(read_text_pairs(u"url=a%2520b;n=%2541"), u"url=a%2520b;n=%2541;");
    EXPECT_EQ(read_text_pairs(u"a=1%202;"), u"a=1%202;");
}

}  // namespace
