// The request dispatcher under generated request sequences (fixed seeds): every code from -2 to
// 31, item lists of random length and kind, handles drawn from a pool of live, closed, ended,
// foreign and made-up ones, in random order; and the same on several threads at once over one
// schema, sessions ending what other sessions name.
//
// After every request: an error is an engine error with a text, and the schema lock is free.
// After every sequence, once everything is closed through requests: the schema holds no cursor,
// transaction or session; the rows are the fixture's, the spatial index holds every row or
// none, and the catalogue changes that succeeded (new tables, table and column texts) are what
// the catalogue holds.
//
// By hand: ORTELLE_DISPATCHER_FUZZ_SEQUENCES, ORTELLE_DISPATCHER_FUZZ_SEED (the first seed) and
// ORTELLE_DISPATCHER_FUZZ_LENGTH (requests per sequence) run other sequences, ORTELLE_DISPATCHER_FUZZ_THREAD_STEPS longer threads, and
// ORTELLE_DISPATCHER_FUZZ_VERBOSE=1 prints the answers and errors by code.
#include "query_test_support.h"

#include "db/catalog/dispatcher.h"
#include "db/catalog/server_cursor.h"
#include "db/catalog/value_conversion.h"
#include "db/engine/blob_stream.h"
#include "db/engine/connection.h"
#include "db/engine/request.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kvd;
using catalog_test::column;
using query_test::reply_t;

namespace {

std::string narrow(const std::u16string& text)
{
    return std::string(text.begin(), text.end());
}

std::uint64_t env_number(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Answers from another thread whether a lock is free: the schema lock is recursive, so a try on
// the thread that ran the request would succeed even while that thread still held it.
class lock_probe_t {
public:
    lock_probe_t()
        : thread_([this] {
              std::unique_lock<std::mutex> hold(mutex_);
              for (;;) {
                  wake_.wait(hold, [this] { return asked_ != nullptr || stop_; });
                  if (stop_)
                      return;
                  answer_ = asked_->try_lock();
                  if (answer_)
                      asked_->unlock();
                  asked_ = nullptr;
                  done_.notify_all();
              }
          })
    {
    }
    lock_probe_t(const lock_probe_t&) = delete;
    lock_probe_t& operator=(const lock_probe_t&) = delete;
    ~lock_probe_t()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool is_free(ravel::lock_t& lock)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        asked_ = &lock;
        wake_.notify_all();
        done_.wait(hold, [this] { return asked_ == nullptr; });
        return answer_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    ravel::lock_t* asked_ = nullptr;
    bool answer_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// Handles seen on the channel, shared by the threads of one run.
class handle_pool_t {
public:
    void add(std::uint32_t handle)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (seen_.insert(handle).second)
            handles_.push_back(handle);
    }
    // Mostly one of the latest handles, sometimes any of them.
    std::uint32_t draw(std::mt19937& random)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (handles_.empty())
            return 0;
        const std::size_t n = handles_.size();
        if (random() % 4 != 0)
            return handles_[n - 1 - std::min<std::size_t>(n - 1, random() % 6)];
        return handles_[random() % n];
    }
    std::vector<std::uint32_t> all()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return handles_;
    }

private:
    std::mutex mutex_;
    std::vector<std::uint32_t> handles_;
    std::set<std::uint32_t> seen_;
};

// What a select cursor opened from a list the generator did not spoil answers per row.
struct select_shape_t {
    const cursor_t* cursor = nullptr;
    std::vector<std::int32_t> types;
    std::vector<std::u16string> names;
};

// The catalogue changes that succeeded: tables made, and the last table and column texts set.
struct catalogue_model_t {
    std::set<std::u16string> tables;
    std::map<std::u16string, std::u16string> table_texts;
    std::map<std::pair<std::u16string, std::int32_t>, std::u16string> column_texts;
};

const char16_t* const table_names[] = {u"roads", u"empty", u"made", u"nothing", u"", u"$SYS_VIEWS$"};
const char16_t* const column_names[] = {u"n", u"name", u"photo", u"geom", u"$OBJECTID$", u"x", u""};
const char16_t* const roads_columns[] = {u"n", u"name", u"photo", u"geom", u"$OBJECTID$"};
const std::int32_t column_types_of_roads[] = {column_int, column_string, column_blob, column_shape};

// One thread's generator and checker of requests over a schema.
class fuzzer_t {
public:
    // The lock is probed after each request when a probe is given (not while other threads may
    // hold it).
    fuzzer_t(Schema& schema, handle_pool_t& pool, lock_probe_t* probe, std::uint32_t seed)
        : schema_(schema), pool_(pool), probe_(probe), random_(seed)
    {
    }

