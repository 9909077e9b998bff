// Insert, update and delete where a write can succeed: a table without columns has no column
// tree to write, so its inserts and updates take object ids. The reply form of a write, the ids
// a client reads back, and a write record set that outlives its transaction.
#include "client_test_support.h"

#include "db/catalog/client_queries.h"
#include "db/catalog/client_record_sets.h"
#include "db/catalog/dispatcher.h"
#include "db/catalog/server_cursor.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kvd;
using catalog_test::raised_text;

namespace {

constexpr const char* nothing_raised = "(nothing raised)";

class WriteRecordSets : public client_test::ClientTest {
protected:
    // "bare" (no columns), whose object-id counter stands at `first_id`; the schema is then
    // reopened.
    void build(std::uint64_t first_id)
    {
        TableDef* bare = schema_->create_table(nullptr, u"bare", 0, nullptr, nullptr);
        while (bare->object_id_counter() < first_id)
            bare->next_object_id();
        reopen(schema_);
    }

    std::uint64_t counter() { return schema_->find_table(u"bare")->object_id_counter(); }

    // The reply bytes of one request dispatched to the schema, as a client reads them.
    std::vector<std::uint8_t> dispatched(std::initializer_list<item_t> items)
    {
        inproc_request_t request(arena_list(arena_, items), nullptr, nullptr, nullptr);
        EXPECT_TRUE(dispatch_request(*schema_, request));
        std::vector<std::uint8_t> reply(static_cast<std::size_t>(request.reply().size()));
        request.reply().copy_out(reply.data(), -1);
        return reply;
    }
    item_t boxed(std::uint32_t handle) { return arena_.box_int(static_cast<std::int32_t>(handle)); }

