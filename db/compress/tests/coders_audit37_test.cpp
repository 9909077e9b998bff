// Column coders against plain models over many seeded columns: texts over every byte value,
// value runs at the limits of their widths, integer columns of the largest node, and stored
// columns damaged at every bit. A column that reads must write and read back as what was read.
#include "db/compress/compressor.h"
#include "db/compress/numeric_compressors.h"
#include "db/compress/string_compressors.h"
#include "db/compress/value_stats.h"

#include "db/compress/tests/entry_node.h"
#include "db/compress/tests/string_node_fixture.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/arena.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::image_t;
using kvd::testing::owned_t;
using kvd::testing::read_image;
using kvd::testing::write_image;

// A text of random bytes from 1 to `alphabet`, delimiters often between them; now and then empty
// or longer than a decoder's first buffer.
std::string random_text(std::mt19937_64& g, int alphabet) {
    static const char delimiters[] = " _.,;/\\-|";
    std::size_t length = g() % 6 == 0 ? 0 : g() % 40;
    if (g() % 50 == 0) length = 9000 + g() % 300;
    std::string t;
    for (std::size_t i = 0; i < length; ++i)
        t += g() % 5 == 0 ? delimiters[g() % 9] : static_cast<char>(1 + g() % static_cast<std::uint64_t>(alphabet));
    return t;
}

// Rows of texts over every byte value, a few, or a small alphabet; repeats of the row before,
// texts seen before, null rows. Each coder stores them, a reader gives them back, and what the
// reader holds writes the same bytes again. The plain coder's size is exactly its bits.
TEST(CoderModelAudit37, TextsOfEveryByteValueReadBackAndRewriteAlike) {
    register_string_compressors();
    using string_test::string_node_t;
    using string_test::texts_t;
    for (std::int32_t index = 1; index <= 3; ++index) {
        for (std::uint64_t seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE("coder " + std::to_string(index) + " seed " + std::to_string(seed));
            std::mt19937_64 g(seed * 7919 + static_cast<std::uint64_t>(index));
            const int alphabet = seed % 3 == 0 ? 255 : (seed % 3 == 1 ? 4 : 60);
            const std::size_t n = seed % 10 == 1 ? 1 : g() % 200 + 1;
            texts_t texts;
            std::vector<std::string> seen;
            for (std::size_t i = 0; i < n; ++i) {
                const auto pick = g() % 10;
                if (pick == 0) {
                    texts.emplace_back();
                } else if (pick < 3 && !texts.empty() && texts.back()) {
                    texts.push_back(texts.back());
                } else if (pick < 6 && !seen.empty()) {
                    texts.emplace_back(seen[g() % seen.size()]);
                } else {
                    seen.push_back(random_text(g, alphabet));
                    texts.emplace_back(seen.back());
                }
            }
            string_node_t node(texts);
            owned_t c(family_string, index, node.view());
            for (std::uint32_t r = 0; r < n; ++r) c->append(r);
            const std::int32_t size = c->size_bits();
            const image_t image = write_image(*c.object);
            if (index == 2) {
                EXPECT_EQ(static_cast<std::uint64_t>(size), image.bits);
            }

            string_node_t back(texts_t(n, std::string("zz")));
            owned_t reader(family_string, 1, back.view());
            read_image(*reader.object, image);
            EXPECT_EQ(back.texts(), texts);
            EXPECT_EQ(write_image(*reader.object).bytes, image.bytes);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// A run counted value by value, as one run, or added for a rebuild prices exactly the bits it
// writes, reads back as the same values, and a reader counting them prices them the same.
template <typename Stats>
void check_value_run(std::uint64_t seed) {
    using value_t = typename Stats::value_t;
    std::mt19937_64 g(seed);
    const std::size_t n = seed % 7 == 0 ? 0 : (seed % 7 == 1 ? 1 : g() % 300);
    const value_t lo = std::numeric_limits<value_t>::min();
    const value_t hi = std::numeric_limits<value_t>::max();
    std::vector<value_t> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (seed % 5) {
            case 0: values[i] = i % 2 != 0 ? lo : hi; break;  // alternating extremes
            case 1: values[i] = static_cast<value_t>(g()); break;
            case 2: values[i] = static_cast<value_t>(1000 + 17 * static_cast<std::int64_t>(i)); break;  // one step
            case 3: values[i] = g() % 4 == 0 ? (g() % 2 != 0 ? lo : hi) : static_cast<value_t>(g() % 9); break;
            default: values[i] = static_cast<value_t>(lo + static_cast<value_t>(g() % 3)); break;
        }
    }
    const auto count = static_cast<std::int32_t>(n);
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " way " + std::to_string(way) + " bits " +
                     std::to_string(Stats::B));
        // The 7-bit width field takes runs of any width; the 6-bit one refuses width 64.
        const std::int32_t width_bits = way == 2 ? 7 : 6;
        Stats s(width_bits);
        if (way == 0) {
            for (auto& v : values) s.append(&v);
        } else if (way == 1) {
            s.add_run(values.data(), count, sizeof(value_t));
        } else {
            for (auto& v : values) s.add(&v);
            s.recompute();
        }
        const std::int32_t size = s.size();
        std::vector<std::uint8_t> buffer(n * 10 + 64);
        bit_writer_t writer(buffer.data(), buffer.size());
        if (Stats::B == 64 && width_bits == 6 && s.coding_width() == 64) {
            EXPECT_THROW(s.write_header(writer), const char*);
            continue;
        }
        s.write_header(writer);
        s.write_values(writer, values.data(), count, sizeof(value_t));
        const std::uint64_t bits = writer.bit_position();
        EXPECT_EQ(bits, static_cast<std::uint64_t>(size));
        writer.finish();

        Stats r(width_bits);
        bit_reader_t reader(buffer.data(), buffer.size());
        r.read_header(reader);
        std::vector<value_t> out(n);
        r.read_values(reader, out.data(), count, sizeof(value_t));
        EXPECT_EQ(reader.bit_position(), bits);
        EXPECT_EQ(out, values);
        r.recompute();
        EXPECT_EQ(r.size(), size);
    }
}