    // Sends one generated request and checks what every request must keep.
    void step()
    {
        spoiled_ = false;
        std::vector<item_t> items = template_of(pick_code());
        if (chance(8))
            spoil(items);
        // The code the list carries now (a spoiled one may be another or none: -1000).
        const std::int32_t code = !items.empty() && is_integer(items[0]) ? item_int(items, 0) : -1000;
        const item_t* list = arena_list(arena_, items.data(), items.size());
        inproc_request_t request(list, nullptr, nullptr, nullptr);
        if (code == request_first_rows && chance(2))
            write_params(request);
        std::string raised;
        bool handled = false;
        try {
            handled = dispatch_request(schema_, request);
        } catch (const char* text) {
            raised = text != nullptr ? text : "";
            EXPECT_FALSE(raised.empty()) << "code " << code << ": an error without a text";
            if (raised.empty())
                raised = "(empty)";
        } catch (...) {
            ADD_FAILURE() << "code " << code << ": an error that is not an engine error";
            raised = "(foreign)";
        }
        if (probe_ != nullptr) {
            EXPECT_TRUE(probe_->is_free(schema_.lock())) << "code " << code << " left the schema lock held";
        }
        ++requests;
        if (raised.empty()) {
            take_reply(code, items, request, handled);
            ++answered[code];
        } else {
            ++errors;
            ++raised_texts[std::to_string(code) + ": " + raised];
        }
        if (arena_.total() > 4000000)
            arena_.free_all();
    }

    // Closes, through requests, every session, cursor and transaction the pool names (the
    // sessions first: their transactions end with them).
    void close_everything()
    {
        for (const std::uint32_t h : pool_.all())
            send({arena_.box_int(request_disconnect), boxed(h), 0});
        for (const std::uint32_t h : pool_.all())
            send({arena_.box_int(request_close_cursor), 0, 0, boxed(h)});
        for (const std::uint32_t h : pool_.all())
            send({arena_.box_int(request_rollback), 0, 0, boxed(h)});
    }

    // Every row of the table through a select outside any transaction.
    // With `within`, only the rows whose shapes meet the box {xmin, ymin, xmax, ymax} (request
    // 13), which raises as the request does.
    std::vector<std::vector<kvd_variant_t>> select_all(const char16_t* table, const std::vector<const char16_t*>& names,
                                                       const std::vector<std::int32_t>& types,
                                                       const std::vector<double>& within = {})
    {
        std::vector<item_t> name_items;
        for (const char16_t* name : names)
            name_items.push_back(wide(name));
        std::vector<item_t> box;
        for (const double v : within)
            box.push_back(real(v));
        inproc_request_t open(arena_list(arena_, {within.empty() ? request_select : request_select_extent, 0, 0,
                                                  wide(table), static_cast<item_t>(names.size()), sub(name_items), 0,
                                                  sub(box), 0, 0}),
                              nullptr, nullptr, nullptr);
        dispatch_request(schema_, open);
        std::uint32_t cursor = 0;
        EXPECT_TRUE(open.read_word(cursor));
        std::vector<std::vector<kvd_variant_t>> rows;
        for (bool first = true; rows.size() < 100; first = false) {
            inproc_request_t next(arena_list(arena_, {first ? request_first_rows : request_next_rows, 0, 0, boxed(cursor), 0, 0}),
                                  nullptr, nullptr, nullptr);
            dispatch_request(schema_, next);
            std::int32_t more = 0;
            EXPECT_TRUE(next.read_int(more));
            if (more != 1)
                break;
            std::vector<kvd_variant_t> values(types.size());
            for (std::size_t i = 0; i < types.size(); ++i)
                read_row_value(next, types[i], values[i]);
            rows.push_back(values);
        }
        send({arena_.box_int(request_close_cursor), 0, 0, boxed(cursor)});
        return rows;
    }

    const catalogue_model_t& catalogue() const { return model_; }

    std::size_t requests = 0;
    std::size_t errors = 0;
    std::map<std::int32_t, std::size_t> answered;
    std::map<std::string, std::size_t> raised_texts;
    std::size_t rows_checked = 0;

private:
    bool chance(std::uint32_t one_in) { return random_() % one_in == 0; }
    template <class T, std::size_t N> T pick(const T (&from)[N]) { return from[random_() % N]; }

