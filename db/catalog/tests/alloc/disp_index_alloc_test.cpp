// Request 19 (create and fill an index) with each allocation failing in turn, a key index and a
// spatial index over the five rows of "roads", inside a client transaction and outside: the
// request either makes the whole index or fails; a failed one leaves no index (or, when taking
// its definition out again runs out of memory too, the definition with an empty index), never a
// part of the rows; the next request works, and a reopen reads the
// same indexes and rows.
#include "disp_alloc_support.h"

#include "db/storage/storage.h"

#include <filesystem>
#include <map>
#include <string>

using namespace kvd;
using disp_alloc::out_of_memory_text;
using disp_alloc::outcome_t;

namespace {

class DispIndexAlloc : public disp_alloc::DispAllocTest {
protected:
    // Every index of "roads" by name, with its rows.
    std::map<std::u16string, std::vector<std::string>> indexes()
    {
        std::map<std::u16string, std::vector<std::string>> out;
        TableDef* roads = schema_->find_table(u"roads");
        EXPECT_NE(roads, nullptr);
        for (std::int32_t i = 0; roads != nullptr && i < roads->index_count(); ++i) {
            index_info_t info;
            EXPECT_TRUE(roads->index_info(i, info));
            out[info.index_name.c_str()] = query_test::index_rows(*roads, i);
        }
        return out;
    }
    // Sweeps request 19 over the column, in a client transaction when `inside`.
    void sweep_index(bool inside, const char16_t* column);
};

// Each run starts from the map as SetUp left it: a run that left a definition (a made index, or
// an empty one whose removal ran out of memory) would make the next generated name, and so the
// next run, longer.
void DispIndexAlloc::sweep_index(bool inside, const char16_t* column)
{
    disconnect();
    schema_->checkpoint();
    schema_.reset();
    const std::filesystem::path file(file_), pristine(file_ + u".pristine");
    std::filesystem::copy_file(file, pristine);
    schema_ = open();
    connect();
    const std::map<std::u16string, std::vector<std::string>> before = indexes();
    const item_t* request_list = nullptr;
    Trx* trx = nullptr;
    bool changed = true;  // the map differs from the copy: a run left an index
    const std::int64_t failed = sweep(
        [&](std::int64_t) {
            if (changed) {
                disconnect();
                schema_.reset();
                std::filesystem::copy_file(pristine, file, std::filesystem::copy_options::overwrite_existing);
                schema_ = open();
                connect();
                changed = false;
            }
            // Made writable and read once: the hash file's writer makes its bucket cache at its
            // first read, and a failure there breaks the file for the rest of the session (a
            // fault of its own).
            schema_->get_storage()->make_writable();
            EXPECT_EQ(roads_rows(), roads_expected());
            if (inside) {
                trx = connection_->begin_transaction();
                connection_->set_current_trx(trx->handle());
            }
            request_list = list(request_create_index, {wide(u"roads"), 1, names({column}), wide(u"")});
        },
        [&] { send(request_list); },
        [&](const outcome_t& o) {
            // Out of memory in the column lookup is still reported as an unknown column (left
            // for a change of its own).
            if (!o.raised.empty() && o.raised != "inexistent column in multiindex create") {
                EXPECT_TRUE(out_of_memory_text(o.raised) || o.raised.find("Index fill failed") == 0) << o.raised << " allocation " << o.n;
            }
            if (trx != nullptr) {
                EXPECT_TRUE(connection_->commit(trx)) << "allocation " << o.n;
                trx->Release();
                trx = nullptr;
                connection_->set_current_trx(0);
            }
            EXPECT_EQ(schema_->trx_count(), 0u) << "allocation " << o.n;
            const auto after = indexes();
            // Every index held before is as it was; a new one is empty or whole.
            std::size_t made = 0;
            for (const auto& [name, rows] : after) {
                const auto old = before.find(name);
                if (old != before.end()) {
                    EXPECT_EQ(rows, old->second) << "allocation " << o.n;
                    continue;
                }
                ++made;
                EXPECT_TRUE(rows.empty() || rows.size() == 5u) << "allocation " << o.n << ": " << rows.size() << " rows";
                EXPECT_TRUE(rows.size() == 5u || !o.raised.empty()) << "allocation " << o.n;
            }
            EXPECT_EQ(after.size(), before.size() + made) << "allocation " << o.n;
            EXPECT_TRUE(made == 1u || (made == 0u && !o.raised.empty())) << "allocation " << o.n;
            changed = made != 0;
            EXPECT_EQ(roads_rows(), roads_expected()) << "allocation " << o.n;
            // Reopened whenever an index stands, and every so often when none does (each reopen
            // costs a checkpoint).
            if (made != 0 || o.n % 8 == 0) {
                reopen_and_connect();
                EXPECT_EQ(indexes(), after) << "allocation " << o.n;
            }
        });
    EXPECT_GT(failed, 0);
}

TEST_F(DispIndexAlloc, AKeyIndexOutsideATransaction) { sweep_index(false, u"n"); }
TEST_F(DispIndexAlloc, AKeyIndexInsideATransaction) { sweep_index(true, u"n"); }
TEST_F(DispIndexAlloc, ASpatialIndexOutsideATransaction) { sweep_index(false, u"geom"); }
TEST_F(DispIndexAlloc, ASpatialIndexInsideATransaction) { sweep_index(true, u"geom"); }

}  // namespace
