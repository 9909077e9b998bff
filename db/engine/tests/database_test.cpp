#include "db/engine/database.h"

#include "db/engine/clients.h"
#include "db/engine/connection.h"
#include "db/engine/interface_registry.h"
#include "db/engine/log.h"
#include "db/engine/plugins.h"
#include "db/engine/ref_ptr.h"
#include "db/engine/resources.h"
#include "db/engine/server_interface.h"
#include "db/runtime/error.h"
#include "engine_test_support.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>
#include <vector>

namespace {

using namespace kvd;
using engine_test::raised;

constexpr const char16_t* path_a = u"/virtual/a.map";
constexpr const char16_t* path_b = u"/virtual/b.map";

int implementations_of(const char16_t* interface_name)
{
    int count = 0;
    itf_for_each_implementation(
        interface_name, [](std::u16string_view, void*, void* n) { ++*static_cast<int*>(n); }, &count);
    return count;
}

using Database = engine_test::EngineTest;

TEST_F(Database, FirstOpenStartsEveryPartOfTheEngine)
{
    // A configured plug-in shows that plug-ins start after resources and the registry.
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"PluginsFolder",
                     std::u16string(std::begin(ORTELLE_TEST_PLUGIN_DIR), std::end(ORTELLE_TEST_PLUGIN_DIR) - 1));
    config_set_value(engine_config_section, u"Plugins.Number", u"1");
    config_set_value(engine_config_section, u"Plugin1.Source", u"test_plugin");

    EXPECT_FALSE(engine_running());
    database_t db;
    db.open(path_a, nullptr, 0, 0, 0, 0);
    EXPECT_TRUE(db.is_open());
    EXPECT_TRUE(engine_running());
    EXPECT_EQ(engine_use_count(), 1);
    // resources
    EXPECT_NE(resource_find(u"RegisterVMSlotResource"), nullptr);
    EXPECT_NE(resource_find(u"add_shcall"), nullptr);
    // interfaces
    EXPECT_NE(resource_find(u"InstantiateInterface"), nullptr);
    // logs: exactly the class and "LOG-dflt"
    EXPECT_EQ(implementations_of(u"LOG"), 2);
    EXPECT_EQ(itf_use_count(u"LOG", default_log_name), 1);  // held by the in-process client
    // plug-ins
    EXPECT_EQ(plugin_count(), 1);
    EXPECT_NE(resource_find(u"test_plugin$$loaded"), nullptr);
    EXPECT_NE(resource_find(u"test_plugin$$after_interfaces"), nullptr);
    // the server interface, with this database's implementation
    EXPECT_EQ(itf_instance_size(server_interface), server_instance_size);
    server_instance_t record{};
    EXPECT_EQ(find_server_instance(path_a, &record), static_cast<int>(server_instance_size));
    EXPECT_EQ(record.schema, db.schema());
    EXPECT_EQ(std::u16string(record.path), path_a);
    // clients: exactly "client_inproc"
    EXPECT_EQ(implementations_of(client_interface), 1);

    unregister_slot_resource(u"test_plugin", u"loaded");
    unregister_slot_resource(u"test_plugin", u"after_interfaces");
    ASSERT_TRUE(db.close());
    EXPECT_FALSE(db.is_open());
    EXPECT_FALSE(itf_is_declared(server_interface));
    EXPECT_EQ(resource_find(u"add_shcall"), nullptr);
}

TEST_F(Database, HoldersOfOnePathShareOneSchemaUntilTheLastClose)
{
    database_t first;
    database_t second;
    first.open(path_a, nullptr, 0, 0, 0, 0);
    second.open(path_a, nullptr, 0, 0, 0, 0);
    EXPECT_EQ(first.schema(), second.schema());
    EXPECT_EQ(Schema::live(), 1);
    EXPECT_EQ(engine_use_count(), 2);
    EXPECT_EQ(itf_use_count(server_interface, path_a), 2);

    first.close();
    EXPECT_EQ(Schema::live(), 1);
    EXPECT_TRUE(engine_running());
    server_instance_t record{};
    EXPECT_GT(find_server_instance(path_a, &record), 0);

    second.close();
    EXPECT_EQ(Schema::live(), 0);
    EXPECT_FALSE(engine_running());
}

