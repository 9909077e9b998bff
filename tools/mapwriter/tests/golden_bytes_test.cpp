// Bytes of the tiny map and of a program carrying it, worked out by hand from the formats (not
// taken from the writer's output): a column tree's leaf page, the spatial keys of its three
// points, and the metadata and password blocks appended after the program.
#include "tools/mapwriter/embed.h"
#include "tools/mapwriter/map_writer.h"
#include "tiny_layer.h"

#include "db/catalog/bulk_build.h"
#include "db/catalog/schema.h"
#include "db/engine/database.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/engine/spatial_key.h"
#include "db/storage/hash_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

const std::string wgs84 = "+proj=longlat +datum=WGS84 +no_defs";

std::vector<std::uint8_t> bytes_of(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class GoldenBytes : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("ortelle_mapwriter_golden_" + std::to_string(source()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writes the tiny map (fixed random value, the given password) and returns its path.
    fs::path write_tiny(const std::string& password = "")
    {
        write_options_t options;
        options.random_value = 0x12345678u;
        options.password = password;
        const fs::path file = root_ / "tiny.kvd";
        write_layers(file.string(), {tiny_layer()}, {wgs84}, options);
        return file;
    }

    // Opens the tiny map (in clear) and returns its table.
    kvd::TableDef* open_towns(kvd::database_t& db, const fs::path& file)
    {
        const std::string narrow = file.string();
        const std::u16string path(narrow.begin(), narrow.end());
        db.open(path.c_str(), nullptr, 0, 0, 0, 0);
        return db.schema()->find_table(u"towns");
    }

    fs::path root_;
};

// The "pop" column tree of the tiny map (object id, 32-bit value; rows (1, 1000), (2, 2000),
// (3, absent)) is one leaf. Its hash-file record is the page's used part: a 16-byte header of
// big-endian words (flags 0, used bytes 17, 0, 0), then the node.
//   node header: count 3 (big-endian 32-bit), level 0
//   bit stream, least significant bit first; both columns are integer columns, which rows keep
//   in 64-bit slots, so both get the 64-bit number-length compressor (index 3, its coder 64 bits
//   wide: a lone symbol takes 7 bits). Fields in order:
//     id column:  index 3 (8-bit field 03); presence index 1 (01), no row absent: 0;
//                 first value 1 as a signed varint (02); the coder's header for the differences
//                 1, 1, which all fall into symbol 1 (no raw bits): delta mode 0, one symbol 1,
//                 present 1, the symbol in 7 bits (1); the values then cost no bits
//                 -> 35 bits
//     pop column: index 3 (03); presence index 1 (01), some absent: 1, 0, then 1, 1, 0;
//                 first value 1000 as a signed varint (2000: D0 0F); header for the one
//                 difference 1000 (symbol 10, bit length of 1000): 0, 1, 1, symbol in 7 bits;
//                 then its 9 raw bits below the leading one (1000 - 512 = 488)
//                 -> 56 bits
//   91 bits: 12 bytes, the last 5 bits zero.
TEST_F(GoldenBytes, ColumnTreeLeafPageMatchesItsHandCoding)
{
    const fs::path file = write_tiny();
    std::uint32_t root = 0;
    {
        kvd::database_t db;
        kvd::TableDef* table = open_towns(db, file);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->column(2).name, u"pop");
        root = table->getroot(2).root;
    }
    ASSERT_NE(root, 0u);
    kvd::hash_file_ptr hash(kvd::hash_file_open(file.string(), 0, 0, kvd::hash_file_reader, 0, nullptr));
    ASSERT_NE(hash, nullptr);
    const std::uint8_t key[4] = {static_cast<std::uint8_t>(root), static_cast<std::uint8_t>(root >> 8),
                                 static_cast<std::uint8_t>(root >> 16), static_cast<std::uint8_t>(root >> 24)};
    std::vector<std::uint8_t> record;
    ASSERT_TRUE(kvd::hash_file_fetch(hash.get(), key, sizeof key, record));
    const std::vector<std::uint8_t> expected = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // page
        0x00, 0x00, 0x00, 0x03, 0x00,  // 3 entries, leaf
        0x03,                          // id column index 3
        0x01,                          // presence index 1
        0x04,  // presence 0; first value 02 from bit 1 on
        0x1C,  // its last bit 0; 0, 1, 1 (delta, one symbol, present); symbol 1 starts: 1, 0, 0, 0
        0x18,  // symbol's last 0, 0, 0; pop column index 03 starts: 1, 1, 0, 0, 0
        0x08,  // index ends 0, 0, 0; presence index 01 starts: 1, 0, 0, 0, 0
        0x68,  // index ends 0, 0, 0; presence 1, 0, then rows 1, 1, 0
        0xD0,  // first value D0
        0x0F,  //   0F
        0x56,  // 0, 1, 1; symbol 10 = 0, 1, 0, 1, 0 (two more bits below)
        0xA0,  // 0, 0; raw 488 = 0, 0, 0, 1, 0, 1
        0x07,  // 1, 1, 1; five zero bits of padding
    };
    EXPECT_EQ(record, expected);
}

