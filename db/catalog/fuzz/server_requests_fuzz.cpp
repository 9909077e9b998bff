// Coverage-guided fuzzing of the request dispatcher: the input is a sequence of up to 24
// requests sent straight to the dispatcher of a small map (the roads: a number, a name, a photo
// kept in pages and a polygon per row, an empty table of the same columns, and the views
// relation with a stored view "v1" that the view requests read), fresh for every input. Each request is either a client's list for its code with the input's choices (names,
// texts, counts, extents, ids, handles, row parameters) or a list of any items the input makes:
// integers immediate and boxed, 64-bit cells, reals, texts with lone surrogates, nested lists,
// pairs, list cells, nulls and handles (ones answered earlier, near them, or made up, and those
// of another open database).
//
// Every request answers or raises the engine error with a text; the schema lock is free after
// the sequence. After the sequence everything the answered handles name is closed through requests:
// then no cursor, transaction or session is left, and the other database is untouched.
#include "fuzz_support.h"

#include "db/catalog/dispatcher.h"
#include "db/catalog/node_builder.h"
#include "db/catalog/server_cursor.h"
#include "db/catalog/value_conversion.h"
#include "db/catalog/tests/query_test_support.h"
#include "db/engine/request.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"

#include <bit>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

using namespace kvd;

namespace {

// The views relation as a map made elsewhere holds it: a name and a statement text per view.
void write_views(Schema& schema)
{
    using catalog_test::column;
    const column_info_t columns[] = {column(u"NAME", column_string), column(u"TEXT", column_string)};
    TableDef* views = schema.create_table(nullptr, u"$SYS_VIEWS$", 2, columns, nullptr);
    for (int i = 0; i < 3; ++i)
        views->next_object_id();
    const std::vector<std::int64_t> ids = {1, 2};
    query_test::write_column(schema, *views, 0, ids, {query_test::text(u"v1"), query_test::text(u"")});
    query_test::write_column(schema, *views, 1, ids, {query_test::text(u"select roads;"), query_test::none()});
}

struct fixture_t {
    std::u16string template_file = fuzz::wide_path("roads_template.kvd");
    std::u16string file = fuzz::wide_path("roads.kvd");
    std::u16string other_file = fuzz::wide_path("other.kvd");
    std::string template_bytes;
    std::unique_ptr<Schema> other;
    std::vector<std::uint32_t> foreign;  // the other database's session, transaction and cursor

    fixture_t()
    {
        fuzz::start_engine();
        {
            database_open_params_t p = fuzz::open_params(template_file);
            Schema schema(p);
            query_test::write_roads(schema);
            write_views(schema);
            schema.checkpoint();
        }
        std::ifstream in(std::string(template_file.begin(), template_file.end()), std::ios::binary);
        template_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        database_open_params_t p = fuzz::open_params(other_file);
        other = std::make_unique<Schema>(p);
        foreign = query_test::open_foreign_handles(*other);
    }

    // A fresh copy of the map, opened. The bytes are written through a stream, which goes on
    // after a signal (libFuzzer's timers) where a file copy would fail.
    std::unique_ptr<Schema> open_copy()
    {
        std::ofstream out(std::string(file.begin(), file.end()), std::ios::binary | std::ios::trunc);
        out.write(template_bytes.data(), static_cast<std::streamsize>(template_bytes.size()));
        out.close();
        if (!out)
            fuzz::finding("the map could not be copied");
        database_open_params_t p = fuzz::open_params(file);
        return std::make_unique<Schema>(p);
    }
};

// Kept to the end of the process, as the other database is.
fixture_t& fixture()
{
    static fixture_t* made = new fixture_t;
    return *made;
}

class sequence_t {
public:
    sequence_t(FuzzedDataProvider& in, Schema& schema, fixture_t& f) : in_(in), schema_(schema)
    {
        for (const std::uint32_t h : f.foreign)
            pool_.push_back(h);
    }

