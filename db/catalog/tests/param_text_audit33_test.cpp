// A stored parameter holding "%" and two hexadecimal digits, or made only of bytes that must be
// escaped, reads back as it was stored, and a body read and written again keeps its bytes.
#include "catalog_test_support.h"

#include "db/catalog/catalog_defs.h"
#include "db/runtime/param_list.h"

using namespace kvd;
using namespace catalog_test;

namespace {

// A body of table "T" without columns and one parameter pair.
bytes_t body_with_pair(const std::string& name, const std::string& value)
{
    bytes_t body = {
        0x01, 'T',                                  // table name
        0x06, 'T', 'A', 'B', '$', '$', 'T',         // section name
        0x00,                                       // object-id counter
        0x01,                                       // one pair
    };
    body.push_back(static_cast<std::uint8_t>(name.size()));
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(static_cast<std::uint8_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
    body.push_back(0x00);                           // no columns
    return body;
}

// The text form escapes every "%" (a value's own "a%20b" must not read back as "a b") and takes
// three bytes for each escaped byte (a text made only of them must not be cut).
TEST(ParamTextAudit33, StoredPairsReadBackAndAreWrittenAgainUnchanged)
{
    const struct {
        std::string name, value;
        std::u16string text;
    } cases[] = {
        {"note", "a%20b", u"note=a%2520b;"},
        {"=", "; %", u"%3D=%3B%20%25;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " = " + c.value);
        const bytes_t body = body_with_pair(c.name, c.value);
        section_t section;
        section.kind = registry_table;
        section.name = u"TAB$$T";
        memses_t stream;
        fill(stream, body);
        TableDef table(nullptr, section, stream);
        EXPECT_EQ(table.param_text(), c.text);
        const param_list_t list(table.param_text().c_str());
        const std::u16string name(c.name.begin(), c.name.end());
        ASSERT_NE(list.value_of(name.c_str()), nullptr);
        EXPECT_EQ(std::u16string(list.value_of(name.c_str())), std::u16string(c.value.begin(), c.value.end()));
        EXPECT_EQ(body_of(table), body);
    }
}

TEST(ParamTextAudit33, TextPairsKeepAnEncodedPercentSign)
{
    EXPECT_EQ(read_text_pairs(u"url=a%2520b;n=%2541"), u"url=a%2520b;n=%2541;");
    EXPECT_EQ(read_text_pairs(u"a=1%202;"), u"a=1%202;");
}

}  // namespace