// The index grid: the points' extent x -3 .. 10 (13 wide), y -0.125 .. 4 (4.125 high), one
// million cells a side. A coordinate v goes to trunc(1e6 * (v - min) / width + 0.5); a box's
// maximum is the cell after the one holding it, at most 1e6.
//   (1.5, 2.25):    x 1e6 * 4.5 / 13    = 346153.85 -> 346154 (0x0005482A), max 346155
//                   y 1e6 * 2.375/4.125 = 575757.58 -> 575758 (0x0008C90E), max 575759
//   (-3, 4):        x 0, max 1;  y 1000000 (0x000F4240), max 1000000 (the last cell)
//   (10, -0.125):   x 1000000, max 1000000;  y 0, max 1
// The interleaved form takes bit 31 of x min, ~x max, y min, ~y max, then bit 30 of each, and so
// on, four bits to a hex digit. In word 0 (bits 31..24) x min and y min are 0 and the
// complemented maxima 1: every digit is 0101 = 5. Row 1's four patterns are 0x0005482A,
// 0xFFFAB7D4, 0x0008C90E, 0xFFF736F0; bits 23..16 are 00/FA/08/F7, giving 5555 6959 (word 1);
// bits 15..8 48/B7/C9/36 give 6A55 A556; bits 7..0 2A/D4/0E/F0 give 5595 A6A0.
struct hand_key_t {
    std::int32_t x_min, x_max, y_min, y_max;
    std::uint32_t words[4];
};

const hand_key_t hand_keys[3] = {
    {346154, 346155, 575758, 575759, {0x55555555, 0x55556959, 0x6A55A556, 0x5595A6A0}},
    // 0x00000000, 0xFFFFFFFE, 0x000F4240, 0xFFF0BDBF
    {0, 1, 1000000, 1000000, {0x55555555, 0x55556666, 0x56555565, 0x56555551}},
    // 0x000F4240, 0xFFF0BDBF, 0x00000000, 0xFFFFFFFE
    {1000000, 1000000, 0, 1, {0x55555555, 0x55559999, 0x59555595, 0x59555554}},
};

TEST_F(GoldenBytes, SpatialKeysOfTheTinyMapMatchTheGridAndInterleaving)
{
    kvd::database_t db;
    kvd::TableDef* table = open_towns(db, write_tiny());
    ASSERT_NE(table, nullptr);
    kvd::tree_handle_t* index = table->open_index(0, nullptr, 0);
    ASSERT_NE(index, nullptr);
    std::map<std::int64_t, kvd::spatial_key_t> keys;
    kvd::tree_row_source_t rows(*index, nullptr);
    while (const kvd::row_t* row = rows.next()) {
        kvd::spatial_key_t* key = nullptr;
        std::int64_t* id = nullptr;
        ASSERT_TRUE(index->layout()->get_rect(*row, 0, &key));
        ASSERT_TRUE(index->layout()->get_int(*row, 1, &id));
        keys[*id] = *key;
    }
    ASSERT_EQ(keys.size(), 3u);
    for (std::int64_t id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        const hand_key_t& want = hand_keys[id - 1];
        const kvd::spatial_key_t& got = keys[id];
        EXPECT_EQ(got.x_min, want.x_min);
        EXPECT_EQ(got.x_max, want.x_max);
        EXPECT_EQ(got.y_min, want.y_min);
        EXPECT_EQ(got.y_max, want.y_max);
        for (int w = 0; w < 4; ++w)
            EXPECT_EQ(got.interleaved[w], want.words[w]) << "word " << w;
        EXPECT_EQ(got.x_span, want.x_max - want.x_min);
        EXPECT_EQ(got.y_span, want.y_max - want.y_min);
    }
    // The tree is ordered by the interleaved words: row 2, row 1, row 3 (word 1: 6666 < 6959 < 9999).
    std::vector<std::int64_t> order;
    kvd::tree_row_source_t again(*index, nullptr);
    while (const kvd::row_t* row = again.next()) {
        std::int64_t* id = nullptr;
        ASSERT_TRUE(index->layout()->get_int(*row, 1, &id));
        order.push_back(*id);
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{2, 1, 3}));
}

