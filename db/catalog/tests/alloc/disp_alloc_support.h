// Out-of-memory sweeps of the request dispatcher: a connection to a small map the node builder
// wrote ("roads" and "empty" of query_test::write_roads), request lists built before any
// allocation is made to fail, and the sweep itself, which runs an operation once per allocation
// it makes, failing that allocation, and checks the state the failure leaves.
#pragma once

#include "../query_test_support.h"
#include "core/tests/alloc_support/alloc_sweep.h"

#include "db/catalog/dispatcher.h"
#include "db/catalog/value_conversion.h"
#include "db/engine/connection.h"
#include "db/engine/request.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace disp_alloc {

using query_test::reply_t;

// What one run of a swept operation did: its allocation failed (`failed`), and the error text it
// raised ("" for none, "bad_alloc" for std::bad_alloc).
struct outcome_t {
    std::int64_t n = 0;
    bool failed = false;
    std::string raised;
};

class DispAllocTest : public query_test::QueryTest {
protected:
    void SetUp() override
    {
        QueryTest::SetUp();
        kvd::engine_start_clients();
        schema_ = open();
        query_test::write_roads(*schema_);
        reopen(schema_);
        connect();
    }
    void TearDown() override
    {
        disconnect();
        schema_.reset();
        QueryTest::TearDown();
    }

    void connect()
    {
        connection_ = new kvd::Connection();
        connection_->open(ravel::str_t(file_.c_str()));
    }
    void disconnect()
    {
        if (connection_ == nullptr)
            return;
        connection_->close();
        connection_->Release();
        connection_ = nullptr;
    }
    // Closes the connection, checkpoints and reopens the map, and connects again.
    void reopen_and_connect()
    {
        disconnect();
        reopen(schema_);
        connect();
    }

