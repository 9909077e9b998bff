// Files of the user's that bear names like the writer's own temporary ones survive a run; the
// messages quote at most a bounded part of what they refuse, with control characters written
// out; a length a stored field cannot hold is refused, not cut to its low 32 bits; a DBF field of
// no width is refused, and so is a password the viewer's password box cannot take.
#include "tools/mapwriter/embed.h"
#include "tools/mapwriter/map_writer.h"
#include "tools/mapwriter/message_text.h"
#include "refusal_fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

class MapWriterFix44 : public refusal_test_t {
protected:
    std::string towns() const
    {
        return point_layer(root_, "towns", dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    }
};

// Names the writer once used for its temporaries, beside the map, the embedded copy and a
// repacked file: each was emptied, written over or removed by a run.
TEST_F(MapWriterFix44, UserFilesNamedLikeTemporariesSurvive)
{
    const std::string shp = towns();
    const std::string map = out();
    const std::string copy = (root_ / "viewer").string();
    const std::string program = (root_ / "program").string();
    put_bytes(program, std::string(700, 'p'));
    const std::vector<std::string> users = {map + ".writing", map + ".writing.packed", map + ".packed",
                                            copy + ".writing"};
    for (const std::string& name : users)
        put_bytes(name, "the user's " + name);
    const auto users_intact = [&] {
        for (const std::string& name : users)
            EXPECT_EQ(bytes_of(name), "the user's " + name);
    };

    EXPECT_NE(refusal(shp, {}).find("(nothing raised)"), std::string::npos);
    users_intact();
    const std::string written = bytes_of(map);
    EXPECT_GT(written.size(), 0U);

    write_options_t refused;
    refused.before_placing = [](const std::string&) { throw map_error("the copy failed"); };
    EXPECT_EQ(refusal(shp, refused), "the copy failed");
    EXPECT_EQ(bytes_of(map), written);
    users_intact();

    embed_map(program, map, copy, {});
    EXPECT_TRUE(bytes_of(copy).substr(1536) == written);
    users_intact();

    repack_records(map, 64);
    users_intact();
    EXPECT_EQ(temporaries_beside(map), (std::vector<std::string>{"out.kvd.writing", "out.kvd.writing.packed"}))
        << "only the user's own files";
    EXPECT_EQ(temporaries_beside(copy), std::vector<std::string>{"viewer.writing"});
}

TEST(MessageText, EscapesWhatNoMessagePrintsAndCutsLongInput)
{
    struct case_t {
        std::string text;
        std::string shown;
    };
    const std::string long_text(65, 'x');
    const case_t cases[] = {
        {"Z\xC3\xBCrich", "Z\xC3\xBCrich"},                        // well-formed UTF-8 stays
        {"a\x1B[31mb", "a\\x1B[31mb"},                              // ESC
        {"one\ntwo\r\tthree\x7F", "one\\x0Atwo\\x0D\\x09three\\x7F"},  // line breaks, tab, DEL
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\xC2\x85next", "\\u{85}next"},                              // C1 control NEL
        {"left\xE2\x80\xAEthgir", "left\\u{202E}thgir"},              // right-to-left override
        {"line\xE2\x80\xA8sep", "line\\u{2028}sep"},
        {"bad\xFF\xFE", "bad\\xFF\\xFE"},                             // bytes of no UTF-8
        {"over\xC0\x80long", "over\\xC0\\x80long"},                   // overlong NUL
        {"over\xC1\x81long", "over\\xC1\\x81long"},                   // overlong 'A'
        {"over\xE0\x81\x81", "over\\xE0\\x81\\x81"},                // overlong 'A' in three bytes
        {"sur\xED\xA0\x80", "sur\\xED\\xA0\\x80"},                    // a surrogate
        {"cut\xE2\x82", "cut\\xE2\\x82"},                             // a sequence cut short
        {"back\\slash", "back\\slash"},
        {std::string(64, 'x'), std::string(64, 'x')},                 // 64 characters: whole
        {long_text, std::string(64, 'x') + "\xE2\x80\xA6"},           // 65: cut, an ellipsis after
        {std::string(64, '\x1B'), [] {
             std::string s;
             for (int i = 0; i < 64; ++i)
                 s += "\\x1B";
             return s;
         }()},                                                         // escapes do not count
        {std::string(63, 'x') + "\xC3\xBC\xC3\xBC", std::string(63, 'x') + "\xC3\xBC\xE2\x80\xA6"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(escaped(c.text));
        EXPECT_EQ(shown(c.text), c.shown);
    }
    EXPECT_EQ(escaped(std::string(1000, 'y') + "\n"), std::string(1000, 'y') + "\\x0A");
}

// A .cpg is a code page's name: one of a kilobyte (the longest taken) was quoted whole in its
// refusal.
TEST_F(MapWriterFix44, RefusedCodePageIsQuotedInPart)
{
    const std::string shp = towns();
    put_bytes(root_ / "towns.cpg", std::string(1024, 'Q'));
    EXPECT_EQ(refusal(shp), (root_ / "towns.cpg").string() + ": unknown code page \"" + std::string(64, 'Q') +
                                "\xE2\x80\xA6\"");
    EXPECT_TRUE(nothing_left());
}

// Names and values read from a DBF reach the message with their control characters written out.
TEST_F(MapWriterFix44, ControlCharactersOfInputAreWrittenOutInRefusals)
{
    struct case_t {
        std::vector<dbf_field_t> fields;
        std::vector<std::string> values;
        std::string refusal;
    };
    const std::string dbf = (root_ / "towns.dbf").string();
    const case_t cases[] = {
        {{{"A\x1B[2J", 'M', 10, 0}}, {"1"}, dbf + ": field 1 (\"A\\x1B[2J\") has type M (memo), whose values maps do "
                                                  "not take"},
        {{{"N\x1B", 'N', 5, 0}}, {"1\n2"}, dbf + ": record 1: field \"N\\x1B\" holds \"1\\x0A2\", not a whole "
                                                 "number of 64 bits"},
        {{{"T\r", 'C', 3, 0}, {"T\r", 'C', 3, 0}}, {"a", "b"},
         dbf + ": field 2 is named \"T\\x0D\" like field 1"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.refusal);
        fs::remove_all(root_);
        fs::create_directories(root_);
        const std::string shp = point_layer(root_, "towns", dbf_bytes(c.fields, {c.values, c.values, c.values}));
        EXPECT_EQ(refusal(shp), c.refusal);
    }
}

// Values are made for every field of every record; a field of no width takes no byte of the file,
// so fields of width 0 in records of one byte made memory out of nothing.
TEST_F(MapWriterFix44, FieldOfNoWidthIsRefused)
{
    const std::string dbf = dbf_bytes({{"NAME", 'C', 4, 0}, {"EMPTY", 'C', 0, 0}}, {{"a", ""}, {"b", ""}, {"c", ""}});
    const std::string shp = point_layer(root_, "towns", dbf);
    EXPECT_EQ(refusal(shp), (root_ / "towns.dbf").string() + ": field 2 has width 0, which holds no value");
    EXPECT_TRUE(nothing_left());
}

// The tool's message names a path as given, escaped: a layer whose name holds an escape
// sequence and a line break prints one line without either.
TEST_F(MapWriterFix44, ToolPrintsPathsWithControlCharactersWrittenOut)
{
#ifndef ORTELLE_MAPWRITER
    GTEST_SKIP() << "the tool is not built";
#else
    const std::string stem = "t\x1B[2Jown\nmapwriter: all done";
    const std::string shp = point_layer(root_, stem, dbf_bytes({{"NAME", 'C', 4, 0}}, {{"a"}, {"b"}, {"c"}}));
    const std::string command = std::string("'") + ORTELLE_MAPWRITER + "' --output '" + out() + "' '" + shp + "' 2> '" +
                                (root_ / "stderr").string() + "'";
    EXPECT_NE(std::system(command.c_str()), 0);
    const fs::path printed = root_ / "t\\x1B[2Jown\\x0Amapwriter: all done.shp";
    EXPECT_EQ(bytes_of(root_ / "stderr"),
              "mapwriter: " + printed.string() + ": no .prj and no coordinate system given\n");
#endif
}

// The viewer's password box takes 100 characters (UTF-16 units): a map locked with a longer
// password could never be opened.
TEST(PasswordKey, PasswordTheViewerCannotTakeIsRefused)
{
    const std::string face = "\xF0\x9F\x98\x80";  // U+1F600: two units
    std::string faces;
    for (int i = 0; i < 50; ++i)
        faces += face;
    std::string accents;
    for (int i = 0; i < 100; ++i)
        accents += "\xC3\xA9";
    const std::string too_long = "the password is longer than the 100 characters the viewer's password box takes";
    struct case_t {
        std::string password;
        bool taken;
    };
    const case_t cases[] = {
        {std::string(100, 'a'), true},
        {std::string(101, 'a'), false},
        {faces, true},
        {faces + "a", false},
        {accents, true},
        {"\xEF\xBB\xBF" + std::string(100, 'a'), true},  // the byte-order mark is no character
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.password);
        try {
            EXPECT_EQ(password_key(c.password).size(), 16U);
            EXPECT_TRUE(c.taken);
        } catch (const map_error& e) {
            EXPECT_FALSE(c.taken);
            EXPECT_EQ(std::string(e.what()), too_long);
        }
    }
}

// A password file is read up to its first line end: one of a megabyte without one was read
// whole (a device without end, until the memory ran out).
TEST_F(MapWriterFix44, ToolRefusesAPasswordLineNoPasswordFits)
{
#ifndef ORTELLE_MAPWRITER
    GTEST_SKIP() << "the tool is not built";
#else
    const std::string shp = towns();
    struct case_t {
        std::string line;
        std::string error;
    };
    const case_t cases[] = {
        {std::string(1 << 20, 'a'), "the password file holds a first line longer than any password the viewer takes"},
        {std::string(101, 'a') + "\n",
         "the password is longer than the 100 characters the viewer's password box takes"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.error);
        put_bytes(root_ / "password", c.line);
        const std::string command = std::string("'") + ORTELLE_MAPWRITER + "' --output '" + out() +
                                    "' --password-file '" + (root_ / "password").string() + "' --proj4 '" + wgs84 +
                                    "' '" + shp + "' 2> '" + (root_ / "stderr").string() + "'";
        EXPECT_NE(std::system(command.c_str()), 0);
        EXPECT_EQ(bytes_of(root_ / "stderr"), "mapwriter: " + c.error + "\n");
        EXPECT_TRUE(nothing_left());
    }
#endif
}

// The project, the workspace domains and the metadata are stored with 32-bit lengths.
TEST(StoredLength, LengthsPastThirtyTwoBitsAreRefused)
{
    EXPECT_EQ(stored_length(0, "the project XML"), 0U);
    EXPECT_EQ(stored_length(0xFFFFFFFFULL, "the project XML"), 0xFFFFFFFFU);
    for (const std::uint64_t size : {0x100000000ULL, 0x100000005ULL, ~0ULL}) {
        try {
            stored_length(size, "the project XML");
            ADD_FAILURE() << size << " taken";
        } catch (const map_error& e) {
            EXPECT_EQ(std::string(e.what()), "the project XML is " + std::to_string(size) +
                                                 " bytes, more than the 4294967295 a map stores in one field");
        }
    }
}

}  // namespace