    item_t boxed(std::uint32_t handle) { return arena_.box_int(static_cast<std::int32_t>(handle)); }
    item_t wide(const char16_t* text) { return reinterpret_cast<item_t>(arena_.dup_wide_string(text)); }
    item_t real(double v) { return reinterpret_cast<item_t>(arena_.box_int64(std::bit_cast<std::int64_t>(v))); }
    item_t sub(const std::vector<item_t>& items)
    {
        return reinterpret_cast<item_t>(arena_list(arena_, items.data(), items.size()));
    }
    // A handle: mostly one of the kind the item names that this thread was given lately, else
    // from the pool, sometimes 0 or made up.
    enum kind_t { session_kind, trx_kind, cursor_kind };
    item_t handle(kind_t kind)
    {
        const std::vector<std::uint32_t>& recent = recent_[kind];
        switch (random_() % 10) {
        case 0: return 0;
        case 1: return boxed(static_cast<std::uint32_t>(random_()));
        case 2:
        case 3: return boxed(pool_.draw(random_));
        default:
            if (recent.empty())
                return boxed(pool_.draw(random_));
            return boxed(recent[recent.size() - 1 - std::min<std::size_t>(recent.size() - 1, random_() % 4)]);
        }
    }
    void note_handle(kind_t kind, std::uint32_t h)
    {
        pool_.add(h);
        recent_[kind].push_back(h);
    }

    void send(std::initializer_list<item_t> items)
    {
        inproc_request_t request(arena_list(arena_, items), nullptr, nullptr, nullptr);
        try {
            dispatch_request(schema_, request);
        } catch (const char*) {
        }
    }

    std::int32_t pick_code()
    {
        // Row and handle requests most often; every code of -2 to 31 now and then.
        static const std::int32_t common[] = {
            request_connect,      request_connect,    request_disconnect, request_begin_trx,   request_begin_trx,
            request_commit,       request_rollback,   request_insert,     request_update,      request_delete,
            request_select,       request_select,     request_select,     request_select_extent, request_select_ids,
            request_first_rows,   request_first_rows, request_first_rows, request_next_rows,   request_next_rows,
            request_next_rows,    request_next_rows,  request_close_cursor, request_close_cursor, request_read_blob,
            request_read_blob,    request_read_blob,  request_table_by_name, request_create_index, request_set_table_text,
            request_alter_column_meta,
        };
        if (chance(6))
            return static_cast<std::int32_t>(random_() % 34) - 2;
        return pick(common);
    }

    // A column selection of the roads, or of any names.
    std::vector<const char16_t*> select_names()
    {
        std::vector<const char16_t*> names;
        const std::size_t n = chance(10) ? 0 : 1 + random_() % 4;
        for (std::size_t i = 0; i < n; ++i)
            names.push_back(chance(10) ? pick(column_names) : pick(roads_columns));
        return names;
    }
    item_t name_list(const std::vector<const char16_t*>& names)
    {
        std::vector<item_t> items;
        for (const char16_t* name : names)
            items.push_back(wide(name));
        return sub(items);
    }
    const char16_t* table_name() { return chance(6) ? pick(table_names) : u"roads"; }

