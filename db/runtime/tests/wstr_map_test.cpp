/*
 * Exercises two maps keyed by UTF-16 text, one holding plain pointers and one holding texts,
 * through set, find, contains, remove and for_each. The pointer values refer to locals of the
 * test, while keys and text values are copied, so the sources may change after set. The maps
 * differ on null: the object map stores it as a real entry, the text map takes it as a removal.
 */
#include "db/runtime/wstr_map.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "db/runtime/arena.h"

namespace {

TEST(WstrObjectMap, KeepsCopiesOfItsKeys)
{
    kvd::wstr_object_map_t map;
    EXPECT_TRUE(map.is_empty());
    std::u16string key = u"LOG-dflt";
    int first = 1;
    int second = 2;
    map.set(key.c_str(), &first);
    key[0] = u'X';  // the map holds its own copy
    EXPECT_EQ(map.find(u"LOG-dflt"), &first);
    EXPECT_EQ(map.find(u"XOG-dflt"), nullptr);
    EXPECT_EQ(map.find(u"log-dflt"), nullptr);  // exact, case-sensitive
    EXPECT_TRUE(map.contains(u"LOG-dflt"));

    map.set(u"LOG-dflt", &second);  // replaces the value, keeps one key copy
    EXPECT_EQ(map.find(u"LOG-dflt"), &second);
    EXPECT_EQ(map.size(), 1u);

    // An absent key also makes find answer nullptr, so contains is what proves the entry is there.
    map.set(u"null value", nullptr);
    EXPECT_TRUE(map.contains(u"null value"));
    map.remove(u"null value");  // removable although its value is null
    EXPECT_FALSE(map.contains(u"null value"));
    map.remove(u"absent");
    map.remove(u"LOG-dflt");
    EXPECT_TRUE(map.is_empty());
}

TEST(WstrObjectMap, VisitsEveryEntryAndClears)
{
    // Declared before the map is created and still alive when destroy runs.
    kvd::arena_t arena;
    kvd::wstr_object_map_t* map = kvd::wstr_object_map_t::create(&arena);
    int values[300];
    // i % 26 picks the letter and i / 26 the number of trailing z, so all 300 keys differ: 1 gives
    // "keyB", 27 gives "keyBz", 299 gives "keyN" and eleven z.
    for (int i = 0; i < 300; ++i)
        map->set((u"key" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + std::u16string(i / 26, u'z')).c_str(),
                 &values[i]);
    std::map<std::u16string, void*> seen;
    // The lambda captures nothing, so the target map travels through the void pointer argument.
    map->for_each([](const char16_t* key, void* value, void* argument) {
        (*static_cast<std::map<std::u16string, void*>*>(argument))[key] = value;
    }, &seen);
    EXPECT_EQ(seen.size(), 300u);
    EXPECT_EQ(seen[u"keyB"], &values[1]);
    EXPECT_EQ(map->find(u"keyBz"), &values[27]);
    map->clear();
    EXPECT_TRUE(map->is_empty());
    EXPECT_EQ(map->find(u"keyB"), nullptr);
    kvd::wstr_object_map_t::destroy(&map);
    EXPECT_EQ(map, nullptr);
}

TEST(WstrTextMap, EmptyValueRemovesTheKey)
{
    kvd::wstr_text_map_t map;
    map.set(u"Log.Number", u"1");
    EXPECT_EQ(std::u16string(map.find(u"Log.Number")), u"1");
    map.set(u"Log.Number", u"2");  // the old copy is freed
    EXPECT_EQ(std::u16string(map.find(u"Log.Number")), u"2");
    EXPECT_EQ(map.size(), 1u);

    // An emptied key reads back as nullptr, not as an empty text.
    map.set(u"Log.Number", u"");
    EXPECT_EQ(map.find(u"Log.Number"), nullptr);
    EXPECT_FALSE(map.contains(u"Log.Number"));
    map.set(u"other", u"x");
    map.set(u"other", nullptr);
    EXPECT_TRUE(map.is_empty());
    map.set(u"absent", nullptr);  // nothing to remove
    EXPECT_TRUE(map.is_empty());
}

TEST(WstrTextMap, OwnsCopiesOfValues)
{
    kvd::wstr_text_map_t* map = kvd::wstr_text_map_t::create();
    std::u16string value = u"log/dflt.log";
    map->set(u"Source", value.c_str());
    value = u"changed";
    EXPECT_EQ(std::u16string(map->find(u"Source")), u"log/dflt.log");
    map->set(u"Class", u"log_file");
    int visited = 0;
    map->for_each([](const char16_t*, const char16_t*, void* argument) { ++*static_cast<int*>(argument); }, &visited);
    EXPECT_EQ(visited, 2);
    kvd::wstr_text_map_t::destroy(&map);  // frees keys and values
    EXPECT_EQ(map, nullptr);
}

}  // namespace