TEST(CoderModelAudit37, ValueRunsPriceExactlyTheBitsTheyWrite) {
    for (std::uint64_t seed = 1; seed <= 150; ++seed) {
        check_value_run<value_stats32_t>(seed);
        check_value_run<value_stats64_t>(seed);
        if (::testing::Test::HasFailure()) return;
    }
}

// A node of 65,536 rows (the most a stored node holds) of extremes, one value, small numbers with
// null rows, or extremes mixed with zero: every integer coder gives the rows back, and the
// fixed-width coders price exactly what they write.
TEST(CoderModelAudit37, IntegerColumnsOfTheLargestNode) {
    register_numeric_compressors();
    struct coder_t {
        compressor_family_t family;
        std::int32_t index;
    };
    constexpr std::size_t n = 65536;
    for (const coder_t k : {coder_t{family_int32, 1}, coder_t{family_int32, 3}, coder_t{family_int64, 1},
                            coder_t{family_int64, 2}, coder_t{family_int64, 3}}) {
        for (int shape = 0; shape < 4; ++shape) {
            SCOPED_TRACE("family " + std::to_string(k.family) + " coder " + std::to_string(k.index) + " shape " +
                         std::to_string(shape));
            // Extremes and zero need width 64, which the 6-bit width field of 64-bit class 1 refuses.
            if (k.family == family_int64 && k.index == 1 && shape == 3) continue;
            const bool narrow = k.family == family_int32;
            const std::int64_t lo = narrow ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int64_t>::min();
            const std::int64_t hi = narrow ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int64_t>::max();
            std::mt19937_64 g(static_cast<std::uint64_t>(shape));
            std::vector<std::optional<std::int64_t>> values(n);
            for (std::size_t i = 0; i < n; ++i) {
                switch (shape) {
                    case 0: values[i] = i % 2 != 0 ? lo : hi; break;
                    case 1: values[i] = 42; break;
                    case 2:
                        if (g() % 3 != 0) values[i] = static_cast<std::int64_t>(g() % 1000) - 500;
                        break;
                    default: values[i] = g() % 2 != 0 ? lo : (g() % 2 != 0 ? hi : 0); break;
                }
            }
            kvd::testing::entry_node_t node(column_int64, n);
            node.set_ints(values);
            owned_t c(k.family, k.index, node.view());
            for (std::uint32_t r = 0; r < n; ++r) c->append(r);
            const std::int32_t size = c->size_bits();
            const image_t image = write_image(*c.object);
            if (k.index == 1 || (k.family == family_int64 && k.index == 2)) {
                EXPECT_EQ(static_cast<std::uint64_t>(size), image.bits);
            }
            kvd::testing::entry_node_t back(column_int64, n);
            back.scramble();
            owned_t reader(k.family, 1, back.view());
            read_image(*reader.object, image);
            EXPECT_EQ(back.ints(), values);
        }
    }
}