TEST_F(Database, TwoPathsHaveTwoSchemas)
{
    database_t a;
    database_t b;
    a.open(path_a, nullptr, 0, 0, 0, 0);
    b.open(path_b, nullptr, 0, 0, 0, 0);
    EXPECT_NE(a.schema(), b.schema());
    EXPECT_EQ(Schema::live(), 2);
    b.close();
    a.close();
}

TEST_F(Database, ClosingAClosedHolderRaisesWithoutStoppingTheEngine)
{
    database_t open;
    open.open(path_a, nullptr, 0, 0, 0, 0);
    database_t closed;
    EXPECT_EQ(raised([&] { closed.close(); }), "KVD Database has not been opened");
    EXPECT_EQ(engine_use_count(), 1);
    EXPECT_TRUE(engine_running());
    closed.close_if_open();  // does nothing
    EXPECT_EQ(engine_use_count(), 1);
    // The open database still serves connections.
    Connection* connection = nullptr;
    create_connection(&connection);
    ASSERT_TRUE(connection->open(ravel::str_t(path_a)));
    connection->Release();
    open.close();
}

// A second opener of an open path is first admitted by the catalogue (it checks the key); one it
// refuses holds nothing.
TEST_F(Database, SecondOpenerTheCatalogueRefusesHoldsNothing)
{
    set_schema_factory([](database_open_params_t& params) -> Schema* { return new Schema(params, false); },
                       [](Schema* schema) { delete schema; },
                       [](Schema*, const database_open_params_t& params) {
                           if (params.page_key_length != 0)
                               throw_engine_error("storage::illegal vendor key");
                       });
    database_t first;
    first.open(path_a, nullptr, 0, 0, 0, 0);
    const std::uint8_t key[] = {1, 2, 3};
    database_t second;
    EXPECT_EQ(raised([&] { second.open(path_a, key, 3, 0, 0, 0); }), "storage::illegal vendor key");
    EXPECT_EQ(second.schema(), nullptr);
    EXPECT_EQ(engine_use_count(), 1);
    EXPECT_EQ(itf_use_count(server_interface, path_a), 1);
    first.close();
    EXPECT_EQ(Schema::live(), 0);
}

TEST_F(Database, OpeningAnOpenHolderRaises)
{
    database_t db;
    db.open(path_a, nullptr, 0, 0, 0, 0);
    EXPECT_EQ(raised([&] { db.open(path_b, nullptr, 0, 0, 0, 0); }), "KVD Database is already open");
    EXPECT_EQ(engine_use_count(), 1);
    db.close();
}

TEST_F(Database, FailedOpenUndoesTheEngineUse)
{
    Schema::uninstall();  // no catalogue to build a Schema
    database_t db;
    EXPECT_NE(raised([&] { db.open(path_a, nullptr, 0, 0, 0, 0); }), "(nothing raised)");
    EXPECT_FALSE(db.is_open());
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());
    Schema::install(false);
    db.open(path_a, nullptr, 0, 0, 0, 0);
    EXPECT_TRUE(db.is_open());
    db.close();
}

TEST_F(Database, StartRaisedByADamagedSettingIsUndone)
{
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"Log0.Arg.Number", u"-1");
    database_t db;
    EXPECT_EQ(raised([&] { db.open(path_a, nullptr, 0, 0, 0, 0); }), "Incorrect number of logs");
    EXPECT_FALSE(db.is_open());
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());
    EXPECT_FALSE(itf_is_declared(u"LOG"));
    EXPECT_EQ(resource_find(u"add_shcall"), nullptr);
    // Once the setting is mended the engine starts as usual.
    config_set_value(engine_config_section, u"Log0.Arg.Number", u"0");
    db.open(path_a, nullptr, 0, 0, 0, 0);
    EXPECT_TRUE(db.is_open());
    EXPECT_TRUE(engine_running());
    db.close();
}

