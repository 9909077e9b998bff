// Engine start and stop and database open and close, seen from their callers: who starts the
// clients, what the open record carries, and the guards of an interface instance block.
#include "db/engine/database.h"

#include "db/engine/clients.h"
#include "db/engine/connection.h"
#include "db/engine/interface_registry.h"
#include "db/engine/resources.h"
#include "db/engine/server_interface.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace kvd;
using engine_test::connection_opens;
using engine_test::raised;

constexpr const char16_t* path_a = u"/virtual/audit_a.map";
constexpr const char16_t* path_b = u"/virtual/audit_b.map";

using EngineAudit = engine_test::EngineTest;

// A caller that started the engine itself before the first open (the benchmarks do) still gets
// the clients at that open, although the engine then counts two uses; its own stop ends them.
TEST_F(EngineAudit, EngineStartedBeforeTheFirstOpenStillStartsTheClients)
{
    ASSERT_TRUE(engine_start());
    EXPECT_FALSE(itf_is_declared(client_interface));
    {
        database_t db;
        db.open(path_a, nullptr, 0, 0, 0, 0);
        EXPECT_EQ(engine_use_count(), 2);
        EXPECT_TRUE(itf_is_declared(client_interface));
        EXPECT_TRUE(connection_opens(path_a));
        ASSERT_TRUE(db.close());
    }
    // The caller's use keeps the engine and its clients; a teardown meanwhile does nothing.
    EXPECT_EQ(engine_use_count(), 1);
    engine_teardown();
    EXPECT_TRUE(engine_running());
    EXPECT_TRUE(itf_is_declared(client_interface));
    EXPECT_NE(resource_find(u"InstantiateInterface"), nullptr);

    EXPECT_TRUE(engine_stop());
    EXPECT_FALSE(itf_is_declared(client_interface));
    EXPECT_TRUE(engine_running());  // stopped, not yet torn down
    engine_teardown();
    EXPECT_FALSE(engine_running());
    EXPECT_FALSE(itf_is_declared(server_interface));
    EXPECT_EQ(resource_find(u"InstantiateInterface"), nullptr);
    EXPECT_EQ(resource_find(u"RegisterVMSlotResource"), nullptr);
}

// An open that fails beside a database already open drops only its own use: the open database
// keeps the engine and its clients, so its connections still open.
TEST_F(EngineAudit, FailedOpenBesideAnOpenDatabaseKeepsTheClients)
{
    database_t open;
    open.open(path_a, nullptr, 0, 0, 0, 0);
    Schema::uninstall();  // no catalogue to build the second path's Schema
    database_t failing;
    EXPECT_EQ(raised([&] { failing.open(path_b, nullptr, 0, 0, 0, 0); }), "KVD Database catalogue is not available");
    Schema::install(false);
    EXPECT_FALSE(failing.is_open());
    EXPECT_EQ(engine_use_count(), 1);
    EXPECT_TRUE(itf_is_declared(client_interface));
    EXPECT_TRUE(connection_opens(path_a));
    open.close();
}

// What the catalogue was handed by the last open (the test's factory below records it).
database_open_params_t& handed()
{
    static database_open_params_t params;
    return params;
}

std::u16string& handed_path()
{
    static std::u16string path;
    return path;
}

Schema* recording_create(database_open_params_t& params)
{
    handed() = params;
    handed_path() = params.path != nullptr ? params.path : u"";
    Schema* schema = new Schema(params, false);
    params.base_offset = 0x1234;  // as the storage scan does with its own copy
    params.page_cache_size = 1024;
    return schema;
}

void plain_destroy(Schema* schema)
{
    delete schema;
}