    // The list of a request as a client would send it (handles from the pool).
    std::vector<item_t> template_of(std::int32_t code)
    {
        std::vector<item_t> items{arena_.box_int(code), handle(session_kind), handle(trx_kind)};
        const auto add = [&items](std::initializer_list<item_t> more) { items.insert(items.end(), more); };
        switch (code) {
        case request_connect: items[1] = 0; items[2] = 0; break;
        case request_begin_trx: items[2] = 0; break;
        case request_commit:
        case request_rollback:
            if (chance(2))
                add({handle(trx_kind)});
            break;
        case request_enum_tables:
        case request_enum_locators: add({wide(u"")}); break;
        case request_table_by_name:
        case request_locator_by_name:
        case request_view_by_name: add({wide(table_name())}); break;
        case request_create_table: {
            std::vector<item_t> cells;
            const std::size_t n = random_() % 3;
            for (std::size_t i = 0; i < n; ++i)
                cells.push_back(sub({wide(pick(column_names)), static_cast<item_t>(static_cast<std::int32_t>(random_() % 17) - 2),
                                     wide(chance(2) ? u"" : u"xmin=0;xmax=10;ymin=0;ymax=10;")}));
            const std::u16string text = u"kind=k" + std::u16string(1, static_cast<char16_t>(u'0' + random_() % 10)) + u";";
            add({wide(chance(2) ? u"made" : table_name()), wide(text.c_str()), static_cast<item_t>(n), sub(cells)});
            break;
        }
        case request_insert:
        case request_update:
        case request_delete: add({wide(table_name())}); break;
        case request_select:
        case request_select_extent:
        case request_select_ids: {
            last_names_ = select_names();
            add({wide(table_name()), static_cast<item_t>(last_names_.size()), name_list(last_names_), 0});
            if (code == request_select_extent) {
                const double x = static_cast<double>(random_() % 60) - 5;
                add({sub({real(x), real(x), real(x + static_cast<double>(random_() % 40)), real(x + 30)})});
            } else if (code == request_select_ids) {
                std::vector<item_t> ids;
                const std::size_t n = random_() % 5;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::int64_t id = static_cast<std::int64_t>(random_() % 8);
                    ids.push_back(chance(2) ? reinterpret_cast<item_t>(arena_.box_pair(static_cast<std::uint32_t>(id), 0))
                                            : reinterpret_cast<item_t>(arena_.box_int64(id)));
                }
                add({0, static_cast<item_t>(n), sub(ids)});
            } else {
                add({0, 0});
            }
            break;
        }
        case request_first_rows: add({handle(cursor_kind), static_cast<item_t>(random_() % 6), 0}); break;
        case request_next_rows:
        case request_close_cursor: add({handle(cursor_kind)}); break;
        case request_read_blob:
            add({handle(cursor_kind), static_cast<item_t>(random_() % 3000), static_cast<item_t>(random_() % 2)});
            break;
        case request_create_index: {
            static const char16_t* const parameters[] = {u"", u"xmin=0;ymin=0;xmax=100;ymax=100;ncells=64;",
                                                         u"xmin=5;", u"ncells=1;", u"type=freetext;"};
            const std::vector<const char16_t*> names = select_names();
            add({wide(table_name()), static_cast<item_t>(names.size()), name_list(names), wide(pick(parameters))});
            break;
        }
        case request_alter_column_meta: {
            const std::u16string text = u"c" + std::u16string(1, static_cast<char16_t>(u'a' + random_() % 26));
            add({wide(table_name()), wide(u"n"), static_cast<item_t>(static_cast<std::int32_t>(random_() % 6) - 1),
                 wide(text.c_str())});
            break;
        }
        case request_set_table_text: {
            const std::u16string text = u"kind=t" + std::u16string(1, static_cast<char16_t>(u'a' + random_() % 26)) + u";";
            add({wide(table_name()), wide(text.c_str())});
            break;
        }
        case request_prepare: add({wide(u"select * from roads"), static_cast<item_t>(random_() % 2)}); break;
        case request_create_view: add({wide(u"v"), wide(u"select 1"), wide(u"")}); break;
        default:
            for (std::size_t n = random_() % 4; n > 0; --n)
                items.push_back(random_item(1));
            break;
        }
        return items;
    }

    // An item of any kind: immediate and boxed integers, 64-bit cells, reals, texts, lists,
    // pairs, list cells, nulls and handles.
    item_t random_item(int depth)
    {
        switch (random_() % 11) {
        case 0: return 0;
        case 1: return static_cast<item_t>(static_cast<std::int32_t>(random_() % 20) - 5);
        case 2: return arena_.box_int(static_cast<std::int32_t>(random_()));
        case 3: return reinterpret_cast<item_t>(arena_.box_int64(static_cast<std::int64_t>(random_()) << 20));
        case 4: return real(static_cast<double>(random_() % 1000) / 7);
        case 5: return wide(pick(column_names));
        case 6: return wide(pick(table_names));
        case 7: {
            std::vector<item_t> items;
            for (std::size_t n = depth > 0 ? random_() % 4 : 0; n > 0; --n)
                items.push_back(random_item(depth - 1));
            return sub(items);
        }
        case 8: return reinterpret_cast<item_t>(arena_.box_pair(static_cast<std::uint32_t>(random_()), random_() % 2));
        case 9: return reinterpret_cast<item_t>(arena_.cons(static_cast<item_t>(random_() % 9), nullptr));
        default: return boxed(pool_.draw(random_));
        }
    }

    // Replaces, cuts or lengthens the list; now and then the code too, or the whole list.
    void spoil(std::vector<item_t>& items)
    {
        spoiled_ = true;
        switch (random_() % 12) {
        case 0: items[0] = random_item(1); break;
        case 1:
            items.resize(random_() % 5);
            for (item_t& item : items)
                item = random_item(2);
            break;
        case 2:
        case 3:
        case 4: items.resize(1 + random_() % items.size()); break;
        case 5:
        case 6: items.push_back(random_item(2)); break;
        default: items[1 + random_() % (items.size() - 1)] = random_item(2); break;
        }
    }

    // Values a write cursor reads from the request: of its columns' types, or of others.
    void write_params(inproc_request_t& request)
    {
        for (std::size_t n = random_() % 5; n > 0; --n) {
            switch (random_() % 6) {
            case 0: request.write_int(static_cast<std::int32_t>(random_())); break;
            case 1: request.write_int64(static_cast<std::int64_t>(random_() % 9)); break;
            case 2: request.write_double(static_cast<double>(random_() % 100) / 3); break;
            case 3: request.write_string(u"text"); break;
            case 4: request.write_null(); break;
            default: write_param_value(request, column_string, kvd_variant_t(ravel::str_t(u"s"))); break;
            }
        }
    }

    // Takes the handles of a reply, checks the rows of known selects, and follows the
    // catalogue changes that succeeded.
    void take_reply(std::int32_t code, const std::vector<item_t>& items, inproc_request_t& request, bool handled)
    {
        switch (code) {
        case request_connect:
        case request_begin_trx:
        case request_insert:
        case request_update:
        case request_delete:
        case request_select:
        case request_select_extent:
        case request_select_ids: {
            std::uint32_t h = 0;
            EXPECT_TRUE(request.read_word(h)) << "code " << code << " answered no handle";
            EXPECT_NE(h, 0u) << "code " << code;
            note_handle(code == request_connect ? session_kind : code == request_begin_trx ? trx_kind : cursor_kind, h);
            if (code >= request_select && code <= request_select_ids) {
                if (!spoiled_)
                    note_select(h);
                else
                    selects_.erase(h);
            }
            break;
        }
        case request_first_rows:
        case request_next_rows:
            if (!spoiled_)
                check_row(items, request);
            break;
        case request_create_table:
            model_.tables.insert(item_text(items, 3));
            note_table_text(item_text(items, 3), item_text(items, 4));
            break;
        case request_set_table_text:
            if (handled)
                note_table_text(item_text(items, 3), item_text(items, 4));
            break;
        case request_alter_column_meta:
            if (handled)
                model_.column_texts[{item_text(items, 3), item_int(items, 5)}] = item_text(items, 6);
            break;
        default: break;
        }
    }

    // A table text the generator wrote ("kind=..;") reads back as it is; others are not followed.
    void note_table_text(const std::u16string& table, const std::u16string& text)
    {
        if (text.rfind(u"kind=", 0) == 0)
            model_.table_texts[table] = text;
        else
            model_.table_texts.erase(table);
    }
    // Items of a request that succeeded, as the dispatcher read them (a null text is empty).
    static std::u16string item_text(const std::vector<item_t>& items, std::size_t i)
    {
        if (i >= items.size() || items[i] == 0)
            return u"";
        return reinterpret_cast<const char16_t*>(items[i]);
    }
    static bool is_integer(item_t item)
    {
        return (item >= immediate_int_min && item <= immediate_int_max) ||
               tagged_tag(reinterpret_cast<const void*>(item)) == tag_int;
    }
    static std::int32_t item_int(const std::vector<item_t>& items, std::size_t i)
    {
        const item_t item = items.at(i);
        if (item >= immediate_int_min && item <= immediate_int_max)
            return static_cast<std::int32_t>(item);
        return *reinterpret_cast<const std::int32_t*>(item);
    }

    void note_select(std::uint32_t h)
    {
        select_shape_t shape;
        shape.cursor = schema_.cursor_of(h);
        bool known = true;
        for (const char16_t* name : last_names_) {
            const std::u16string n(name);
            if (n == u"$OBJECTID$") {
                shape.types.push_back(column_int64_alt);
            } else {
                bool found = false;
                for (std::size_t c = 0; c < 4; ++c) {
                    if (n == (c == 0 ? u"n" : c == 1 ? u"name" : c == 2 ? u"photo" : u"geom")) {
                        shape.types.push_back(column_types_of_roads[c]);
                        found = true;
                    }
                }
                known = known && found;
            }
            shape.names.push_back(n);
        }
        if (known)
            selects_[h] = shape;
        else
            selects_.erase(h);
    }

    // A row of a select on the roads: its values are the fixture's for its id.
    void check_row(const std::vector<item_t>& items, inproc_request_t& request)
    {
        const std::uint32_t h = static_cast<std::uint32_t>(unbox_int(items[3]));
        const auto found = selects_.find(h);
        if (found == selects_.end() || schema_.cursor_of(h) != found->second.cursor)
            return;
        const select_shape_t& shape = found->second;
        std::int32_t more = -1;
        ASSERT_TRUE(request.read_int(more));
        if (more != 1) {
            EXPECT_EQ(more, 0);
            return;
        }
        std::vector<kvd_variant_t> values(shape.types.size());
        for (std::size_t i = 0; i < shape.types.size(); ++i)
            read_row_value(request, shape.types[i], values[i]);
        std::optional<std::int64_t> id;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i].type() == kvd_blob_stream)
                note_handle(cursor_kind, values[i].Get<blob_io_t>().stream_handle());
            if (shape.names[i] == u"$OBJECTID$")
                id = values[i].Get<std::int64_t>();
        }
        if (!id)
            return;
        EXPECT_GE(*id, 1);
        EXPECT_LE(*id, 5);
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (shape.names[i] == u"n") {
                EXPECT_EQ(values[i].Get<std::int32_t>(), *id * 100);
            } else if (shape.names[i] == u"name") {
                EXPECT_TRUE(values[i] == kvd_variant_t(ravel::str_t(
                                             (u"road " + std::u16string(1, static_cast<char16_t>(u'0' + *id))).c_str())));
            }
        }
        ++rows_checked;
    }

    Schema& schema_;
    handle_pool_t& pool_;
    lock_probe_t* probe_;
    std::mt19937 random_;
    arena_t arena_;
    bool spoiled_ = false;
    std::vector<const char16_t*> last_names_;
    std::map<std::uint32_t, select_shape_t> selects_;
    std::vector<std::uint32_t> recent_[3];
    catalogue_model_t model_;
};