TEST_F(Database, SecondStartOnlyCounts)
{
    EXPECT_TRUE(engine_start());
    EXPECT_FALSE(engine_start());
    EXPECT_EQ(engine_use_count(), 2);
    EXPECT_FALSE(engine_stop());
    EXPECT_TRUE(engine_stop());
    EXPECT_FALSE(engine_stop());  // no use left: nothing happens
    EXPECT_EQ(engine_use_count(), 0);
    engine_teardown();
}

TEST_F(Database, DestroyingAnOpenHolderClosesIt)
{
    {
        database_t db;
        db.open(path_a, nullptr, 0, 0, 0, 0);
    }
    EXPECT_EQ(engine_use_count(), 0);
}

TEST_F(Database, DestroyingAHolderWhoseCloseRunsOutOfMemoryEndsQuietly)
{
    // A catalogue whose teardown runs out of memory once the Schema is gone.
    set_schema_factory([](database_open_params_t& params) -> Schema* { return new Schema(params, false); },
                       [](Schema* schema) {
                           delete schema;
                           throw std::bad_alloc();
                       });
    {
        database_t db;
        db.open(path_a, nullptr, 0, 0, 0, 0);
    }
    EXPECT_EQ(Schema::live(), 0);
    EXPECT_EQ(engine_use_count(), 0);
    // The close tore the engine down before it raised.
    EXPECT_FALSE(engine_running());
}

// A connection still open when its database's last holder closes keeps the Schema, and the
// engine with it, until it closes too; it goes on answering meanwhile.
TEST_F(Database, ConnectionsKeepADatabaseClosedUnderThemUntilTheLastCloses)
{
    database_t db;
    db.open(path_a, nullptr, 0, 0, 0, 0);
    ref_ptr_t<Connection> first(new Connection());
    ref_ptr_t<Connection> second(new Connection());
    ASSERT_TRUE(first->open(ravel::str_t(path_a)));
    ASSERT_TRUE(second->open(ravel::str_t(path_a)));
    db.close();
    EXPECT_FALSE(db.is_open());
    EXPECT_EQ(Schema::live(), 1);
    EXPECT_TRUE(engine_running());
    EXPECT_EQ(engine_use_count(), 1);

    Trx* trx = first->begin_transaction();
    ASSERT_NE(trx, nullptr);
    EXPECT_TRUE(first->commit(trx));
    trx->Release();
    first->close();
    EXPECT_EQ(Schema::live(), 1);
    EXPECT_TRUE(engine_running());

    second->close();
    EXPECT_EQ(Schema::live(), 0);
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());
    // The path opens again from scratch.
    db.open(path_a, nullptr, 0, 0, 0, 0);
    EXPECT_EQ(Schema::live(), 1);
    db.close();
}

// Opening the path again while its connections keep it joins the same Schema, which then lives
// as long as that holder; the use the closed holder left behind goes.
TEST_F(Database, HolderOpeningADatabaseKeptByItsConnectionsTakesItOver)
{
    database_t db;
    db.open(path_a, nullptr, 0, 0, 0, 0);
    Schema* const schema = db.schema();
    ref_ptr_t<Connection> connection(new Connection());
    ASSERT_TRUE(connection->open(ravel::str_t(path_a)));
    db.close();

    database_t again;
    again.open(path_a, nullptr, 0, 0, 0, 0);
    EXPECT_EQ(again.schema(), schema);
    EXPECT_EQ(engine_use_count(), 1);
    connection->close();
    EXPECT_EQ(Schema::live(), 1);
    again.close();
    EXPECT_EQ(Schema::live(), 0);
    EXPECT_FALSE(engine_running());
}

// While another holder of the path is open, closing a holder under a connection changes
// nothing: the remaining holder keeps the Schema, and the connection's close does not end it.
TEST_F(Database, ConnectionClosedWhileAnotherHolderIsOpenLeavesTheSchema)
{
    database_t first;
    database_t second;
    first.open(path_a, nullptr, 0, 0, 0, 0);
    second.open(path_a, nullptr, 0, 0, 0, 0);
    ref_ptr_t<Connection> connection(new Connection());
    ASSERT_TRUE(connection->open(ravel::str_t(path_a)));
    first.close();
    connection->close();
    EXPECT_EQ(Schema::live(), 1);
    EXPECT_EQ(engine_use_count(), 1);
    second.close();
    EXPECT_EQ(Schema::live(), 0);
    EXPECT_FALSE(engine_running());
}