    void step()
    {
        std::vector<item_t> items = in_.ConsumeIntegralInRange<int>(0, 7) < 6 ? client_list() : any_list();
        const std::int32_t code = items.empty() ? -1000 : integer_of(items[0]);
        // A write cursor's parameters: of any types, or mostly those of a row of the roads, an
        // object id, or a row of the views, announced by their count as a client does.
        int row = -1;
        if (code == request_first_rows && in_.ConsumeBool()) {
            row = in_.ConsumeIntegralInRange<int>(0, 3);
            if (row > 0 && items.size() > RSetWrite::param_count_item && in_.ConsumeIntegralInRange<int>(0, 7) != 0)
                items[RSetWrite::param_count_item] = static_cast<item_t>(row == 1 ? 4 : row == 2 ? 1 : 2);
        }
        const item_t* list = arena_list(arena_, items.data(), items.size());
        inproc_request_t request(list, nullptr, nullptr, nullptr);
        if (row == 0)
            write_params(request);
        else if (row > 0)
            write_row(request, row);
        bool raised = false;
        try {
            dispatch_request(schema_, request);
        } catch (const char* text) {
            if (text == nullptr || *text == '\0')
                fuzz::finding("an engine error without a text");
            raised = true;
        }
        if (!raised && (code == request_connect || code == request_begin_trx ||
                        (code >= request_insert && code <= request_select_ids))) {
            std::uint32_t h = 0;
            request.rewind();
            if (!request.read_word(h) || h == 0)
                fuzz::finding("a request that opens an object answered no handle");
            pool_.push_back(h);
            latest_[code == request_connect ? 0 : code == request_begin_trx ? 1 : 2] = h;
        }
        if (arena_.total() > 8000000)
            arena_.free_all();
    }

    // Disconnects, closes and rolls back everything the answered handles name.
    void close_everything()
    {
        arena_.free_all();
        for (const std::uint32_t h : pool_)
            send({request_disconnect, boxed(h), 0});
        for (const std::uint32_t h : pool_)
            send({request_close_cursor, 0, 0, boxed(h)});
        for (const std::uint32_t h : pool_)
            send({request_rollback, 0, 0, boxed(h)});
    }

private:
    item_t boxed(std::uint32_t h) { return arena_.box_int(static_cast<std::int32_t>(h)); }
    item_t wide(const std::u16string& text) { return reinterpret_cast<item_t>(arena_.dup_wide_string(text.c_str())); }
    item_t real(double v) { return reinterpret_cast<item_t>(arena_.box_int64(std::bit_cast<std::int64_t>(v))); }
    item_t sub(const std::vector<item_t>& items)
    {
        return reinterpret_cast<item_t>(arena_list(arena_, items.data(), items.size()));
    }
    static std::int32_t integer_of(item_t item)
    {
        if (item >= immediate_int_min && item <= immediate_int_max)
            return static_cast<std::int32_t>(item);
        if (item != 0 && tagged_tag(reinterpret_cast<const void*>(item)) == tag_int)
            return *reinterpret_cast<const std::int32_t*>(item);
        return -1000;
    }

    void send(std::initializer_list<item_t> items)
    {
        inproc_request_t request(arena_list(arena_, items), nullptr, nullptr, nullptr);
        try {
            dispatch_request(schema_, request);
        } catch (const char*) {
        }
    }

    // A handle: mostly the latest of its kind (0 session, 1 transaction, 2 cursor), else an
    // answered one, one near the latest (blob streams, objects opened inside), 0, or made up.
    item_t handle(int kind)
    {
        switch (in_.ConsumeIntegralInRange<int>(0, 11)) {
        case 8:
        case 9:
        case 10:
        case 11: return latest_[kind] != 0 ? boxed(latest_[kind]) : 0;
        case 0: return 0;
        case 1: return boxed(in_.ConsumeIntegral<std::uint32_t>());
        case 2:
            return boxed((pool_.empty() ? 0 : pool_.back()) + in_.ConsumeIntegralInRange<std::uint32_t>(0, 8));
        default:
            if (pool_.empty())
                return 0;
            return boxed(pool_[pool_.size() - 1 - in_.ConsumeIntegralInRange<std::size_t>(0, pool_.size() - 1)]);
        }
    }