class DispatcherFuzz : public query_test::QueryTest {
protected:
    void SetUp() override
    {
        QueryTest::SetUp();
        kvd::engine_start_clients();
        ASSERT_NO_FATAL_FAILURE(build());
        // Another open database with a session, a transaction and a cursor of its own.
        other_file_ = path("other.kvd");
        auto p = params(other_file_, 2);
        other_ = std::make_unique<Schema>(p);
        foreign_ = query_test::open_foreign_handles(*other_);
    }
    void TearDown() override
    {
        other_.reset();
        schema_.reset();
        QueryTest::TearDown();
    }

    // The roads and an empty table of the same columns (query_test::write_roads).
    void build()
    {
        schema_ = open();
        query_test::write_roads(*schema_);
        reopen(schema_);
    }

    // Fills a pool with made-up handles and those of the other database.
    void seed_pool(handle_pool_t& pool)
    {
        for (const std::uint32_t h : {0u, 1u, 0x7fff0001u, 0xffffffffu, 9999u, 10000u})
            pool.add(h);
        for (const std::uint32_t h : foreign_)
            pool.add(h);
    }

    // Closes everything the sequence left open and checks that nothing leaks, that the rows
    // are the fixture's and that the catalogue holds the changes that succeeded.
    void check_after(fuzzer_t& fuzzer, const catalogue_model_t& model, std::uint32_t seed)
    {
        SCOPED_TRACE(seed);
        fuzzer.close_everything();
        EXPECT_EQ(schema_->cursor_count(), 0u);
        EXPECT_EQ(schema_->trx_count(), 0u);
        EXPECT_EQ(schema_->session_count(), 0u);
        EXPECT_EQ(other_->cursor_count(), 1u);
        EXPECT_EQ(other_->trx_count(), 1u);
        EXPECT_EQ(other_->session_count(), 1u);
        const auto rows = fuzzer.select_all(u"roads", {u"$OBJECTID$", u"n", u"name"},
                                            {column_int64_alt, column_int, column_string});
        ASSERT_EQ(rows.size(), 5u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto id = static_cast<std::int64_t>(i + 1);
            EXPECT_EQ(rows[i][0].Get<std::int64_t>(), id);
            EXPECT_EQ(rows[i][1].Get<std::int32_t>(), id * 100);
        }
        // The spatial index a select by extent uses holds every row or, made in a transaction
        // that was rolled back or by a fill that failed, none: never some of them.
        std::vector<std::int64_t> ids;
        const std::string raised = catalog_test::raised_text([&] {
            for (const auto& row : fuzzer.select_all(u"roads", {u"$OBJECTID$"}, {column_int64_alt}, {-1000, -1000, 1000, 1000}))
                ids.push_back(row[0].Get<std::int64_t>());
        });
        ++index_outcomes[raised != "(nothing raised)" ? 0 : ids.empty() ? 1 : 2];
        if (raised != "select by extent needs a spatial index") {
            EXPECT_EQ(raised, "(nothing raised)");
            if (!ids.empty()) {
                EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
            }
        }
        EXPECT_EQ(schema_->cursor_count(), 0u);
        for (const std::u16string& name : model.tables)
            EXPECT_NE(schema_->find_table(name.c_str()), nullptr);
        for (const auto& [name, text] : model.table_texts) {
            if (TableDef* table = schema_->find_table(name.c_str())) {
                EXPECT_TRUE(table->param_text() == text)
                    << std::string(name.begin(), name.end()) << ": " << narrow(table->param_text()) << " for " << narrow(text);
            }
        }
        for (const auto& [key, text] : model.column_texts) {
            if (TableDef* table = schema_->find_table(key.first.c_str())) {
                EXPECT_TRUE(table->column(key.second).text == text);
            }
        }
    }

