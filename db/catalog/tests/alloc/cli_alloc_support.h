// Shared pieces of the client out-of-memory sweeps: a small map, what its rows and descriptions
// read back as, and the sweep loop that fails each allocation of an operation in turn.
#pragma once

#include "../client_test_support.h"
#include "core/tests/alloc_support/alloc_sweep.h"

#include "db/catalog/client_queries.h"
#include "db/catalog/client_record_sets.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/spatial_key.h"
#include "db/engine/variant.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cli_alloc {

// How one run of an operation ended: nothing raised, or the text it raised (a std::bad_alloc
// reads "out of memory").
struct outcome_t {
    bool raised = false;
    std::string text;
};

inline bool out_of_memory(const outcome_t& outcome)
{
    return outcome.text.find("out of memory") != std::string::npos;
}

// Every byte the stream gives, until it ends or a read fails.
inline std::vector<std::uint8_t> read_stream(kvd::blob_io_t& stream)
{
    std::vector<std::uint8_t> read(static_cast<std::size_t>(stream.size()));
    std::size_t got = 0;
    while (got < read.size()) {
        const std::int64_t n = stream.read(read.data() + got, static_cast<std::uint32_t>(read.size() - got));
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    read.resize(got);
    return read;
}

// For n = 0, 1, ...: `setup()` with allocations working, `operation()` with the n-th of its
// allocations failing, then `check(n, outcome)` with allocations working again; stops when the
// operation made fewer than n allocations, a run that must not raise unless `always_raises`.
// Answers how many runs raised.
template <class Setup, class Operation, class Check>
std::int64_t sweep(Setup setup, Operation operation, Check check, bool always_raises = false)
{
    std::int64_t raised = 0;
    alloc_test::for_each_round([&](std::int64_t n) {
        setup();
        const alloc_test::failing_run_t run = alloc_test::run_failing(n, operation);
        const char* text = run.out_of_memory ? "out of memory" : run.text;
        const outcome_t outcome{run.raised(), text != nullptr ? text : ""};
        raised += outcome.raised ? 1 : 0;
        {
            SCOPED_TRACE("allocation " + std::to_string(n) + (outcome.raised ? ", raised " + outcome.text : ""));
            check(n, outcome);
        }
        if (!run.reached(n)) {
            EXPECT_EQ(outcome.raised, always_raises) << "with every allocation working: " << outcome.text;
            return false;
        }
        return !::testing::Test::HasFatalFailure();
    });
    return raised;
}

// One stored row of "sites".
struct site_t {
    std::int64_t id;
    std::int32_t n;
    std::u16string name;
    std::int32_t x, y;
};

// "sites" (n int, name string, geom shape, photo blob) with a spatial index over geom; the first
// row's photo is kept in pages and read through a stream. "plain" (one int column, no rows).
class SitesMap : public client_test::ClientTest {
protected:
    static constexpr std::size_t photo_size = 5000;

    void build()
    {
        using catalog_test::column;
        sites_ = {{1, -7, u"site A", 100, 100}, {2, 40, u"site B", 200, 250},
                  {4, 1000000, u"site D", 600, 700}, {5, 3, u"site E", 900, 50}};
        const kvd::column_info_t columns[] = {column(u"n", kvd::column_int), column(u"name", kvd::column_string),
                                              column(u"geom", kvd::column_shape, u"xmin=0;ymin=0;xmax=1000;ymax=1000;"),
                                              column(u"photo", kvd::column_blob)};
        kvd::TableDef* t = schema_->create_table(nullptr, u"sites", 4, columns, nullptr);
        kvd::MultiIndexDef* index = schema_->create_index(nullptr, u"sites", 1, columns + 2,
                                                          u"xmin=0;xmax=1000;ymin=0;ymax=1000;ncells=1000;");
        for (std::int64_t i = 0; i <= sites_.back().id; ++i)
            t->next_object_id();
        photo_.resize(photo_size);
        for (std::size_t i = 0; i < photo_.size(); ++i)
            photo_[i] = static_cast<std::uint8_t>(i * 13 + i / 1024);
        using kvd::row_layout_t;
        using kvd::row_t;
        write_column(*t, 0, [&](row_t& row, const row_layout_t& l, const site_t& s) { l.set_int(row, 1, s.n); });
        write_column(*t, 1,
                     [&](row_t& row, const row_layout_t& l, const site_t& s) { l.set_string(row, 1, s.name.c_str()); });
        std::vector<ravel::shp_t> shapes;
        for (const site_t& s : sites_)
            shapes.push_back(kvd::testing::make_test_shape(1, {{{static_cast<double>(s.x), static_cast<double>(s.y)}}}));
        write_column(*t, 2, [&](row_t& row, const row_layout_t& l, const site_t& s) {
            kvd::shape_handle_t slot{};
            slot.assign(shapes[static_cast<std::size_t>(&s - sites_.data())]);  // borrowed; outlives the build
            l.set_shape(row, 1, slot);
        });
        write_column(*t, 3, [&](row_t& row, const row_layout_t& l, const site_t& s) {
            if (&s != sites_.data()) {
                l.set_present(row, 1, false);
                return;
            }
            kvd::blob_handle_t slot{};
            slot.assign(photo_.data(), static_cast<std::uint32_t>(photo_.size()), nullptr, false);
            l.set_blob(row, 1, slot);
        });
        std::vector<std::pair<kvd::spatial_key_t, std::int64_t>> entries;
        for (const site_t& s : sites_) {
            kvd::spatial_key_t k{};
            k.set_from_grid(s.x, s.x, s.y, s.y);
            entries.emplace_back(k, s.id);
        }
        query_test::write_spatial_index(*schema_, *index, entries);
        const kvd::column_info_t plain[] = {column(u"n", kvd::column_int)};
        schema_->create_table(nullptr, u"plain", 1, plain, nullptr);
        reopen(schema_);
        connect();
    }

    template <class Fill>
    void write_column(kvd::TableDef& table, std::int32_t position, Fill fill)
    {
        const std::int32_t types[2] = {kvd::column_int64, table.column(position).type};
        const kvd::row_layout_t layout(2, types);
        table.getroot(position).root = query_test::build_tree(
            *schema_, layout, sites_.size(),
            [&](std::size_t i, kvd::row_t& row) {
                layout.set_int(row, 0, sites_[i].id);
                fill(row, layout, sites_[i]);
            },
            1);
    }

    // A connection of its own to the map (its session counted by the schema).
    kvd::ref_ptr_t<kvd::Connection> another_connection()
    {
        kvd::ref_ptr_t<kvd::Connection> c(new kvd::Connection());
        c->open(ravel::str_t(file_.c_str()));
        return c;
    }

    // Every row of the record set from its first, as text: "id n name x y photo-bytes;".
    static std::string rows_text(kvd::IRecordSet& rows)
    {
        std::string out;
        for (bool more = rows.execute(false); more; more = rows.next())
            out += row_text(rows) + ";";
        return out;
    }

    static std::string row_text(kvd::IRecordSet& rows)
    {
        std::string out = std::to_string(rows.value(0)->Get<std::int64_t>()) + " " +
                          std::to_string(rows.value(1)->Get<std::int32_t>()) + " " +
                          rows.value(2)->Get<ravel::str_t>().mb_str();
        ravel::bbox_t box;
        rows.value(3)->Get<ravel::shp_t>().get_extent(box);
        out += " " + std::to_string(box.xmin) + " " + std::to_string(box.ymin);
        const kvd_variant_t* photo = rows.value(4);
        if (photo->type() == kvd_blob_stream) {
            kvd::blob_io_t stream = photo->Get<kvd::blob_io_t>();
            const std::vector<std::uint8_t> read = read_stream(stream);
            out += read == std::vector<std::uint8_t>(photo_expected()) ? " photo" : " photo?" + std::to_string(read.size());
        } else if (!photo->empty()) {
            out += " blob?";
        }
        return out;
    }

    static std::vector<std::uint8_t> photo_expected()
    {
        std::vector<std::uint8_t> photo(photo_size);
        for (std::size_t i = 0; i < photo.size(); ++i)
            photo[i] = static_cast<std::uint8_t>(i * 13 + i / 1024);
        return photo;
    }

    // What a table object says of itself, as text.
    static std::string table_text(const kvd::ITable& table)
    {
        std::string out = std::string(table.name().mb_str()) + "|" + table.text().mb_str() + "|";
        for (std::int32_t i = 0; i < table.column_count(); ++i) {
            kvd::column_info_t info;
            table.column_info(i, info);
            out += std::string(info.name.mb_str()) + ":" + std::to_string(info.type) + ":" + info.text.mb_str() + ",";
        }
        for (std::int32_t i = 0; i < table.index_count(); ++i) {
            kvd::index_info_t info;
            table.index_info(i, info);
            out += std::string(info.index_name.mb_str()) + ":" + std::to_string(info.kind) + ":" +
                   info.table_name.mb_str() + ":" + info.column_name.mb_str() + ":" + info.param_text.mb_str() + ",";
        }
        ravel::bbox_t box;
        table.extent(box);
        return out + "|" + std::to_string(box.state) + " " + std::to_string(box.xmin) + " " + std::to_string(box.ymin) +
               " " + std::to_string(box.xmax) + " " + std::to_string(box.ymax);
    }

    // Whether the connection went: only its sessions (none when all are gone) tell from outside.
    std::size_t sessions() const { return schema_->session_count(); }

    std::vector<site_t> sites_;
    std::vector<std::uint8_t> photo_;
};

}  // namespace cli_alloc
