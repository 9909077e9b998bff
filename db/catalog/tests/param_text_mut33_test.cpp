// A stored parameter whose text is made only of bytes that must be escaped reads back whole: its
// text form takes three bytes for each of them.
#include "catalog_test_support.h"

#include "db/catalog/catalog_defs.h"
#include "db/runtime/param_list.h"

using namespace kvd;
using namespace catalog_test;

namespace {

// Table "T" without columns; one parameter: "=" = "; %" (every byte escaped in the text form).
const bytes_t escaped_body = {
    0x01, 'T',                                  // table name
    0x06, 'T', 'A', 'B', '$', '$', 'T',         // section name
    0x00,                                       // object-id counter
    0x01, 0x01, '=', 0x03, ';', ' ', '%',       // one pair
    0x00,                                       // no columns
};

TEST(ParamTextMut33, NameAndValueOfEscapedBytesOnlyReadBackWhole)
{
    section_t section;
    section.kind = registry_table;
    section.name = u"TAB$$T";
    memses_t stream;
    fill(stream, escaped_body);
    TableDef table(nullptr, section, stream);
    EXPECT_EQ(table.param_text(), u"%3D=%3B%20%25;");
    const param_list_t list(table.param_text().c_str());
    ASSERT_NE(list.value_of(u"="), nullptr);
    EXPECT_EQ(std::u16string(list.value_of(u"=")), u"; %");
    EXPECT_EQ(body_of(table), escaped_body);
}

}  // namespace