    std::unique_ptr<Schema> schema_;
    std::u16string other_file_;
    std::unique_ptr<Schema> other_;
    std::vector<std::uint32_t> foreign_;
    // Sequences that ended without a spatial index, with an empty one and with a full one.
    std::size_t index_outcomes[3] = {0, 0, 0};
};

TEST_F(DispatcherFuzz, RandomRequestSequencesKeepTheSchemaWhole)
{
    const std::uint64_t sequences = env_number("ORTELLE_DISPATCHER_FUZZ_SEQUENCES", 250);
    const std::uint64_t first_seed = env_number("ORTELLE_DISPATCHER_FUZZ_SEED", 1);
    const std::uint64_t length = env_number("ORTELLE_DISPATCHER_FUZZ_LENGTH", 60);
    lock_probe_t probe;
    std::size_t requests = 0, errors = 0, rows = 0;
    std::map<std::int32_t, std::size_t> answered;
    std::map<std::string, std::size_t> raised_texts;
    for (std::uint64_t s = 0; s < sequences && !HasFailure(); ++s) {
        const auto seed = static_cast<std::uint32_t>(first_seed + s);
        // A fresh database now and then, so request 19's indexes do not pile up.
        if (s % 20 == 19) {
            schema_.reset();
            std::filesystem::remove(std::filesystem::path(std::string(file_.begin(), file_.end())));
            ASSERT_NO_FATAL_FAILURE(build());
        }
        handle_pool_t pool;
        seed_pool(pool);
        fuzzer_t fuzzer(*schema_, pool, &probe, seed);
        for (std::uint64_t i = 0; i < length; ++i) {
            SCOPED_TRACE(seed);
            fuzzer.step();
        }
        check_after(fuzzer, fuzzer.catalogue(), seed);
        for (const auto& [code, n] : fuzzer.answered)
            answered[code] += n;
        for (const auto& [text, n] : fuzzer.raised_texts)
            raised_texts[text] += n;
        requests += fuzzer.requests;
        errors += fuzzer.errors;
        rows += fuzzer.rows_checked;
    }
    std::printf("%zu requests, %zu raised, %zu rows checked; spatial index none/empty/full %zu/%zu/%zu\n", requests,
                errors, rows, index_outcomes[0], index_outcomes[1], index_outcomes[2]);
    if (env_number("ORTELLE_DISPATCHER_FUZZ_VERBOSE", 0) != 0) {
        for (const auto& [code, n] : answered)
            std::printf("  code %d answered %zu\n", code, n);
        for (const auto& [text, n] : raised_texts)
            std::printf("  %zu x %s\n", n, text.c_str());
    }
}

