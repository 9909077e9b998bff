/*
 * Checks the engine's configuration tree, which sits behind free functions and so is shared by the
 * whole process. The fixture tests go from an untouched tree, where reads fall back to their
 * defaults, to one with an added section whose values read back as text or as a number. The order
 * matters: a section has to be added before a key in it can be set. The ConfigValue tests need no
 * tree, as they call the number reading and the key builder directly.
 */
#include "db/engine/config_tree.h"

#include <gtest/gtest.h>

namespace {

using kvd::config_get_int;
using kvd::config_get_string;
using kvd::engine_config_section;

class ConfigTree : public testing::Test {
protected:
    // The tree outlives a test object, so it is dropped here; a section left behind would break
    // the tests that expect none.
    void TearDown() override { kvd::config_free(); }
};

TEST_F(ConfigTree, RootIsNamedCnfAndHoldsNoSection)
{
    EXPECT_EQ(kvd::config_root_name(kvd::config_root()), u".cnf");
    EXPECT_EQ(kvd::config_find_section(nullptr, engine_config_section), nullptr);
}

// Every key the engine reads answers its reader's default: "" for texts, 0 for numbers.
TEST_F(ConfigTree, EveryEngineKeyAnswersItsBuiltInDefault)
{
    const char16_t* text_keys[] = {u"PluginsFolder", u"Plugin1.Name", u"Plugin1.Source", u"Log1.Name",
                                   u"Log1.Source", u"Log1.Class", u"Log0.Arg1.Name", u"Log0.Arg1.Value",
                                   u"Client1.Name", u"Client1.Source", u"Client1.Class", u"Client1.Arg1.Name",
                                   u"Client1.Arg1.Value"};
    const char16_t* number_keys[] = {u"Plugins.Number", u"Log.Number", u"Log0.Arg.Number", u"Log1.Arg.Number",
                                     u"Client.Number", u"Client1.Arg.Number"};
    for (const char16_t* key : text_keys)
        EXPECT_EQ(config_get_string(engine_config_section, key), u"") << static_cast<int>(key[0]);
    for (const char16_t* key : number_keys)
        EXPECT_EQ(config_get_int(engine_config_section, key), 0);
}

TEST_F(ConfigTree, SettingAKeyOfAMissingSectionIsRefused)
{
    // The refused set must not create the section as a side effect, so the read that follows still
    // gives the default.
    EXPECT_EQ(kvd::config_set_value(engine_config_section, u"PluginsFolder", u"/opt"), -1);
    EXPECT_EQ(config_get_string(engine_config_section, u"PluginsFolder"), u"");
}

TEST_F(ConfigTree, AddedSectionKeepsValuesAndTheirIntegerReading)
{
    ASSERT_NE(kvd::config_add_section(nullptr, engine_config_section), nullptr);
    ASSERT_EQ(kvd::config_set_value(engine_config_section, u"Log.Number", u"12abc", u"how many"), 0);
    EXPECT_EQ(config_get_string(engine_config_section, u"Log.Number"), u"12abc");
    EXPECT_EQ(config_get_int(engine_config_section, u"Log.Number"), 12);
    // Names compare exactly.
    EXPECT_EQ(config_get_string(engine_config_section, u"log.number"), u"");
    EXPECT_EQ(config_get_string(u"KVD_SRV", u"Log.Number"), u"");
}

TEST_F(ConfigTree, FreeingTheTreeForgetsItsSections)
{
    kvd::config_add_section(nullptr, u"x");
    kvd::config_free();
    EXPECT_EQ(kvd::config_find_section(nullptr, u"x"), nullptr);
}

TEST(ConfigValue, IntegerReadingTakesLeadingDigitsWithSign)
{
    struct case_t {
        const char16_t* text;
        int value;
    };
    // A number too large for an int stops at 2147483647 instead of wrapping, and a leading blank
    // is not skipped, so " 5" reads as 0.
    const case_t cases[] = {{u"", 0},     {u"42", 42},   {u"-7", -7},         {u"+3x", 3},
                            {u"x3", 0},   {u"-", 0},     {u"99999999999", 2147483647},
                            {u"007", 7},  {u" 5", 0}};
    for (const case_t& c : cases)
        EXPECT_EQ(kvd::config_int_reading(c.text), c.value);
}

TEST(ConfigValue, KeyNamesFillTheirNumberPlaces)
{
    EXPECT_EQ(kvd::config_key(u"Log%d.Arg%d.Name", 0, 12), u"Log0.Arg12.Name");
    EXPECT_EQ(kvd::config_key(u"Client%d.Class", 1024), u"Client1024.Class");
    // A key is cut at 255 units, here from a pattern of 300 that has no number place.
    EXPECT_EQ(kvd::config_key(std::u16string(300, u'a'), 1).size(), 255u);
}

}  // namespace