// --- damaged columns ---

enum class kind_t { ints, reals, rects, texts };

std::int32_t column_type_of(kind_t kind) {
    switch (kind) {
        case kind_t::ints: return column_int64;
        case kind_t::reals: return column_double;
        case kind_t::rects: return column_rect;
        default: return column_string;
    }
}

// A node of entries over one column of the kind; decoded texts land in its arena.
class node_t {
public:
    node_t(kind_t kind, std::size_t n) : kind_(kind), type_(column_type_of(kind)), layout_(1, &type_) {
        for (std::size_t i = 0; i < n; ++i) {
            entries_.push_back(std::make_unique<node_entry_t>());
            entries_.back()->row.present = 1;
            layout_.init_row(entries_.back()->row, nullptr);
            rows_.push_back(&entries_.back()->row);
        }
        view_.row_count = static_cast<std::uint32_t>(n);
        view_.rows = rows_.data();
        view_.layout = &layout_;
        view_.arena = &arena_;
    }
    ~node_t() {
        for (auto& e : entries_) {
            e->row.present = 1;
            layout_.clear_row(e->row);
        }
    }
    node_view_t* view() { return &view_; }

    // Row i from its seed: null now and then (rectangles always hold one), else a value that
    // shares a range with others or is arbitrary.
    void fill(std::size_t i, std::uint64_t seed) {
        std::mt19937_64 g(seed);
        row_t& row = entries_[i]->row;
        if (kind_ != kind_t::rects && g() % 5 == 0) {
            layout_.set_present(row, 0, false);
            return;
        }
        switch (kind_) {
            case kind_t::ints:
                layout_.set_int(row, 0, g() % 4 == 0 ? static_cast<std::int64_t>(g()) >> 2 : static_cast<std::int64_t>(g() % 50));
                break;
            case kind_t::reals:
                layout_.set_double(row, 0, g() % 4 == 0 ? std::bit_cast<double>(g()) : 0.25 * static_cast<double>(g() % 400));
                break;
            case kind_t::rects: {
                const auto x = static_cast<std::int32_t>(g() % 1000);
                const auto y = static_cast<std::int32_t>(g() % 100000) - 50000;
                spatial_key_t key{};
                key.set_from_grid(x, x + static_cast<std::int32_t>(g() % 30), y, y + static_cast<std::int32_t>(g() % 5));
                layout_.set_rect(row, 0, key);
                break;
            }
            case kind_t::texts:
                // A row given a text without an arena points at it: the node keeps the text.
                // Short texts keep the damaged copies few.
                texts_.push_back(std::make_unique<std::string>(random_text(g, g() % 2 != 0 ? 255 : 5).substr(0, 48)));
                layout_.set_string_utf8(row, 0, texts_.back()->c_str(), nullptr);
                break;
        }
    }