// A client connection's transactions and selects, its handles put in the pool for the
// generators to end; whatever they end first, each request answers or raises a text. The number
// of selects that read all five rows.
std::size_t run_client(Connection& connection, handle_pool_t& pool, std::uint32_t seed, std::size_t rounds)
{
    std::mt19937 random(seed);
    arena_t arena;
    std::size_t whole = 0;
    const auto guarded = [](const auto& action) {
        try {
            action();
        } catch (const char* text) {
            EXPECT_TRUE(text != nullptr && *text != '\0');
        }
    };
    pool.add(connection.session_handle());
    for (std::size_t i = 0; i < rounds; ++i) {
        Trx* trx = nullptr;
        if (random() % 2 == 0) {
            guarded([&] { trx = connection.begin_transaction(); });
            if (trx != nullptr)
                pool.add(trx->handle());
        }
        const item_t session = arena.box_int(static_cast<std::int32_t>(connection.session_handle()));
        const item_t current = arena.box_int(static_cast<std::int32_t>(connection.current_trx()));
        const item_t names = reinterpret_cast<item_t>(arena_list(arena, {reinterpret_cast<item_t>(arena.dup_wide_string(u"n"))}));
        guarded([&] {
            std::uint32_t cursor = 0;
            const bool opened = [&] {
                const reply_t open(connection, connection.send_request(arena_list(
                    arena, {request_select, session, current, reinterpret_cast<item_t>(arena.dup_wide_string(u"roads")),
                            1, names, 0, 0, 0, 0})));
                return open.get() != nullptr && open->read_word(cursor);
            }();
            if (!opened)
                return;
            pool.add(cursor);
            std::size_t rows = 0;
            for (bool first = true; rows < 10; first = false) {
                const reply_t row(connection, connection.send_request(arena_list(
                    arena, {first ? request_first_rows : request_next_rows, session, current,
                            arena.box_int(static_cast<std::int32_t>(cursor)), 0, 0})));
                std::int32_t more = 0;
                if (row.get() == nullptr || !row->read_int(more) || more != 1)
                    break;
                ++rows;
            }
            whole += rows == 5 ? 1 : 0;
            const reply_t close(connection, connection.send_request(arena_list(
                arena, {request_close_cursor, session, current, arena.box_int(static_cast<std::int32_t>(cursor))})));
        });
        if (trx != nullptr) {
            guarded([&] {
                if (random() % 2 == 0)
                    connection.commit(trx);
                else
                    connection.rollback(trx);
            });
            trx->Release();
            connection.set_current_trx(0);
        }
        if (arena.total() > 1000000)
            arena.free_all();
    }
    return whole;
}