// Runs `round(thread, i)` for i in 0..rounds-1 on each of four threads at once and answers how
// many rounds went wrong (answered false or raised). Once all are done the engine and every
// Schema must be gone.
int rounds_wrong_on_four_threads(int rounds, const std::function<bool(int, int)>& round)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, rounds, &round, &wrong] {
            for (int i = 0; i < rounds; ++i) {
                try {
                    if (!round(t, i))
                        ++wrong;
                } catch (...) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());
    EXPECT_EQ(Schema::live(), 0);
    return wrong.load();
}

// Threads opening and closing holders of two paths, the engine starting and stopping under them
// many times over, keep the count of engine uses exact: when all are done the engine and every
// Schema are gone.
TEST_F(Database, ThreadsOpeningAndClosingAtOnceLeaveTheEngineStopped)
{
    EXPECT_EQ(rounds_wrong_on_four_threads(150,
                                           [](int t, int i) {
                                               database_t db;
                                               db.open((t + i) % 2 == 0 ? path_a : path_b, nullptr, 0, 0, 0, 0);
                                               const bool opened = db.schema() != nullptr;
                                               db.close();
                                               return opened;
                                           }),
              0);
}

// Threads each working on a path of their own, with connections and transactions that end
// before or after the holder closes (closed or only released), start and stop the engine under
// each other.
TEST_F(Database, ThreadsClosingHoldersUnderTheirConnectionsLeaveTheEngineStopped)
{
    static const char16_t* const paths[4] = {u"/virtual/t0.map", u"/virtual/t1.map", u"/virtual/t2.map",
                                             u"/virtual/t3.map"};
    EXPECT_EQ(rounds_wrong_on_four_threads(100,
                                           [](int t, int i) {
                                               database_t db;
                                               db.open(paths[t], nullptr, 0, 0, 0, 0);
                                               Connection* connection = new Connection();
                                               bool sound = connection->open(ravel::str_t(paths[t]));
                                               Trx* trx = connection->begin_transaction();
                                               if (i % 2 == 0)
                                                   db.close();
                                               if (trx == nullptr)
                                                   sound = false;
                                               else
                                                   trx->Release();  // rolled back through the connection
                                               if (i % 3 != 0)
                                                   connection->close();
                                               connection->Release();
                                               db.close_if_open();
                                               return sound;
                                           }),
              0);
}

// Opens that fail on some threads, after the engine was started for them, leave the engine to
// the opens and closes that succeed on the others: each use is dropped exactly once.
TEST_F(Database, ThreadsWithFailingOpensBesideGoodOnesLeaveTheEngineStopped)
{
    set_schema_factory(
        [](database_open_params_t& params) -> Schema* {
            if (std::u16string_view(params.path).find(u"bad") != std::u16string_view::npos)
                throw_engine_error("storage::Can't open storage");
            return new Schema(params, false);
        },
        [](Schema* schema) { delete schema; });
    EXPECT_EQ(rounds_wrong_on_four_threads(150,
                                           [](int t, int) {
                                               const bool bad = t % 2 == 1;
                                               database_t db;
                                               const std::string error = raised([&] {
                                                   db.open(bad ? u"/virtual/bad.map" : path_a, nullptr, 0, 0, 0, 0);
                                               });
                                               const bool sound =
                                                   bad == (error != "(nothing raised)") && db.is_open() != bad;
                                               db.close_if_open();
                                               return sound;
                                           }),
              0);
}

// When the open fails after its Schema was made and the Schema's last write fails as well, the
// caller still gets the error that stopped the open, and the engine use is undone.
TEST_F(Database, FailedOpenWhoseNewSchemaFailsToCloseStillUndoesTheUse)
{
    set_schema_factory([](database_open_params_t& params) -> Schema* { return new Schema(params, false); },
                       [](Schema* schema) {
                           delete schema;
                           throw "storage::Can't write page";
                       });
    config_add_section(nullptr, engine_config_section);
    config_set_value(engine_config_section, u"Client.Number", u"-1");
    database_t db;
    EXPECT_EQ(raised([&] { db.open(path_a, nullptr, 0, 0, 0, 0); }), "Incorrect number of clients");
    EXPECT_FALSE(db.is_open());
    EXPECT_EQ(Schema::live(), 0);
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());
}

