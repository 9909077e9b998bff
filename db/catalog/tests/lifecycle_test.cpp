// The schema's life: sessions, transactions and cursors at shutdown, the temporary storage, and
// the database object building the real schema.
#include "catalog_test_support.h"

#include "db/catalog/client_catalogue.h"
#include "db/engine/connection.h"
#include "db/engine/database.h"
#include "db/engine/ref_ptr.h"
#include "db/engine/server_interface.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/storage_file.h"
#include "db/storage/tests/storage_test_support.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace kvd;
using namespace catalog_test;

namespace {

// A cursor that counts its destructions.
class counting_cursor_t final : public cursor_t {
public:
    counting_cursor_t(cursor_registry_t* registry, server_trx_t* trx, int& deleted)
        : cursor_t(registry, trx), deleted_(deleted)
    {
    }
    ~counting_cursor_t() override { ++deleted_; }
    int execute(cli_request_t&) override { return 0; }
    int fetch(cli_request_t&) override { return 0; }

private:
    int& deleted_;
};

class Lifecycle : public CatalogTest {};

TEST_F(Lifecycle, SessionsTransactionsAndCursors)
{
    const std::u16string file = path("map.kvd");
    auto p = params(file, storage_kind_hash);
    Schema schema(p);
    server_session_t* session = schema.open_session(0);
    EXPECT_TRUE(schema.is_session(session));
    server_trx_t* trx = schema.begin_trx(session);
    EXPECT_TRUE(schema.is_trx(trx));
    int deleted = 0;
    auto* cursor = new counting_cursor_t(&schema, trx, deleted);
    EXPECT_TRUE(schema.has_cursor(cursor));
    EXPECT_EQ(trx->cursor_count(), 1u);
    EXPECT_TRUE(schema.commit_trx(trx));
    EXPECT_EQ(trx, nullptr);
    EXPECT_EQ(deleted, 1) << "closing the transaction closes its cursor";
    EXPECT_EQ(schema.cursor_count(), 0u);
    // Blob streams ask this before they use a cursor: a closed one is no longer the schema's.
    EXPECT_FALSE(schema.has_cursor(cursor));
    EXPECT_FALSE(schema.commit_trx(trx));
    EXPECT_FALSE(schema.rollback_trx(trx));

    server_session_t* copy = session;
    EXPECT_TRUE(schema.close_session(session));
    EXPECT_EQ(session, nullptr);
    EXPECT_FALSE(schema.close_session(session)) << "closing twice through the cleared handle";
    EXPECT_FALSE(schema.close_session(copy)) << "a stale handle is refused without being read";
    EXPECT_EQ(schema.session_count(), 0u);
}

// A live session of another database is not this database's: it is neither closed, nor taken
// as the session of a new transaction, nor counted.
TEST_F(Lifecycle, AnotherDatabasesSessionIsNeitherClosedNorUsed)
{
    const std::u16string file = path("map.kvd");
    const std::u16string other_file = path("other.kvd");
    auto p = params(file, storage_kind_hash);
    Schema schema(p);
    auto q = params(other_file, storage_kind_hash);
    Schema other(q);
    server_session_t* foreign = other.open_session(0);
    server_session_t* given = foreign;
    EXPECT_FALSE(schema.is_session(foreign));
    EXPECT_FALSE(schema.close_session(given));
    EXPECT_EQ(given, foreign);
    EXPECT_TRUE(other.is_session(foreign));
    EXPECT_EQ(raised_text([&] { schema.begin_trx(foreign); }), "Unknown session");
    EXPECT_EQ(schema.trx_count(), 0u);
    EXPECT_EQ(schema.session_count(), 0u);
    EXPECT_TRUE(other.close_session(foreign));
}

TEST_F(Lifecycle, ShutdownDeletesCursorsBeforeTheirTransactionsAndRemovesTheTemporaryFolder)
{
    const std::string tmp = (root_ / "tmp").string();
    fs::create_directories(tmp);
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_value = saved != nullptr ? saved : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::u16string file = path("map.kvd");
    auto p = params(file, storage_kind_paged);
    int deleted = 0;
    std::string folder;
    {
        Schema schema(p);
        server_session_t* session = schema.open_session(0);
        server_trx_t* first = schema.begin_trx(session);
        server_trx_t* second = schema.begin_trx(session);
        new counting_cursor_t(&schema, first, deleted);
        new counting_cursor_t(&schema, first, deleted);
        new counting_cursor_t(&schema, second, deleted);
        new counting_cursor_t(&schema, nullptr, deleted);
        ASSERT_NE(schema.temp_storage(), nullptr);
        EXPECT_EQ(schema.temp_storage(), schema.temp_storage());
        EXPECT_EQ(schema.temp_storage()->kind(), storage_kind_hash);
        folder = schema.temp_folder();
        EXPECT_EQ(folder.rfind(tmp, 0), 0u) << folder;
        EXPECT_TRUE(fs::is_directory(folder));
        server_instance_t record{};
        EXPECT_GT(find_server_instance(file, &record), 0);
        EXPECT_EQ(record.schema, &schema);
    }
    if (saved != nullptr)
        setenv("TMPDIR", saved_value.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(deleted, 4);
    EXPECT_FALSE(fs::exists(folder));
    server_instance_t record{};
    EXPECT_EQ(find_server_instance(file, &record), -1);
}

// Without a usable TMPDIR (unset, or set to nothing) the temporary storage goes to the system's
// temporary folder; an empty TMPDIR names no folder, so it is not handed on as one.
TEST_F(Lifecycle, TemporaryStorageWithoutTmpdirGoesToTheSystemFolder)
{
    // The other variables a library may consult for the folder are set aside too, so that the
    // system folder is known.
    const char* const names[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        unsetenv(name);
    }
    const std::u16string file = path("map.kvd");
    for (const char* tmpdir : {static_cast<const char*>(nullptr), ""}) {
        const std::string label = tmpdir != nullptr ? "empty TMPDIR" : "no TMPDIR";
        if (tmpdir != nullptr)
            setenv("TMPDIR", tmpdir, 1);
        else
            unsetenv("TMPDIR");
        auto p = params(file, storage_kind_hash);
        std::string folder;
        {
            Schema schema(p);
            EXPECT_NO_THROW(schema.temp_storage()) << label;
            folder = schema.temp_folder();
            EXPECT_EQ(folder.rfind("/tmp/ortelle-kvd-", 0), 0u) << label << ": " << folder;
            EXPECT_TRUE(fs::is_directory(folder)) << label;
        }
        EXPECT_FALSE(folder.empty() || fs::exists(folder)) << label;
    }
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i])
            setenv(names[i], saved[i]->c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

TEST_F(Lifecycle, DatabaseOpenBuildsTheRealSchema)
{
    install_catalogue();
    const std::u16string file = path("map.kvd");
    {
        database_t db;
        db.open(file.c_str(), nullptr, 0, 0, 0, 0);
        ASSERT_NE(db.schema(), nullptr);
        const column_info_t columns[] = {column(u"name", column_string)};
        db.schema()->create_table(nullptr, u"towns", 1, columns, nullptr);
        db.schema()->open_session(0);  // left open: the close ends it
        db.schema()->checkpoint();
        db.close();
    }
    database_t again;
    again.open(file.c_str(), nullptr, 0, 0, 0, 0);
    ASSERT_NE(again.schema()->find_table(u"towns"), nullptr);
    again.close();
    set_schema_factory(nullptr, nullptr);
    set_schema_allocator(nullptr);
}

// A last write that fails while the database closes (the file may not grow here; a full disk is
// the same) is raised by the close instead of ending the process, and a schema destroyed
// directly reports it and releases everything. Each case runs in a process of its own, which
// limits its file size.
TEST_F(Lifecycle, FailedLastWriteAtCloseIsRaisedNotFatal)
{
    install_catalogue();
    const std::u16string file = path("full.kvd");
    const std::filesystem::path on_disk(file);
    // Checkpoints, lets the file grow no more, and adds tables the registry must grow for.
    const auto fill_past_the_limit = [&](Schema& schema) {
        std::signal(SIGXFSZ, SIG_IGN);
        schema.checkpoint();
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(on_disk));
        setrlimit(RLIMIT_FSIZE, &limit);
        const column_info_t columns[] = {column(u"a_column_with_a_rather_long_name", column_string)};
        for (int i = 0; i < 60; ++i) {
            const std::u16string name = u"a_table_with_a_rather_long_name_" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                        std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
            schema.create_table(nullptr, name.c_str(), 1, columns, nullptr);
        }
    };
    EXPECT_EXIT(
        {
            database_t db;
            database_open_params_t p;
            p.path = file.c_str();
            p.page_size = 1024;
            db.open_with(p);
            fill_past_the_limit(*db.schema());
            const std::string raised = raised_text([&] { db.close(); });
            std::fprintf(stderr, "closed: %s\n", raised.c_str());
            std::_Exit(db.is_open() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "closed: storage::Can.t append page");
    std::filesystem::remove(on_disk);
    EXPECT_EXIT(
        {
            engine_start();
            database_open_params_t p;
            p.path = file.c_str();
            p.page_size = 1024;
            auto* schema = new Schema(p);
            fill_past_the_limit(*schema);
            delete schema;
            std::fprintf(stderr, "destroyed\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "Database close failed: storage::Can.t append page(.|\n)*destroyed");
    set_schema_factory(nullptr, nullptr);
    set_schema_allocator(nullptr);
}

// A page the cache still holds unwritten when the database closes, and that cannot be written
// then (no file may be written from that page on, as on a full disk), fails the close as it
// would fail a checkpoint; the rest is released all the same.
TEST_F(Lifecycle, PageThatCannotBeWrittenAtCloseFailsTheClose)
{
    const std::u16string file = path("unwritten.kvd");
    auto p = params(file, storage_kind_paged);
    p.page_size = 1024;
    Schema schema(p);
    schema.checkpoint();
    // Pages changed without a transaction wait in the cache for the next checkpoint. The last
    // one made lies past the pages the storage's own chains use.
    page_cache_t& cache = schema.page_cache();
    std::uint32_t last = 0;
    for (int i = 0; i < 8; ++i) {
        page_copy_t* page = cache.new_page(nullptr, last);
        std::memset(page->image(), 0, page->size());
        page->set_word(1, 1);
        page->payload()[0] = static_cast<std::uint8_t>(i + 1);
        cache.unpin_page(page, nullptr, false);
    }
    std::string raised;
    {
        storage_test::file_size_limit_t full(static_cast<rlim_t>(last) * 1024);
        raised = raised_text([&] { schema.shutdown(); });
    }
    EXPECT_EQ(raised, "storage::Can't write page");
    EXPECT_EQ(schema.get_storage(), nullptr);
}

// Open values left at 0 take their defaults: 1,024 cache buffers, 8,192-byte pages and a new
// file of 5 pages.
TEST_F(Lifecycle, OpenValuesLeftAtZeroTakeTheirDefaults)
{
    const std::u16string file = path("defaults.kvd");
    auto p = params(file, storage_kind_hash);
    p.page_cache_size = 0;
    p.page_size = 0;
    p.initial_page_count = 0;
    Schema schema(p);
    EXPECT_EQ(schema.page_cache().size(), 1024);
    EXPECT_EQ(schema.get_storage()->page_size(), 8192);
    EXPECT_EQ(schema.get_storage()->free_map().size(), 5u);
}

// A database without a path is refused; a temporary folder that cannot be made (its base does
// not exist) raises and leaves no temporary storage, and the next call tries again.
TEST_F(Lifecycle, MissingPathAndUnusableTemporaryFolderRaise)
{
    database_open_params_t no_path;
    EXPECT_EQ(raised_text([&] { Schema schema(no_path); }), "KVD Database path is missing");

    const std::u16string file = path("map.kvd");
    auto p = params(file, storage_kind_hash);
    Schema schema(p);
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_value = saved != nullptr ? saved : "";
    setenv("TMPDIR", (root_ / "no" / "such" / "folder").string().c_str(), 1);
    EXPECT_EQ(raised_text([&] { schema.temp_storage(); }), "Can't create the temporary storage folder");
    EXPECT_TRUE(schema.temp_folder().empty());
    setenv("TMPDIR", root_.string().c_str(), 1);
    // Index spills use 8,192-byte pages through a cache of 128 buffers.
    storage* temp = schema.temp_storage();
    EXPECT_NE(temp, nullptr);
    EXPECT_NE(schema.temp_cache(), nullptr);
    if (temp != nullptr && schema.temp_cache() != nullptr) {
        EXPECT_EQ(temp->page_size(), 8192);
        EXPECT_EQ(temp->page_cache_size(), 128);
        EXPECT_EQ(schema.temp_cache()->size(), 128);
    }
    if (saved != nullptr)
        setenv("TMPDIR", saved_value.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// A database already open under a name is not opened a second time: the second open fails (a
// paged file is held by the first; a hash file is refused when the name is registered), and the
// first stays the one registered under the name, keeps working and keeps its file whole.
TEST_F(Lifecycle, SecondOpenOfAnOpenDatabaseFailsAndLeavesTheFirstInPlace)
{
    const struct {
        std::int32_t kind;
        const char* error;
    } cases[] = {{storage_kind_paged, "Can't open storage"}, {storage_kind_hash, "Interfaces startup failed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::u16string file = path(c.kind == storage_kind_paged ? "paged.kvd" : "hash.kvd");
        auto p = params(file, c.kind);
        {
            Schema first(p);
            const column_info_t columns[] = {column(u"name", column_string)};
            first.create_table(nullptr, u"towns", 1, columns, nullptr);
            first.checkpoint();
            first.create_table(nullptr, u"roads", 1, columns, nullptr);  // not yet on disk
            auto again = params(file, c.kind);
            EXPECT_EQ(raised_text([&] { Schema second(again); }), c.error);
            server_instance_t record{};
            ASSERT_GT(find_server_instance(file, &record), 0);
            EXPECT_EQ(record.schema, &first);
            first.create_table(nullptr, u"rivers", 1, columns, nullptr);
            first.checkpoint();
        }
        server_instance_t record{};
        EXPECT_EQ(find_server_instance(file, &record), -1);
        Schema reopened(p);
        EXPECT_NE(reopened.find_table(u"towns"), nullptr);
        EXPECT_NE(reopened.find_table(u"roads"), nullptr);
        EXPECT_NE(reopened.find_table(u"rivers"), nullptr);
    }
}

// A second holder of a path already open shares its schema only with the key the file was
// keyed with: a wrong key, a missing one or one given to a file without a key is refused as a
// first open refuses it, and leaves the open database as it was.
TEST_F(Lifecycle, SecondHolderSharesAnOpenDatabaseOnlyWithItsKey)
{
    install_catalogue();
    const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t wrong[16];
    std::copy(std::begin(key), std::end(key), wrong);
    wrong[15] ^= 1;
    const struct {
        const char* name;
        const std::uint8_t* first;
        const std::uint8_t* second;
        std::int32_t second_length;
        const char* error;
    } cases[] = {
        {"same key", key, key, 16, nullptr},
        {"wrong key", key, wrong, 16, "storage::illegal vendor key"},
        {"no key for a keyed file", key, nullptr, 0, "storage::illegal vendor key"},
        {"key for a file without one", nullptr, key, 16, "storage::illegal vendor key"},
        {"no key either time", nullptr, nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string file = path(std::string(c.name) + ".kvd");
        database_t first;
        first.open(file.c_str(), c.first, c.first != nullptr ? 16 : 0, 0, 0, 0);
        const column_info_t columns[] = {column(u"name", column_string)};
        first.schema()->create_table(nullptr, u"towns", 1, columns, nullptr);
        database_t second;
        EXPECT_EQ(raised_text([&] { second.open(file.c_str(), c.second, c.second_length, 0, 0, 0); }),
                  c.error != nullptr ? c.error : "(nothing raised)");
        EXPECT_EQ(second.is_open(), c.error == nullptr);
        if (second.is_open()) {
            EXPECT_EQ(second.schema(), first.schema());
            second.close();
        }
        first.close();
        database_t again;
        again.open(file.c_str(), c.first, c.first != nullptr ? 16 : 0, 0, 0, 0);
        EXPECT_NE(again.schema()->find_table(u"towns"), nullptr);
        again.close();
    }
    set_schema_factory(nullptr, nullptr);
    set_schema_allocator(nullptr);
}

// A database closed while a connection to it is open stays open for that connection, and what
// changed since the last checkpoint reaches the file when the connection closes.
TEST_F(Lifecycle, DatabaseClosedUnderAConnectionIsWrittenWhenTheConnectionCloses)
{
    install_catalogue();
    const std::u16string file = path("early.kvd");
    ref_ptr_t<Connection> connection(new Connection());
    {
        database_t db;
        db.open(file.c_str(), nullptr, 0, 0, 0, 0);
        const column_info_t columns[] = {column(u"name", column_string)};
        db.schema()->create_table(nullptr, u"towns", 1, columns, nullptr);  // not yet on disk
        ASSERT_TRUE(connection->open(ravel::str_t(file.c_str())));
        db.close();
    }
    ref_ptr_t<ITable> towns(connection->table(u"towns"));
    EXPECT_NE(towns.get(), nullptr);
    towns.reset();
    connection->close();
    server_instance_t record{};
    EXPECT_EQ(find_server_instance(file, &record), -1);
    database_t again;
    again.open(file.c_str(), nullptr, 0, 0, 0, 0);
    EXPECT_NE(again.schema()->find_table(u"towns"), nullptr);
    again.close();
    set_schema_factory(nullptr, nullptr);
    set_schema_allocator(nullptr);
    set_catalogue_client_factory(nullptr);
}

}  // namespace
