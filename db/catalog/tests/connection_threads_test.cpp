// One connection's requests from two threads at once: the thread that owns the connection goes on
// selecting while another thread reads record sets handed over to it to their ends, and lets go
// of record sets and transactions made on that connection (their release closes a cursor or rolls
// a transaction back through the same connection), or reads a stored blob through its stream
// (each fetch a request of that connection). Every answer must stay that of its own
// request, and nothing may be left open on the server afterwards. The address sanitizer build
// checks the answers; the thread sanitizer build also sees the requests overlap.
#include "client_test_support.h"

#include "db/catalog/schema.h"
#include "db/engine/blob_stream.h"
#include "db/engine/connection.h"
#include "db/engine/variant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace kvd;
using catalog_test::faults_t;

namespace {

class ConnectionThreads : public client_test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        query_test::write_roads(*schema_);
        reopen(schema_);
        connect();
    }
};

IRecordSet* select_ids(ITable& roads, Trx* trx, const std::vector<std::int64_t>& ids)
{
    ref_ptr_t<IQuery> query(roads.new_select_by_ids(ids.data(), static_cast<std::int32_t>(ids.size())));
    const char16_t* list[] = {u"$OBJECTID$", u"n"};
    query->set_columns(2, list);
    return query->execute(trx);
}

// The (object id, n) pairs from the record set's current row on, flattened.
std::vector<std::int64_t> rows_from(IRecordSet& rows, bool more)
{
    std::vector<std::int64_t> values;
    for (; more; more = rows.next()) {
        values.push_back(rows.value(0)->Get<std::int64_t>());
        values.push_back(rows.value(1)->Get<std::int32_t>());
    }
    return values;
}

std::string listed(const std::vector<std::int64_t>& values)
{
    std::string out;
    for (const std::int64_t v : values)
        out += (out.empty() ? "" : " ") + std::to_string(v);
    return "{" + out + "}";
}

// On the other thread: reads each handed record set on from its first row (half of them to their
// ends, the rest are let go part read), lets it go, and lets go of every third one's transaction
// unended, which rolls it back.
void hand_over(std::vector<ref_ptr_t<IRecordSet>>& sets, const std::vector<Trx*>& transactions, faults_t& faults)
{
    for (std::size_t i = 0; i < sets.size(); ++i) {
        try {
            std::vector<std::int64_t> values{sets[i]->value(0)->Get<std::int64_t>(),
                                             sets[i]->value(1)->Get<std::int32_t>()};
            const std::vector<std::int64_t> more = rows_from(*sets[i], i % 2 == 0 && sets[i]->next());
            values.insert(values.end(), more.begin(), more.end());
            const std::vector<std::int64_t> wanted =
                i % 2 == 0 ? std::vector<std::int64_t>{3, 300, 1, 100, 4, 400} : std::vector<std::int64_t>{3, 300};
            if (values != wanted)
                faults.add("handed record set read " + listed(values));
        } catch (const char* text) {
            faults.add(std::string("the other thread met: ") + text);
        }
        sets[i].reset();
        if (i % 3 == 0)
            transactions[i / 3]->Release();
    }
}

// The owner's selects while the other thread works, outside any transaction, each answer checked;
// at least a few, and on until the other thread is done.
void owner_selects(ITable& roads, const std::atomic<bool>& done, faults_t& faults)
{
    for (int passes = 0; !done || passes < 4; ++passes) {
        try {
            ref_ptr_t<IRecordSet> rows(select_ids(roads, nullptr, {5, 2}));
            const std::vector<std::int64_t> values = rows_from(*rows, rows->execute(false));
            if (values != std::vector<std::int64_t>{5, 500, 2, 200})
                faults.add("owner read " + listed(values));
        } catch (const char* text) {
            faults.add(std::string("the owner met: ") + text);
        }
    }
}

TEST_F(ConnectionThreads, RecordSetsAndTransactionsLetGoOnAnotherThreadWhileTheOwnerSelects)
{
    constexpr int handed = 24;
    faults_t faults;
    ref_ptr_t<ITable> roads(connection_->table(u"roads"));
    ASSERT_TRUE(roads);
    for (int repeat = 0; repeat < 3; ++repeat) {
        // Each record set has its cursor open and its first row read; every third one runs in a
        // transaction of its own, which the other thread lets go unended (rolled back).
        std::vector<ref_ptr_t<IRecordSet>> sets;
        std::vector<Trx*> transactions;
        for (int i = 0; i < handed; ++i) {
            Trx* trx = nullptr;
            if (i % 3 == 0) {
                trx = connection_->begin_transaction();
                transactions.push_back(trx);
            }
            sets.emplace_back(select_ids(*roads, trx, {3, 1, 4}));
            if (!sets.back()->execute(false))
                faults.add("no first row");
        }
        connection_->set_current_trx(0);

        std::atomic<bool> done{false};
        std::thread other([&] {
            hand_over(sets, transactions, faults);
            done = true;
        });
        owner_selects(*roads, done, faults);
        other.join();
        EXPECT_EQ(schema_->cursor_count(), 0u) << "repeat " << repeat;
        EXPECT_EQ(schema_->trx_count(), 0u) << "repeat " << repeat;
    }
    roads.reset();
    for (const std::string& f : faults.found())
        ADD_FAILURE() << f;
}

// A stored blob read through its stream on another thread, fetch by fetch, while the connection's
// owner selects: each fetch is a request of the same connection.
TEST_F(ConnectionThreads, BlobStreamReadOnAnotherThreadWhileTheOwnerSelects)
{
    faults_t faults;
    ref_ptr_t<ITable> roads(connection_->table(u"roads"));
    ASSERT_TRUE(roads);
    for (int repeat = 0; repeat < 3; ++repeat) {
        ref_ptr_t<IQuery> query(roads->new_select_by_ids(std::vector<std::int64_t>{1}.data(), 1));
        const char16_t* list[] = {u"$OBJECTID$", u"photo"};
        query->set_columns(2, list);
        ref_ptr_t<IRecordSet> photo(query->execute(nullptr));
        ASSERT_TRUE(photo->execute(false));
        ASSERT_EQ(photo->value(1)->type(), kvd_blob_stream);
        blob_io_t stream = photo->value(1)->Get<blob_io_t>();
        ASSERT_EQ(stream.size(), 5000u);

        std::atomic<bool> done{false};
        std::thread other([&] {
            try {
                // Small reads: the stream fetches again and again.
                std::vector<std::uint8_t> bytes(5000, 0);
                std::size_t got = 0;
                for (std::int64_t n = 1; n > 0 && got < bytes.size(); got += static_cast<std::size_t>(n)) {
                    const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(97, bytes.size() - got));
                    n = stream.read(bytes.data() + got, piece);
                }
                std::size_t right = 0;
                for (std::size_t i = 0; i < got; ++i)
                    right += bytes[i] == static_cast<std::uint8_t>(1 + i * 7) ? 1 : 0;  // as write_roads wrote it
                if (got != bytes.size() || right != got)
                    faults.add("the blob read " + std::to_string(got) + " bytes, " + std::to_string(right) + " right");
            } catch (const char* text) {
                faults.add(std::string("the other thread met: ") + text);
            }
            done = true;
        });
        owner_selects(*roads, done, faults);
        other.join();
        photo.reset();
        EXPECT_EQ(schema_->cursor_count(), 0u) << "repeat " << repeat;
    }
    roads.reset();
    for (const std::string& f : faults.found())
        ADD_FAILURE() << f;
}

}  // namespace
