// Fixtures of the string and shape column tests: a node of one string column, and a shape
// column of one row in a paged file whose growth a test can forbid.
#pragma once

#include "db/compress/std_shape_compressor.h"
#include "db/compress/string_compressors.h"

#include "core/shape.h"
#include "db/compress/tests/node_fixture.h"
#include "db/compress/tests/shape_test_shapes.h"
#include "db/engine/row_layout.h"
#include "db/engine/shape_slot.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace text_shape_fixtures {

using storage_test::raised_text;

// A node of one string column holding `texts`; decoded texts land in the node's arena.
class text_node_t {
public:
    explicit text_node_t(const std::vector<std::string>& texts)
        : node_(std::vector<std::optional<std::int64_t>>(texts.size()), kvd::column_string) {
        for (std::size_t r = 0; r < texts.size(); ++r) {
            node_.layout().set_present(node_.row(r), 0, true);
            node_.layout().set_string_utf8(node_.row(r), 0, texts[r].c_str(), nullptr);
        }
        node_.view()->arena = &arena_;
    }
    kvd::node_view_t* view() { return node_.view(); }
    // Whether row r holds `text`, compared without copying it.
    bool holds(std::size_t r, const std::string& text) {
        kvd::str_value_t* s = nullptr;
        return node_.layout().get_string(node_.row(r), 0, &s) && s->data != nullptr && s->length == text.size() &&
               text.compare(0, text.size(), s->data, s->length) == 0;
    }

private:
    kvd::arena_t arena_;  // outlives the rows that point into it
    kvd::testing::node_fixture_t node_;
};

// The column image the dictionary coder writes for the texts of `node`; `bits` the bits it said
// it would take, `written` the bits it took.
inline std::vector<std::uint8_t> dictionary_image(text_node_t& node, std::int32_t& bits, std::uint64_t& written) {
    kvd::register_string_compressors();
    kvd::huffStringCompressor coder;
    coder.set_column(0);
    coder.set_section(node.view());
    bits = coder.final_size_bits();
    std::vector<std::uint8_t> image(static_cast<std::size_t>(bits) / 8 + 16);
    kvd::bit_writer_t writer(image.data(), image.size());
    kvd::write_stored(coder, writer);
    written = writer.bit_position();
    image.resize(writer.finish());
    return image;
}

// The text read_stored raises when the dictionary coder reads `image` into `node`.
inline std::string read_dictionary_image(text_node_t& node, const std::vector<std::uint8_t>& image,
                                         std::uint64_t* position = nullptr) {
    kvd::huffStringCompressor coder;
    coder.set_column(0);
    coder.set_section(node.view());
    kvd::bit_reader_t reader(image.data(), image.size());
    const std::string raised = raised_text([&] { kvd::read_stored(coder, reader); });
    if (position != nullptr) *position = reader.bit_position();
    return raised;
}

// A ring of n points around (0, 0) on thousandths, its radius jittering so that its deltas take
// many bits: its own stream passes three eighths of a page once it has a few thousand points.
inline kvd::testing::test_part_t jittered_ring(std::int32_t n) {
    kvd::testing::test_part_t part;
    std::uint32_t seed = 777;
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        const double r = 30000 + static_cast<double>(static_cast<std::int32_t>(seed >> 8 & 0x7FFF) - 16384) / 1024.0;
        const double a = 2 * M_PI * i / (n - 1);
        part.emplace_back(std::round(r * std::cos(a) * 1000) / 1000, std::round(r * std::sin(a) * 1000) / 1000);
    }
    part.push_back(part.front());
    return part;
}

// A shape column of one row in a paged file of 8192-byte pages.
class PagedShapeColumn : public storage_test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        path_ = path("shapes.strg");
        const std::u16string wide(path_.begin(), path_.end());
        kvd::database_open_params_t params;
        params.path = wide.c_str();
        params.page_size = 8192;
        params.new_file_kind = 0;
        params.page_cache_size = 64;
        store_ = new kvd::storage(nullptr, params);
        cache_ = std::make_unique<kvd::page_cache_t>(*store_, 64);
        view_.layout = &layout_;
        view_.cache = cache_.get();
        view_.arena = &arena_;
    }
    void TearDown() override {
        if (row_) {
            layout_.clear_row(*row_);
            row_.reset();
        }
        cache_.reset();
        store_->release();
        TempFolderTest::TearDown();
    }
    void set_value(const ravel::shp_t& shape) {
        row_ = std::make_unique<kvd::row_t>(layout_, nullptr);
        kvd::shape_handle_t h{};
        h.assign(shape);
        layout_.set_shape(*row_, 0, h);
        row_pointer_ = row_.get();
        view_.rows = &row_pointer_;
        view_.row_count = 1;
    }
    kvd::shape_handle_t& slot() {
        kvd::shape_handle_t* s = nullptr;
        EXPECT_TRUE(layout_.get_shape(*row_, 0, &s));
        return *s;
    }
    // Runs `action` while the file may not grow; the text it raised.
    std::string raised_without_growth(const std::function<void()>& action) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(path_));
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string raised = raised_text(action);
        limit.rlim_cur = before;
        setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_DFL);
        return raised;
    }

    // Sets a ring large enough for the page chain as the row's value, with `coder` over the
    // column in `trx`; the ring.
    kvd::testing::test_part_t set_paged_ring(kvd::stdShapeCompressor1& coder, kvd::server_trx_t& trx) {
        const kvd::testing::test_part_t ring = jittered_ring(5000);
        view_.trx = &trx;
        paged_value_ = kvd::testing::make_test_shape(5, {ring});
        set_value(paged_value_);
        coder.set_column(0);
        coder.set_section(&view_);
        return ring;
    }
    // Drops the row and commits `trx`, which the value's pages belong to.
    void drop_row_and_commit(kvd::server_trx_t& trx) {
        layout_.clear_row(*row_);
        row_.reset();
        ASSERT_TRUE(kvd::server_trx_t::commit(&trx));
    }

    // Whether the slot's value reads back as a shape of the points of `part`.
    void expect_points(const kvd::testing::test_part_t& part) {
        ravel::shp_t back;
        ASSERT_EQ(raised_text([&] { EXPECT_TRUE(slot().get_shape(back, nullptr)); }), "(nothing raised)");
        ASSERT_EQ(back.num_points(), static_cast<std::int32_t>(part.size()));
        for (std::int32_t i = 0; i < back.num_points(); ++i) {
            const auto [x, y] = kvd::testing::point_of(back, i);
            EXPECT_NEAR(x, part[static_cast<std::size_t>(i)].first, 1e-7) << i;
            EXPECT_NEAR(y, part[static_cast<std::size_t>(i)].second, 1e-7) << i;
        }
    }

    std::string path_;
    kvd::storage* store_ = nullptr;
    std::unique_ptr<kvd::page_cache_t> cache_;
    kvd::arena_t arena_;
    std::int32_t type_ = kvd::column_shape;
    kvd::row_layout_t layout_{1, &type_};
    ravel::shp_t paged_value_;  // the slot refers to its points: it outlives the row
    std::unique_ptr<kvd::row_t> row_;
    kvd::row_t* row_pointer_ = nullptr;
    kvd::node_view_t view_;
};

}  // namespace text_shape_fixtures