// Threads send generated sequences at once: three over this database, one over the other, all
// drawing handles from one pool, so sessions end cursors and transactions others opened and use
// handles of the other database; a client connection runs its own selects beside them. Once they are done and everything is closed, neither database
// holds a cursor, transaction or session, the schema lock is free and the rows are the fixture's.
TEST_F(DispatcherFuzz, ThreadsSendingAtOnceLeaveNothingBehind)
{
    const std::uint64_t steps = env_number("ORTELLE_DISPATCHER_FUZZ_THREAD_STEPS", 700);
    for (std::uint32_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        handle_pool_t pool;
        seed_pool(pool);
        std::vector<std::unique_ptr<fuzzer_t>> fuzzers;
        for (std::uint32_t t = 0; t < 4; ++t)
            fuzzers.push_back(std::make_unique<fuzzer_t>(t < 3 ? *schema_ : *other_, pool, nullptr, 1000 * round + t + 7));
        auto* connection = new Connection();
        connection->open(ravel::str_t(file_.c_str()));
        std::size_t whole = 0;
        std::vector<std::thread> threads;
        threads.emplace_back([&] { whole = run_client(*connection, pool, round + 99, steps / 10); });
        for (auto& fuzzer : fuzzers) {
            threads.emplace_back([&fuzzer, steps] {
                for (std::uint64_t i = 0; i < steps; ++i)
                    fuzzer->step();
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        connection->close();
        connection->Release();
        fuzzers[0]->close_everything();
        fuzzers[3]->close_everything();
        for (Schema* schema : {schema_.get(), other_.get()}) {
            EXPECT_EQ(schema->cursor_count(), 0u);
            EXPECT_EQ(schema->trx_count(), 0u);
            EXPECT_EQ(schema->session_count(), 0u);
        }
        lock_probe_t probe;
        EXPECT_TRUE(probe.is_free(schema_->lock()));
        const auto rows = fuzzers[0]->select_all(u"roads", {u"$OBJECTID$", u"n"}, {column_int64_alt, column_int});
        ASSERT_EQ(rows.size(), 5u);
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i][1].Get<std::int32_t>(), static_cast<std::int32_t>(100 * (i + 1)));
        std::size_t requests = 0, checked = 0;
        for (auto& fuzzer : fuzzers) {
            requests += fuzzer->requests;
            checked += fuzzer->rows_checked;
        }
        std::printf("%zu requests, %zu rows checked, %zu client selects whole\n", requests, checked, whole);
    }
}

// A checkpoint waits while a request holds the schema lock: writing the definitions takes the
// storage's lock and then each table's, opening a table's index the other way round.
TEST_F(DispatcherFuzz, CheckpointWaitsForTheSchemaLock)
{
    std::atomic<bool> done{false};
    std::thread writer;
    {
        const std::lock_guard<ravel::lock_t> request(schema_->lock());
        writer = std::thread([&] {
            schema_->checkpoint();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done);
    }
    writer.join();
    EXPECT_TRUE(done);
}

}  // namespace