    arena_t arena_;
};

// The reply of a write that succeeded is the row's object id alone, as a tagged 64-bit integer;
// what the request carried before it (here a value a table without columns does not take) is
// gone. The cursor keeps the id, and the table's counter has moved past it.
TEST_F(WriteRecordSets, ReplyOfAWriteIsTheNewObjectIdAlone)
{
    build(0x030201);
    struct case_t {
        RSetWrite::kind_t kind;
        std::int64_t id;
        std::vector<std::uint8_t> reply;  // '$' (0x24), then the id in 8 bytes, least significant first
    } const cases[] = {
        {RSetWrite::insert, 0x030201, {0x24, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {RSetWrite::update, 0x030202, {0x24, 0x02, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.kind);
        auto* cursor = new RSetWrite(*schema_, nullptr, u"bare", c.kind);  // the schema closes it
        arena_t arena;
        inproc_request_t request(arena_list(arena, {request_first_rows, 0, 0, 1, 0, 0}), nullptr, nullptr, nullptr);
        request.write_int64(77);
        request.rewind();
        int result = -1;
        ASSERT_EQ(raised_text([&] { result = cursor->execute(request); }), nothing_raised);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(cursor->last_id(), c.id);
        EXPECT_EQ(counter(), static_cast<std::uint64_t>(c.id) + 1);
        std::vector<std::uint8_t> reply(static_cast<std::size_t>(request.reply().size()));
        request.reply().copy_out(reply.data(), -1);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(cursor->fetch(request), 0);
        EXPECT_EQ(request.reply().size(), c.reply.size()) << "a fetch of a write answers nothing";
    }
}

// The requests of one insert as the dispatcher answers them: the open request's reply is the
// cursor's handle as a bare 32-bit word, little-endian and without a tag; the execute request's
// is the object id as a tagged 64-bit integer; the close request answers nothing.
TEST_F(WriteRecordSets, OpenExecuteAndCloseRepliesOfAnInsert)
{
    build(0x2A);
    connect();
    Trx* trx = connection_->begin_transaction();
    const item_t session = boxed(connection_->session_handle());
    const item_t transaction = boxed(trx->handle());
    const std::vector<std::uint8_t> opened =
        dispatched({request_insert, session, transaction, reinterpret_cast<item_t>(arena_.dup_wide_string(u"bare"))});
    ASSERT_EQ(opened.size(), 4u);
    const std::uint32_t cursor = opened[0] | opened[1] << 8 | opened[2] << 16 | static_cast<std::uint32_t>(opened[3]) << 24;
    ASSERT_NE(dynamic_cast<RSetWrite*>(schema_->cursor_of(cursor)), nullptr);
    EXPECT_EQ(dispatched({request_first_rows, session, transaction, boxed(cursor), 0, 0}),
              (std::vector<std::uint8_t>{0x24, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(dispatched({request_first_rows, session, transaction, boxed(cursor), 0, 0}),
              (std::vector<std::uint8_t>{0x24, 0x2B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(dispatched({request_close_cursor, session, transaction, boxed(cursor)}), std::vector<std::uint8_t>{});
    EXPECT_EQ(schema_->cursor_of(cursor), nullptr);
    EXPECT_TRUE(connection_->rollback(trx));
    trx->Release();
}

// Through a connection: each execute of an insert sends the same (no) values again and answers a
// new id, read back as a 64-bit integer; an update takes a new id too. A delete has no first
// column to remove from, so it fails and leaves no id. Ids handed out stay taken after the
// rollback.
TEST_F(WriteRecordSets, EachExecuteOfAWriteAnswersANewObjectId)
{
    build(40);
    connect();
    ref_ptr_t<ITable> table(connection_->table(u"bare"));
    ASSERT_TRUE(table);
    Trx* trx = connection_->begin_transaction();
    struct case_t {
        const char* what;
        IQuery* query;
        std::vector<std::int64_t> ids;  // one per execute; empty: the write fails
        const char* error;
    } const cases[] = {
        {"insert", table->new_insert_query(), {40, 41}, ""},
        {"update", table->new_update_query(), {42}, ""},
        {"delete", table->new_delete_query(), {}, "delete from bare failed"},
    };
    for (const case_t& c : cases) {
        ref_ptr_t<IQuery> query(c.query);
        ref_ptr_t<IRecordSet> rows(query->execute(trx));
        auto* write = dynamic_cast<ExtWriteRecordSet*>(rows.get());
        ASSERT_NE(write, nullptr) << c.what;
        ASSERT_EQ(rows->param_count(), query->kind() == query_delete ? 1 : 0) << c.what;
        if (query->kind() == query_delete) {
            // An empty id travels as null, which the server cannot take as an object id.
            EXPECT_FALSE(rows->execute(false));
            EXPECT_EQ(write->error_text(), "kvd_variant_t::Get() Invalid variant type");
            rows->param_value(0) = std::int64_t{40};
        }
        for (const std::int64_t expected : c.ids) {
            EXPECT_TRUE(rows->execute(false)) << c.what;
            EXPECT_EQ(write->error_text(), "") << c.what;
            kvd_variant_t id;
            EXPECT_FALSE(rows->get_value(0, id)) << c.what;
            ASSERT_EQ(id.type(), kvd_int64) << c.what;
            EXPECT_EQ(id.Get<std::int64_t>(), expected) << c.what;
        }
        if (c.ids.empty()) {
            EXPECT_FALSE(rows->execute(false)) << c.what;
            EXPECT_EQ(write->error_text(), c.error) << c.what;
            kvd_variant_t id = std::int64_t{40};
            rows->get_value(0, id);
            EXPECT_TRUE(id.empty()) << c.what;
        }
    }
    EXPECT_EQ(counter(), 43u);
    EXPECT_TRUE(connection_->rollback(trx));
    trx->Release();
    EXPECT_EQ(counter(), 43u) << "ids are not given out again";
}

// A write record set kept past its transaction's end names a server cursor the end closed: its
// execute answers false with the server's refusal, and no id is taken outside any transaction.
TEST_F(WriteRecordSets, WriteOutlivingItsTransactionIsRefused)
{
    build(5);
    connect();
    ref_ptr_t<ITable> table(connection_->table(u"bare"));
    ASSERT_TRUE(table);
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit);
        Trx* trx = connection_->begin_transaction();
        ref_ptr_t<IQuery> query(table->new_insert_query());
        ref_ptr_t<IRecordSet> rows(query->execute(trx));
        ASSERT_TRUE(rows->execute(false));
        const std::uint64_t taken = counter();
        EXPECT_TRUE(commit ? connection_->commit(trx) : connection_->rollback(trx));
        EXPECT_EQ(schema_->cursor_count(), 0u) << "the transaction's end closed the cursor";
        EXPECT_FALSE(rows->execute(false));
        EXPECT_EQ(dynamic_cast<ExtWriteRecordSet&>(*rows).error_text(), "Invalid cursor handle");
        kvd_variant_t id = std::int64_t{1};
        rows->get_value(0, id);
        EXPECT_TRUE(id.empty());
        EXPECT_EQ(counter(), taken);
        // Nor can the ended transaction make a new write.
        EXPECT_EQ(raised_text([&] { query->execute(trx); }), "Illegal (null) transaction handle");
        rows.reset();  // its close request finds nothing to close
        trx->Release();
    }
}

}  // namespace