// Appends the count of UTF-16 units (one byte, below 128) and the units of an ASCII text.
void put_text(std::vector<std::uint8_t>& out, const char* text)
{
    out.push_back(static_cast<std::uint8_t>(std::strlen(text)));
    for (const char* c = text; *c != '\0'; ++c) {
        out.push_back(static_cast<std::uint8_t>(*c));
        out.push_back(0);
    }
}

TEST_F(GoldenBytes, MetadataAndPasswordBlocksFollowTheProgram)
{
    const fs::path map_file = write_tiny("a");
    {
        std::ofstream program(root_ / "program", std::ios::binary);
        program << "abc";
    }
    embed_options_t options;
    options.texts = {{"MapGUID", "{7}"}};
    options.password = "a";
    options.extra_passwords = {"b"};
    const fs::path out = root_ / "viewer";
    embed_map((root_ / "program").string(), map_file.string(), out.string(), options);
    const std::vector<std::uint8_t> file = bytes_of(out);
    ASSERT_GE(file.size(), 3u * 512);

    // Block 0: the program, zero-padded.
    std::vector<std::uint8_t> block0 = {'a', 'b', 'c'};
    block0.resize(512, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + 512), block0);

    // Block 1: "ZXTI", the payload length, the property set, zeros. The set is a section (tag 1,
    // then a 32-bit length counting itself and what follows), the property count, then each
    // property in name order: its name (unit count, UTF-16LE units) and its variant (type byte,
    // value). The flags are 16-bit (type 1): "AddCreationDate" 0, "PasswordProtection" 1.
    std::vector<std::uint8_t> properties = {0x03};          // three properties
    put_text(properties, "AddCreationDate");                // 0F 41 00 64 00 ...
    properties.insert(properties.end(), {0x01, 0x00, 0x00});  // 16-bit 0
    put_text(properties, "MapGUID");                        // 07 4D 00 ...
    properties.push_back(0x06);                             // a string:
    put_text(properties, "{7}");                            //   03 7B 00 37 00 7D 00
    put_text(properties, "PasswordProtection");             // 12 50 00 ...
    properties.insert(properties.end(), {0x01, 0x01, 0x00});  // 16-bit 1
    ASSERT_EQ(properties.size(), 98u);  // the count, then name + value: 31 + 3, 15 + 8, 37 + 3
    std::vector<std::uint8_t> block1 = {'Z', 'X', 'T', 'I',
                                        0x67, 0x00, 0x00, 0x00,  // N = 103: tag, length, 98 bytes
                                        0x01,                    // section tag
                                        0x66, 0x00, 0x00, 0x00}; // 102 = 4 + 98
    block1.insert(block1.end(), properties.begin(), properties.end());
    block1.resize(512, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 512, file.begin() + 1024), block1);

    // Block 2: "ZXTP", then the storage key (MD5 of "a" as UTF-16LE 61 00:
    // 4144e195f46de78a3623da7364d04f11) XOR the MD5 of "b" (62 00:
    // bf8e8f60e722e92c7ed8303916591ab4), both worked out separately, then zeros.
    std::vector<std::uint8_t> block2 = {'Z',  'X',  'T',  'P',  0xfe, 0xca, 0x6e, 0xf5, 0x13, 0x4f,
                                        0x0e, 0xa6, 0x48, 0xfb, 0xea, 0x4a, 0x72, 0x89, 0x55, 0xa5};
    block2.resize(512, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 1024, file.begin() + 1536), block2);

    // Block 3 on: the map byte for byte; its hash-file header carries the marker the scans stop
    // at (0x13579ace at offset 16, byte 20 below 2).
    const std::vector<std::uint8_t> map = bytes_of(map_file);
    ASSERT_EQ(file.size(), 1536 + map.size());
    EXPECT_TRUE(std::equal(map.begin(), map.end(), file.begin() + 1536));
    const std::uint8_t marker[4] = {0xce, 0x9a, 0x57, 0x13};
    EXPECT_EQ(std::memcmp(file.data() + 1536 + 16, marker, 4), 0);
    EXPECT_LT(file[1536 + 20], 2);
}

}  // namespace