    // Mostly a name of the map, else any text.
    item_t table()
    {
        static const char16_t* const tables[] = {u"roads", u"roads", u"empty", u"$SYS_VIEWS$", u"v1"};
        if (in_.ConsumeIntegralInRange<int>(0, 3) != 0)
            return wide(tables[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(tables) - 1)]);
        return wide(fuzz::text(in_));
    }
    item_t names()
    {
        static const char16_t* const columns[] = {u"n", u"name", u"photo", u"geom", u"$OBJECTID$", u"NAME", u"TEXT"};
        std::vector<item_t> items;
        for (std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, 5); n > 0; --n)
            items.push_back(in_.ConsumeIntegralInRange<int>(0, 3) != 0
                                ? wide(columns[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(columns) - 1)])
                                : wide(fuzz::text(in_)));
        return sub(items);
    }
    // A count that mostly matches its list.
    item_t count_of(item_t list)
    {
        const std::size_t n = list == 0 ? 0 : tagged_list_count(reinterpret_cast<const item_t*>(list));
        return in_.ConsumeIntegralInRange<int>(0, 5) != 0 ? static_cast<item_t>(n) : any_item(0);
    }

    std::vector<item_t> client_list()
    {
        static const std::int32_t codes[] = {
            request_connect,      request_disconnect, request_begin_trx,      request_commit,        request_rollback,
            request_enum_tables,  request_table_by_name, request_create_table, request_insert,       request_update,
            request_delete,       request_select,     request_select_extent, request_select_ids,    request_first_rows,
            request_next_rows,    request_close_cursor, 18,                   request_create_index,  request_alter_column_meta,
            request_set_table_text, request_prepare,  request_enum_locators, request_locator_by_name, 25,
            request_view_by_name, request_create_view, 28,                   request_read_blob,     -1,
            0,                    30,                 31,                     request_first_rows,    request_next_rows,
        };
        const std::int32_t code = codes[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(codes) - 1)];
        std::vector<item_t> items{arena_.box_int(code), handle(0), handle(1)};
        const auto add = [&items](std::initializer_list<item_t> more) { items.insert(items.end(), more); };
        switch (code) {
        case request_connect: items[1] = 0; items[2] = 0; break;
        case request_commit:
        case request_rollback:
        case request_close_cursor:
        case request_next_rows: add({handle(code == request_commit || code == request_rollback ? 1 : 2)}); break;
        case request_enum_tables:
        case request_enum_locators:
        case request_table_by_name:
        case request_locator_by_name:
        case request_view_by_name:
        case request_insert:
        case request_update:
        case request_delete: add({table()}); break;
        case request_create_table: {
            std::vector<item_t> cells;
            for (std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n)
                cells.push_back(sub({wide(fuzz::text(in_)), static_cast<item_t>(in_.ConsumeIntegralInRange<int>(-3, 40)),
                                     wide(fuzz::text(in_))}));
            const item_t list = sub(cells);
            add({wide(fuzz::text(in_)), wide(fuzz::text(in_)), count_of(list), list});
            break;
        }
        case request_select:
        case request_select_extent:
        case request_select_ids: {
            const item_t columns = names();
            add({table(), count_of(columns), columns, code == request_select_extent ? wide(fuzz::text(in_)) : 0});
            if (code == request_select_extent) {
                add({sub({real(fuzz::real(in_)), real(fuzz::real(in_)), real(fuzz::real(in_)), real(fuzz::real(in_))})});
            } else if (code == request_select_ids) {
                std::vector<item_t> ids;
                for (std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, 6); n > 0; --n) {
                    const std::int64_t id = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::int64_t>(-1, 8) : fuzz::int64(in_);
                    ids.push_back(in_.ConsumeBool()
                                      ? reinterpret_cast<item_t>(arena_.box_pair(static_cast<std::uint32_t>(id),
                                                                                 static_cast<std::uint32_t>(id >> 32)))
                                      : reinterpret_cast<item_t>(arena_.box_int64(id)));
                }
                const item_t list = sub(ids);
                add({0, count_of(list), list});
            } else {
                add({0, 0});
            }
            break;
        }
        case request_first_rows:
            add({handle(2), static_cast<item_t>(in_.ConsumeIntegralInRange<int>(0, 6)), 0});
            break;
        case request_read_blob:
            add({handle(2), arena_.box_int(in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::int32_t>(0, 5000)
                                                             : in_.ConsumeIntegral<std::int32_t>()),
                 static_cast<item_t>(in_.ConsumeIntegralInRange<int>(0, 2))});
            break;
        case request_create_index: {
            const item_t columns = names();
            add({table(), count_of(columns), columns, wide(fuzz::text(in_))});
            break;
        }
        case request_alter_column_meta:
            add({table(), wide(fuzz::text(in_)), static_cast<item_t>(in_.ConsumeIntegralInRange<int>(-2, 6)),
                 wide(fuzz::text(in_))});
            break;
        case request_set_table_text: add({table(), wide(fuzz::text(in_))}); break;
        case request_prepare: add({wide(fuzz::text(in_)), static_cast<item_t>(in_.ConsumeIntegralInRange<int>(0, 2))}); break;
        case request_create_view: add({table(), wide(fuzz::text(in_)), wide(fuzz::text(in_))}); break;
        default: break;
        }
        // Now and then one more item, or one fewer.
        switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: items.push_back(any_item(1)); break;
        case 1: if (items.size() > 1) items.pop_back(); break;
        case 2: items[in_.ConsumeIntegralInRange<std::size_t>(1, items.size() - 1)] = any_item(1); break;
        default: break;
        }
        return items;
    }

    std::vector<item_t> any_list()
    {
        std::vector<item_t> items;
        if (in_.ConsumeBool())
            items.push_back(static_cast<item_t>(in_.ConsumeIntegralInRange<int>(-2, 31)));
        for (std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, 10); n > 0; --n)
            items.push_back(any_item(2));
        return items;
    }

    item_t any_item(int depth)
    {
        switch (in_.ConsumeIntegralInRange<int>(0, 10)) {
        case 0: return 0;
        case 1: return static_cast<item_t>(in_.ConsumeIntegralInRange<std::int32_t>(immediate_int_min, immediate_int_max));
        case 2: return arena_.box_int(in_.ConsumeIntegral<std::int32_t>());
        case 3: return reinterpret_cast<item_t>(arena_.box_int64(fuzz::int64(in_)));
        case 4: return real(fuzz::real(in_));
        case 5: return wide(fuzz::text(in_));
        case 6: {
            std::vector<item_t> items;
            for (std::size_t n = depth > 0 ? in_.ConsumeIntegralInRange<std::size_t>(0, 5) : 0; n > 0; --n)
                items.push_back(any_item(depth - 1));
            return sub(items);
        }
        case 7: return reinterpret_cast<item_t>(arena_.box_pair(in_.ConsumeIntegral<std::uint32_t>(), in_.ConsumeIntegral<std::uint32_t>()));
        case 8: return reinterpret_cast<item_t>(arena_.cons(depth > 0 ? any_item(depth - 1) : 0, nullptr));
        default: return handle(in_.ConsumeIntegralInRange<int>(0, 2));
        }
    }

    // Parameters a write cursor reads from the request, of any type.
    void write_params(inproc_request_t& request, std::size_t most = 6)
    {
        for (std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, most); n > 0; --n) {
            switch (in_.ConsumeIntegralInRange<int>(0, 7)) {
            case 7: write_blob(request); break;
            case 0: request.write_int(in_.ConsumeIntegral<std::int32_t>()); break;
            case 1: request.write_int64(fuzz::int64(in_)); break;
            case 2: request.write_double(fuzz::real(in_)); break;
            case 3: request.write_string(fuzz::text(in_).c_str()); break;
            case 4: request.write_null(); break;
            case 5: {
                const std::string bytes = in_.ConsumeRandomLengthString(64);
                request.write_raw(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
                break;
            }
            default: write_shape(request); break;
            }
        }
    }

    // Bytes, short or long, as a blob value.
    void write_blob(inproc_request_t& request)
    {
        const std::string bytes = in_.ConsumeRandomLengthString(in_.ConsumeBool() ? 16 : 20000);
        request.write_blob(ravel::blob_t(bytes.data(), bytes.size()));
    }
    // A square anywhere, extreme coordinates included, as a shape value.
    void write_shape(inproc_request_t& request)
    {
        const double x = fuzz::real(in_);
        write_param_value(request, column_shape,
                          kvd_variant_t(kvd::testing::make_test_shape(5, {{{x, x}, {x, x + 1}, {x + 1, x + 1}, {x, x}}})));
    }

    // A row as a client writes it: values of the columns' types, now and then null or of
    // another type.
    void write_row(inproc_request_t& request, int row)
    {
        static const std::int32_t roads[] = {column_int, column_string, column_blob, column_shape};
        static const std::int32_t id[] = {column_int64};
        static const std::int32_t views[] = {column_string, column_string};
        const std::span<const std::int32_t> types = row == 1 ? std::span<const std::int32_t>(roads)
                                                    : row == 2 ? std::span<const std::int32_t>(id)
                                                               : std::span<const std::int32_t>(views);
        for (std::size_t i = 0; i < types.size(); ++i) {
            switch (in_.ConsumeIntegralInRange<int>(0, 15)) {
            case 0: request.write_null(); continue;
            case 1: write_params(request, 1); continue;
            default: break;
            }
            switch (types[i]) {
            case column_int: request.write_int(static_cast<std::int32_t>(fuzz::int64(in_))); break;
            case column_int64:
                request.write_int64(in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::int64_t>(-1, 8) : fuzz::int64(in_));
                break;
            case column_string:
                if (row == 3 && i == 0 && in_.ConsumeBool())
                    request.write_string(in_.ConsumeBool() ? u"v1" : u"v2");
                else
                    request.write_string(fuzz::text(in_).c_str());
                break;
            case column_blob: write_blob(request); break;
            default: write_shape(request); break;
            }
        }
    }

    FuzzedDataProvider& in_;
    Schema& schema_;
    arena_t arena_;
    std::vector<std::uint32_t> pool_;
    std::uint32_t latest_[3] = {0, 0, 0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fixture_t& f = fixture();
    std::unique_ptr<Schema> schema = f.open_copy();
    FuzzedDataProvider in(data, size);
    {
        sequence_t sequence(in, *schema, f);
        for (int n = 0; n < 24 && in.remaining_bytes() > 0; ++n)
            sequence.step();
        // A hold a request kept stays until the sequence ends (the lock is recursive and only
        // ever released by the holds' own guards), so once per sequence finds it.
        if (!fuzz::lock_is_free(schema->lock()))
            fuzz::finding("a request left the schema lock held");
        sequence.close_everything();
    }
    if (schema->cursor_count() != 0 || schema->trx_count() != 0 || schema->session_count() != 0)
        fuzz::finding("a cursor, transaction or session is left after closing everything answered");
    if (f.other->cursor_count() != 1 || f.other->trx_count() != 1 || f.other->session_count() != 1)
        fuzz::finding("the other database was changed");
    schema.reset();
    return 0;
}