    // Every row's value as a text ("-" for none), bit for bit.
    std::vector<std::string> values() const {
        std::vector<std::string> out;
        for (row_t* r : rows_) {
            std::string v = "-";
            switch (kind_) {
                case kind_t::ints: {
                    std::int64_t* s = nullptr;
                    if (layout_.get_int(*r, 0, &s)) v = std::to_string(*s);
                    break;
                }
                case kind_t::reals: {
                    real_slot_t* s = nullptr;
                    if (layout_.get_double(*r, 0, &s)) v = std::to_string(std::bit_cast<std::uint64_t>(s->value));
                    break;
                }
                case kind_t::rects: {
                    spatial_key_t* s = nullptr;
                    if (layout_.get_rect(*r, 0, &s))
                        v = std::to_string(s->x_min) + "," + std::to_string(s->x_max) + "," + std::to_string(s->y_min) +
                            "," + std::to_string(s->y_max);
                    break;
                }
                case kind_t::texts: {
                    str_value_t* s = nullptr;
                    if (layout_.get_string(*r, 0, &s)) v = "=" + std::string(s->data, s->length);
                    break;
                }
            }
            out.push_back(v);
        }
        return out;
    }

private:
    kind_t kind_;
    std::int32_t type_;
    row_layout_t layout_;
    std::vector<std::unique_ptr<node_entry_t>> entries_;
    std::vector<row_t*> rows_;
    std::vector<std::unique_ptr<std::string>> texts_;
    node_view_t view_{};
    arena_t arena_;
};

struct damaged_coder_t {
    compressor_family_t family;
    std::int32_t index;
    kind_t kind;
};

// Each bit of a stored column flipped in turn, and the column cut after each byte: the copy
// reads, or raises the engine error (the sanitizers watch the reads). One that reads writes a
// column that reads back as the same rows. (A float column is left out of that comparison: a
// damaged grid bit gives doubles no float holds, which a rewrite without the grid rounds.)
TEST(CoderModelAudit37, DamagedColumnsThatReadRewriteAsRead) {
    register_numeric_compressors();
    register_string_compressors();
    static const damaged_coder_t coders[] = {
        {family_int32, 1, kind_t::ints},  {family_int32, 3, kind_t::ints},   {family_int64, 1, kind_t::ints},
        {family_int64, 2, kind_t::ints},  {family_int64, 3, kind_t::ints},   {family_double, 1, kind_t::reals},
        {family_double, 2, kind_t::reals}, {family_float, 1, kind_t::reals}, {family_rect, 1, kind_t::rects},
        {family_rect, 2, kind_t::rects},  {family_string, 1, kind_t::texts}, {family_string, 2, kind_t::texts},
        {family_string, 3, kind_t::texts}};
    constexpr std::size_t n = 7;
    for (const damaged_coder_t& k : coders) {
        node_t node(k.kind, n);
        for (std::size_t i = 0; i < n; ++i) node.fill(i, i * 31 + static_cast<std::uint64_t>(k.index));
        owned_t c(k.family, k.index, node.view());
        for (std::uint32_t r = 0; r < n; ++r) c->append(r);
        const image_t image = write_image(*c.object);
        const std::size_t bits = image.bytes.size() * 8;
        for (std::size_t at = 0; at < bits + image.bytes.size(); ++at) {
            SCOPED_TRACE("family " + std::to_string(k.family) + " coder " + std::to_string(k.index) +
                         (at < bits ? " bit " + std::to_string(at) : " cut at " + std::to_string(at - bits)));
            std::vector<std::uint8_t> bytes = image.bytes;
            if (at < bits)
                bytes[at / 8] ^= static_cast<std::uint8_t>(1u << (at % 8));
            else
                bytes.resize(at - bits);
            node_t target(k.kind, n);
            owned_t read(k.family, 1, target.view());
            try {
                bit_reader_t reader(bytes.data(), bytes.size());
                read_stored(*read.object, reader);
            } catch (const char*) {
                continue;
            }
            const std::vector<std::string> got = target.values();
            const image_t again = write_image(*read.object);
            node_t third(k.kind, n);
            owned_t reread(k.family, 1, third.view());
            read_image(*reread.object, again);
            if (k.family != family_float) {
                EXPECT_EQ(third.values(), got);
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace kvd