// ---- over the real storage ----

const std::uint8_t page_key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

class DatabaseStorage : public engine_test::EngineStorageTest {
protected:
    // A keyed storage appended after 1536 bytes of a "program" (three 512-byte scan steps).
    std::string make_embedded_map()
    {
        const std::string alone = path("alone.stg");
        const std::u16string wide_alone = wide(alone);
        database_open_params_t params;
        params.path = wide_alone.c_str();
        params.page_key = page_key;
        params.page_key_length = 16;
        params.page_size = 8192;
        params.page_cache_size = 16;
        (new storage(nullptr, params))->release();
        std::vector<std::uint8_t> bytes(1536, 0x90);
        const std::vector<std::uint8_t> stored = storage_test::read_file(alone);
        bytes.insert(bytes.end(), stored.begin(), stored.end());
        const std::string program = path("viewer.exe");
        storage_test::write_file(program, bytes);
        return program;
    }
};

TEST_F(DatabaseStorage, OpensAStorageEmbeddedInALargerFile)
{
    const std::u16string program = wide(make_embedded_map());
    database_t db;
    db.open(program.c_str(), page_key, 16, 0, 0, 0);
    ASSERT_TRUE(db.is_open());
    ASSERT_NE(db.schema()->store(), nullptr);
    EXPECT_TRUE(engine_running());
    EXPECT_NE(resource_find(u"add_shcall"), nullptr);
    EXPECT_EQ(itf_use_count(u"LOG", default_log_name), 1);
    server_instance_t record{};
    ASSERT_GT(find_server_instance(program, &record), 0);
    EXPECT_EQ(record.schema, db.schema());
    Connection* connection = nullptr;
    create_connection(&connection);
    ASSERT_TRUE(connection->open(ravel::str_t(program.c_str())));
    EXPECT_NE(connection->session_handle(), 0u);
    connection->Release();
    db.close();
    EXPECT_FALSE(engine_running());
}

TEST_F(DatabaseStorage, WrongKeyRaisesAndLeavesTheEngineStopped)
{
    const std::u16string program = wide(make_embedded_map());
    std::uint8_t wrong[16];
    std::copy(std::begin(page_key), std::end(page_key), wrong);
    wrong[15] ^= 1;
    database_t db;
    EXPECT_EQ(raised([&] { db.open(program.c_str(), wrong, 16, 0, 0, 0); }), "storage::illegal vendor key");
    EXPECT_FALSE(db.is_open());
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running());
    db.open(program.c_str(), page_key, 16, 0, 0, 0);  // the right key still works
    db.close();
}

TEST_F(DatabaseStorage, MissingFileIsCreatedAsANewStorage)
{
    const std::string file = path("new.map");
    database_t db;
    db.open(wide(file).c_str(), nullptr, 0, 0, 0, 0);
    EXPECT_TRUE(db.is_open());
    db.close();
    EXPECT_TRUE(storage_test::fs::exists(file));
    EXPECT_GT(storage_test::fs::file_size(file), 0u);
}

TEST_F(DatabaseStorage, FileThatCannotBeOpenedLeavesTheUseCountAsItWas)
{
    storage_test::write_file(path("plain"), {1, 2, 3});
    const std::u16string impossible = wide(path("plain") + "/inside.map");  // below a file
    database_t other;
    other.open(wide(path("good.map")).c_str(), nullptr, 0, 0, 0, 0);
    database_t db;
    EXPECT_NE(raised([&] { db.open(impossible.c_str(), nullptr, 0, 0, 0, 0); }), "(nothing raised)");
    EXPECT_FALSE(db.is_open());
    EXPECT_EQ(engine_use_count(), 1);
    other.close();
}