    // A request list {code, session, transaction, arguments...} of the connection.
    const kvd::item_t* list(std::int32_t code, std::initializer_list<kvd::item_t> arguments)
    {
        return list_of(code, connection_->session_handle(), connection_->current_trx(), arguments);
    }
    // The same with the session and transaction handles given.
    const kvd::item_t* list_of(std::int32_t code, std::uint32_t session, std::uint32_t trx,
                               std::initializer_list<kvd::item_t> arguments)
    {
        std::vector<kvd::item_t> items{arena_.box_int(code), boxed(session), boxed(trx)};
        items.insert(items.end(), arguments.begin(), arguments.end());
        return make_list(items);
    }
    const kvd::item_t* make_list(const std::vector<kvd::item_t>& items)
    {
        auto* out = static_cast<kvd::item_t*>(
            arena_.alloc_tagged(static_cast<std::uint32_t>(items.size() * sizeof(kvd::item_t)), kvd::tag_list));
        if (!items.empty())
            std::memcpy(out, items.data(), items.size() * sizeof(kvd::item_t));
        return out;
    }
    kvd::item_t wide(const char16_t* t) { return reinterpret_cast<kvd::item_t>(arena_.dup_wide_string(t)); }
    kvd::item_t boxed(std::uint32_t handle) { return arena_.box_int(static_cast<std::int32_t>(handle)); }
    kvd::item_t sub(const std::vector<kvd::item_t>& items) { return reinterpret_cast<kvd::item_t>(make_list(items)); }
    kvd::item_t real(double v) { return reinterpret_cast<kvd::item_t>(arena_.box_int64(std::bit_cast<std::int64_t>(v))); }
    kvd::item_t id(std::int64_t v)
    {
        return reinterpret_cast<kvd::item_t>(
            arena_.box_pair(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32)));
    }
    kvd::item_t names(std::initializer_list<const char16_t*> list)
    {
        std::vector<kvd::item_t> items;
        for (const char16_t* n : list)
            items.push_back(wide(n));
        return sub(items);
    }

    // The reply's room is taken before the request is made: a request made and then dropped
    // would keep its connection for ever.
    std::unique_ptr<reply_t> send(const kvd::item_t* request_list)
    {
        void* room = ::operator new(sizeof(reply_t));
        try {
            return std::unique_ptr<reply_t>(new (room) reply_t(*connection_, connection_->send_request(request_list)));
        } catch (...) {
            ::operator delete(room);
            throw;
        }
    }
    std::unique_ptr<reply_t> send(std::int32_t code, std::initializer_list<kvd::item_t> arguments)
    {
        return send(list(code, arguments));
    }
    std::uint32_t read_word(reply_t& reply)
    {
        std::uint32_t word = 0;
        EXPECT_TRUE(reply->read_word(word));
        return word;
    }

    // The reply bytes the dispatcher gives the list, answered on the schema directly: what a
    // description request sees of the catalogue.
    std::vector<std::uint8_t> answer_bytes(std::int32_t code, std::initializer_list<kvd::item_t> arguments)
    {
        kvd::inproc_request_t request(list(code, arguments), nullptr, nullptr, nullptr);
        EXPECT_TRUE(kvd::dispatch_request(*schema_, request));
        std::vector<std::uint8_t> out(static_cast<std::size_t>(request.reply().available()));
        if (!out.empty())
            request.reply().read(out.data(), out.size());
        return out;
    }
    // Every table's and every index's description (requests 6 and 23).
    std::vector<std::uint8_t> catalogue()
    {
        std::vector<std::uint8_t> out = answer_bytes(kvd::request_enum_tables, {});
        const std::vector<std::uint8_t> indexes = answer_bytes(kvd::request_enum_locators, {});
        out.insert(out.end(), indexes.begin(), indexes.end());
        return out;
    }

    // The ids and "n" values of "roads" through a select on the connection (requests 12, 15,
    // 16, 17): the next request after a failure works.
    std::vector<std::int64_t> roads_rows()
    {
        std::vector<std::int64_t> out;
        std::uint32_t cursor = 0;
        {
            auto r = send(kvd::request_select, {wide(u"roads"), 2, names({u"$OBJECTID$", u"n"}), 0, 0, 0, 0});
            cursor = read_word(*r);
        }
        for (bool first = true; out.size() < 100; first = false) {
            auto r = first ? send(kvd::request_first_rows, {boxed(cursor), 0, 0})
                           : send(kvd::request_next_rows, {boxed(cursor), 0, 0});
            std::int32_t more = -1;
            EXPECT_TRUE((*r)->read_int(more));
            if (more != 1)
                break;
            kvd_variant_t oid, n;
            kvd::read_row_value(**r, kvd::column_int64_alt, oid);
            kvd::read_row_value(**r, kvd::column_int, n);
            out.push_back(oid.Get<std::int64_t>());
            out.push_back(n.type() == 0 ? -1 : n.Get<std::int32_t>());
        }
        send(kvd::request_close_cursor, {boxed(cursor)});
        return out;
    }
    static std::vector<std::int64_t> roads_expected() { return {1, 100, 2, 200, 3, 300, 4, 400, 5, 500}; }

    // Runs `op` once for n = 0, 1, 2, ..., failing its n-th allocation, and hands `check` what
    // the run did, until a run makes no more than n allocations (nothing failed). The number
    // of runs that failed.
    std::int64_t sweep(const std::function<void()>& op, const std::function<void(const outcome_t&)>& check)
    {
        return sweep([](std::int64_t) {}, op, check);
    }
    // The same with `prepare` run before each run, its allocations not counted.
    std::int64_t sweep(const std::function<void(std::int64_t n)>& prepare, const std::function<void()>& op,
                       const std::function<void(const outcome_t&)>& check)
    {
        std::int64_t failed = 0;
        alloc_test::for_each_round([&](std::int64_t n) {
            prepare(n);
            const alloc_test::failing_run_t run = alloc_test::run_failing(n, op);
            outcome_t outcome;
            outcome.n = n;
            if (run.raised())
                outcome.raised = run.out_of_memory ? "bad_alloc" : run.text;
            outcome.failed = run.reached(n);
            failed += outcome.failed ? 1 : 0;
            check(outcome);
            return !::testing::Test::HasFatalFailure() && outcome.failed;
        });
        return failed;
    }

    std::unique_ptr<kvd::Schema> schema_;
    kvd::Connection* connection_ = nullptr;
    kvd::arena_t arena_;
};

// The out-of-memory texts a failed allocation may surface as; anything else (a user-facing
// message) hides it.
inline bool out_of_memory_text(const std::string& raised)
{
    return raised == "bad_alloc" || raised.find("memory") != std::string::npos;
}

}  // namespace disp_alloc