// `open` builds the open record from its arguments: the base offset from its high and low
// words, the key and the cache size as given, every other field 0 (the catalogue applies the
// defaults on its own copy, and the caller's record stays as it was).
TEST_F(EngineAudit, OpenBuildsTheRecordFromItsArguments)
{
    set_schema_factory(&recording_create, &plain_destroy);
    const std::uint8_t key[16] = {1, 2, 3};
    {
        database_t db;
        db.open(path_a, key, 16, 0x89ABCDEFu, 0x00000005u, 77);
        const database_open_params_t& p = handed();
        EXPECT_EQ(handed_path(), path_a);
        EXPECT_EQ(p.page_key, key);
        EXPECT_EQ(p.page_key_length, 16);
        EXPECT_EQ(p.base_offset, std::uint64_t{0x0000000589ABCDEF});
        EXPECT_EQ(p.page_cache_size, 77);
        EXPECT_EQ(p.initial_page_count, 0);
        EXPECT_EQ(p.page_size, 0);
        EXPECT_EQ(p.new_file_kind, 0);
        EXPECT_EQ(p.default_compression_mode, 0);
        db.close();
    }
    {
        database_open_params_t record;
        record.path = path_b;
        record.base_offset = 512;
        record.page_cache_size = 3;
        record.page_size = 4096;
        record.new_file_kind = 2;
        database_t db;
        db.open_with(record);
        EXPECT_EQ(handed().page_size, 4096);
        EXPECT_EQ(handed().new_file_kind, 2);
        EXPECT_EQ(record.base_offset, 512u);
        EXPECT_EQ(record.page_cache_size, 3);
        db.close();
    }
}

// Both guards around an instance record are checked when the block is freed: overwriting the
// leading one (a write before the record) ends the process as the trailing one does.
class EngineAuditDeathTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(resources_start(), 0);
        ASSERT_EQ(itf_registry_start(), 0);
        ASSERT_EQ(itf_declare(u"TEST", 16), 0);
        const std::uint8_t record[16] = {};
        ASSERT_EQ(itf_register_implementation(u"TEST", u"a", record, 16, nullptr, nullptr), 0);
    }
    void TearDown() override
    {
        itf_remove_implementation(u"TEST", u"a");
        itf_undeclare(u"TEST");
        itf_registry_stop();
        resources_stop();
    }
};

TEST_F(EngineAuditDeathTest, OverwrittenLeadingGuardEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int offset : {-8, -1}) {
        SCOPED_TRACE(offset);
        EXPECT_EXIT(
            {
                void* block = itf_alloc_instance(u"TEST", u"a");
                static_cast<unsigned char*>(block)[offset] ^= 0x20;
                itf_free_instance(u"TEST", u"a", &block);
            },
            testing::ExitedWithCode(1), "Corrupted interface chunk");
    }
    // A sound block is freed quietly.
    void* block = itf_alloc_instance(u"TEST", u"a");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(itf_free_instance(u"TEST", u"a", &block), 0);
}

// ---- over the real storage ----

using EngineAuditStorage = engine_test::EngineStorageTest;

// A file already open under one spelling of its path is not opened a second time under another
// ("dir/./x.map", a link): two Schemas over one file would each write their own registry and page
// numbers over the other's, and a hash file takes no lock that would stop the second writer. The
// second open is refused and the first holder goes on writing.
TEST_F(EngineAuditStorage, FileOpenUnderAnotherSpellingIsRefused)
{
    static const simple_sect_info_t written(7, u"written");
    for (const std::int32_t kind : {0, 2}) {
        SCOPED_TRACE(kind);
        const std::string name = kind == 2 ? "hash.map" : "paged.map";
        const std::u16string plain = wide(path(name));
        const std::u16string dotted = wide(path(".") + "/" + name);
        const std::u16string linked = wide(path("link_" + name));
        {
            database_open_params_t record;
            record.path = plain.c_str();
            record.new_file_kind = kind;
            database_t maker;
            maker.open_with(record);
            maker.close();
        }
        storage_test::fs::create_symlink(path(name), path("link_" + name));
        {
            database_t first;
            first.open(plain.c_str(), nullptr, 0, 0, 0, 0);
            for (const std::u16string& other : {dotted, linked}) {
                database_t second;
                EXPECT_EQ(raised([&] { second.open(other.c_str(), nullptr, 0, 0, 0, 0); }),
                          "KVD Database is already open under another path");
                EXPECT_FALSE(second.is_open());
            }
            EXPECT_EQ(engine_use_count(), 1);
            EXPECT_EQ(Schema::live(), 1);
            storage* store = first.schema()->store();
            EXPECT_EQ(raised([&] {
                          store->make_writable();
                          store->add_section(&written);
                          store->checkpoint();
                      }),
                      "(nothing raised)");
            first.close();
        }
        // Once it is closed the other spelling opens it, and finds what the first one wrote.
        database_t again;
        again.open(linked.c_str(), nullptr, 0, 0, 0, 0);
        EXPECT_NE(again.schema()->store()->find_section(u"written"), nullptr);
        again.close();
    }
}

}  // namespace