int open_descriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : storage_test::fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Every way an open of an existing file can fail leaves no descriptor (and with it no lock on
// the file) behind, and the same holder opens a sound file afterwards.
TEST_F(DatabaseStorage, FailedOpensLeaveNoFileOpen)
{
    const std::string program = make_embedded_map();
    std::vector<std::uint8_t> stored = storage_test::read_file(program);
    std::vector<std::uint8_t> cut(stored.begin(), stored.begin() + 1536 + 8192 + 100);
    storage_test::write_file(path("cut.map"), cut);
    storage_test::write_file(path("noise.map"), std::vector<std::uint8_t>(20000, 0x5A));
    std::uint8_t wrong[16];
    std::copy(std::begin(page_key), std::end(page_key), wrong);
    wrong[0] ^= 0x80;
    struct case_t {
        std::string file;
        const std::uint8_t* key;
    };
    const case_t cases[] = {
        {program, wrong},
        {program, nullptr},
        {path("cut.map"), page_key},
        {path("noise.map"), nullptr},
        {path("noise.map"), page_key},
    };
    const int before = open_descriptors();
    database_t db;
    for (const case_t& c : cases) {
        const std::u16string file = wide(c.file);
        const std::string error = raised([&] { db.open(file.c_str(), c.key, c.key ? 16 : 0, 0, 0, 0); });
        EXPECT_NE(error, "(nothing raised)") << c.file;
        EXPECT_FALSE(db.is_open());
        EXPECT_EQ(open_descriptors(), before) << c.file << ": " << error;
        EXPECT_EQ(engine_use_count(), 0);
    }
    db.open(wide(program).c_str(), page_key, 16, 0, 0, 0);
    db.close();
    EXPECT_EQ(open_descriptors(), before);
}

// A new database whose file cannot be written in full (the disk is full; here the file may not
// grow) fails to open and leaves no file behind, so the same open succeeds once there is room.
// Each kind of file is made in a process of its own, which limits its file size.
TEST_F(DatabaseStorage, NewFileThatCannotBeWrittenIsNotLeftBehind)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const std::int32_t kind : {storage_kind_paged, storage_kind_hash}) {
        const std::string file = path("new" + std::to_string(kind) + ".map");
        EXPECT_EXIT(
            {
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit limit{};
                getrlimit(RLIMIT_FSIZE, &limit);
                const rlimit saved = limit;
                limit.rlim_cur = 4 * 8192;
                setrlimit(RLIMIT_FSIZE, &limit);
                database_open_params_t params;
                const std::u16string wide_file = wide(file);
                params.path = wide_file.c_str();
                params.initial_page_count = 16;
                params.new_file_kind = kind;
                database_t db;
                const std::string first = raised([&] { db.open_with(params); });
                const bool left = storage_test::fs::exists(file);
                setrlimit(RLIMIT_FSIZE, &saved);
                const std::string second = raised([&] { db.open_with(params); });
                db.close_if_open();
                // 1: the first open did not fail; 2: its file was left behind; 3: the open with
                // room failed.
                std::_Exit(first == "(nothing raised)" ? 1 : left ? 2 : second != "(nothing raised)" ? 3 : 0);
            },
            testing::ExitedWithCode(0), "")
            << "kind " << kind;
    }
}

// A new file is made only where nothing is, not through a link left at the path; the link is not
// the open's to remove.
TEST_F(DatabaseStorage, NewFileThatCannotBeMadeLeavesWhatWasAtThePath)
{
    for (const std::int32_t kind : {storage_kind_paged, storage_kind_hash}) {
        const std::string link = path("link" + std::to_string(kind) + ".map");
        storage_test::fs::create_symlink(path("target.map"), link);
        database_open_params_t params;
        const std::u16string wide_link = wide(link);
        params.path = wide_link.c_str();
        params.new_file_kind = kind;
        database_t db;
        EXPECT_EQ(raised([&] { db.open_with(params); }), "Can't create storage") << "kind " << kind;
        EXPECT_TRUE(storage_test::fs::is_symlink(storage_test::fs::symlink_status(link))) << "kind " << kind;
        EXPECT_FALSE(storage_test::fs::exists(path("target.map"))) << "kind " << kind;
    }
}

}  // namespace
