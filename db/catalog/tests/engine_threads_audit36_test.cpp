// Databases, connections and what they hand out, on several threads at once, ended in every
// order: each thread opens one of three databases (two paged files, one hash file) again and
// again, connects to it (with a new connection, or with one kept from an earlier round and
// opened again without a close), reads a stored blob through a stream in pieces of a random
// size, and then lets the database, the connection, its transaction, its record set, its
// stream and its table go in a random order; some are kept for later rounds, and some
// databases are handed to another thread to close. Every read must give the blob's bytes, a
// kept stream read again must give nothing more or raise (its connection or its server stream
// gone), the engine must stop when the last of them is gone, and every database must open again
// unharmed.
#include "catalog_test_support.h"
#include "query_test_support.h"

#include "db/catalog/client_catalogue.h"
#include "db/catalog/schema.h"
#include "db/engine/connection.h"
#include "db/engine/database.h"
#include "db/engine/engine.h"
#include "db/engine/ref_ptr.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace kvd;

namespace {

constexpr int threads_count = 4;
constexpr int rounds = 40;
// The roads' first photo: large enough for blob pages of its own, read through a stream.
constexpr std::size_t photo_size = 5000;

// What a thread keeps from one round to a later one.
struct kept_t {
    std::unique_ptr<database_t> database;
    ref_ptr_t<Connection> connection;
    Trx* trx = nullptr;
    ref_ptr_t<IRecordSet> rows;
    blob_io_t photo;

    ~kept_t()
    {
        if (trx != nullptr)
            trx->Release();
    }
};

// Databases handed from one thread to be closed by another.
class hand_over_t {
public:
    void give(std::unique_ptr<database_t> database)
    {
        const std::lock_guard<std::mutex> guard(lock_);
        databases_.push_back(std::move(database));
    }
    std::unique_ptr<database_t> take()
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (databases_.empty())
            return nullptr;
        std::unique_ptr<database_t> taken = std::move(databases_.back());
        databases_.pop_back();
        return taken;
    }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<database_t>> databases_;
};

class EngineThreadsAudit36 : public query_test::QueryTest {
protected:
    void TearDown() override
    {
        set_schema_factory(nullptr, nullptr);
        set_schema_allocator(nullptr);
        set_catalogue_client_factory(nullptr);
        QueryTest::TearDown();
    }

    // The bytes of the roads' photo 1, read in pieces of `step` bytes; empty when the row is
    // missing.
    static std::vector<std::uint8_t> read_photo(IRecordSet& rows, blob_io_t& photo, std::uint32_t step)
    {
        for (bool more = rows.execute(false); more; more = rows.next()) {
            if (rows.value(0)->Get<std::int64_t>() == 1)
                photo = rows.value(1)->Get<blob_io_t>();
        }
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> piece(step);
        for (std::int64_t n; (n = photo.read(piece.data(), step)) > 0;)
            got.insert(got.end(), piece.begin(), piece.begin() + n);
        return got;
    }

    void round(std::mt19937& random, const std::u16string& file, kept_t& kept, hand_over_t& others,
               const std::string& who, catalog_test::faults_t& faults)
    {
        auto database = std::make_unique<database_t>();
        database->open(file.c_str(), nullptr, 0, 0, 0, 0);
        ref_ptr_t<Connection> connection = kept.connection && random() % 2 ? kept.connection
                                                                            : ref_ptr_t<Connection>(new Connection());
        connection->open(ravel::str_t(file.c_str()));
        if (random() % 3 == 0 && kept.photo.size() != 0) {
            // A stream read to its end in an earlier round: its connection may have been opened
            // again or let go, its record set or transaction may have ended.
            std::uint8_t byte = 0;
            std::int64_t n = -1;
            const std::string raised = catalog_test::raised_text([&] { n = kept.photo.read(&byte, 1); });
            if (raised == "(nothing raised)" ? n != 0 : raised != "Connection closed" && raised != "Invalid cursor handle")
                faults.add(who + ": a kept stream raised '" + raised + "', read " + std::to_string(n));
            kept.photo = blob_io_t();
        }
        if (random() % 3 == 0)
            kept.rows.reset();
        if (kept.trx != nullptr && random() % 2) {
            kept.trx->Release();
            kept.trx = nullptr;
        }
        ref_ptr_t<ITable> roads(connection->table(u"roads"));
        if (!roads) {
            faults.add(who + ": no roads");
            return;
        }
        Trx* trx = nullptr;
        if (random() % 2) {
            trx = connection->begin_transaction();
            connection->set_current_trx(trx->handle());
        }
        ref_ptr_t<IQuery> query(roads->new_select());
        const char16_t* columns[] = {u"$OBJECTID$", u"photo"};
        query->set_columns(2, columns);
        ref_ptr_t<IRecordSet> rows(query->execute(nullptr));
        blob_io_t photo;
        const std::uint32_t step = 1 + random() % 3000;
        if (read_photo(*rows, photo, step) != *query_test::bytes(photo_size, 1).bytes)
            faults.add(who + ": the photo read in pieces of " + std::to_string(step) + " bytes differs");
        switch (random() % 5) {
        case 0:
            database->close();
            break;
        case 1:
            connection->close();
            break;
        case 2:
            connection.reset();
            break;
        case 3:
            if (trx != nullptr && !connection->commit(trx))
                faults.add(who + ": a commit answered false");
            break;
        default:
            if (trx != nullptr)
                connection->rollback(trx);
            database->close();
            connection->close();
            break;
        }
        if (random() % 4 == 0)
            kept.rows = rows;
        if (random() % 3 == 0)
            kept.photo = photo;
        if (trx != nullptr && kept.trx == nullptr && random() % 3 == 0)
            std::swap(trx, kept.trx);
        if (trx != nullptr)
            trx->Release();
        if (connection && random() % 3 == 0)
            kept.connection = connection;
        if (random() % 5 == 0)
            others.give(std::move(database));
        else if (random() % 4 == 0)
            kept.database = std::move(database);
        if (random() % 5 == 0)
            others.take().reset();  // opened on another thread
    }
};

TEST_F(EngineThreadsAudit36, DatabasesConnectionsAndTheirObjectsEndInAnyOrder)
{
    install_catalogue();
    std::vector<std::u16string> files;
    for (const int kind : {int{storage_kind_paged}, int{storage_kind_paged}, 2}) {
        files.push_back(path("threads" + std::to_string(files.size()) + ".kvd"));
        database_t database;
        database.open_with(params(files.back(), kind));
        query_test::write_roads(*database.schema());
        database.close();
    }
    // The fixture's own use goes, so that the last close stops the engine.
    engine_stop();
    engine_teardown();
    ASSERT_FALSE(engine_running());

    catalog_test::faults_t faults;
    hand_over_t others;
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(36 + t);
            const std::string who = "thread " + std::to_string(t);
            kept_t kept;
            for (int r = 0; r < rounds; ++r) {
                try {
                    round(random, files[random() % files.size()], kept, others, who, faults);
                } catch (const char* text) {
                    faults.add(who + " caught: " + text);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    while (std::unique_ptr<database_t> left = others.take())
        left.reset();
    for (const std::string& fault : faults.found())
        ADD_FAILURE() << fault;
    EXPECT_EQ(engine_use_count(), 0);
    EXPECT_FALSE(engine_running()) << "the engine outlived its last database";

    for (const std::u16string& file : files) {
        database_t database;
        database.open(file.c_str(), nullptr, 0, 0, 0, 0);
        EXPECT_NE(database.schema()->find_table(u"roads"), nullptr);
        database.close();
    }
    engine_start();  // the fixture's use, which its end drops
}

}  // namespace
