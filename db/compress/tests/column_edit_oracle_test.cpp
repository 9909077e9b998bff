// Numeric and rectangle column coders under long random sequences of row edits, checked against
// a plain list of the rows: after every sequence the size the coder reserves holds what it
// writes, the stored column reads back as the rows, and damaged copies of it end in an engine
// error or a reading, never in anything else.
#include "db/compress/int_compressors.h"
#include "db/compress/numlen_int_compressors.h"
#include "db/compress/real_compressors.h"
#include "db/compress/rect_compressors.h"
#include "db/compress/string_compressors.h"

#include "db/compress/tests/entry_node.h"
#include "db/engine/spatial_key.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>

namespace kvd {
namespace {

using kvd::testing::image_t;
using kvd::testing::owned_t;
using kvd::testing::write_image;

enum class kind_t { int32, int64, address, real, real32, rect, text };

struct coder_t {
    compressor_family_t family;
    std::int32_t index;
    kind_t kind;
    bool append_only = false;  // refuses inserts and removals
};

void PrintTo(const coder_t& k, std::ostream* out) {
    *out << "family " << static_cast<int>(k.family) << " class " << k.index;
}

std::int32_t column_type_of(kind_t kind) {
    switch (kind) {
        case kind_t::real:
        case kind_t::real32: return column_double;
        case kind_t::rect: return column_rect;
        case kind_t::text: return column_string;
        default: return column_int64;
    }
}

// A row's value: the integer, the double's bits, or a rectangle's four grid numbers.
using value_t = std::array<std::int64_t, 4>;
using row_value_t = std::optional<value_t>;

// Texts by number: words and delimiters from a small set (so that the dictionary coder finds
// repeated words and texts), an empty text, and texts longer than a decoder's first buffer.
// Rows point at these texts (a row given a text without an arena keeps a pointer to it).
constexpr std::int64_t text_count = 400;
const std::vector<std::string>& texts() {
    static const std::vector<std::string> all = [] {
        static const char* const words[] = {"rue", "de", "la", "paix", "x", "avenue", "q"};
        static const char delimiters[] = {' ', '-', '/', '.', '_', '|'};
        std::vector<std::string> out{"", std::string(9000, 'w')};
        for (std::uint64_t id = 2; id < text_count; ++id) {
            std::string t;
            for (std::uint64_t k = id; k != 0;) {
                t += words[k % 7];
                k /= 7;
                if (k != 0) t += delimiters[k % 6];
            }
            out.push_back(t);
        }
        return out;
    }();
    return all;
}
const std::string& text_of(std::int64_t id) { return texts()[static_cast<std::size_t>(id)]; }
std::int64_t text_id(const std::string& text) {
    for (std::int64_t id = 0; id < text_count; ++id)
        if (text_of(id) == text) return id;
    return -1;
}

// Rows that may be inserted and removed anywhere, each at the start of a node entry.
class edit_node_t {
public:
    explicit edit_node_t(kind_t kind) : kind_(kind), type_(column_type_of(kind)), layout_(1, &type_) { sync(); }
    ~edit_node_t() {
        for (auto& e : entries_) {
            e->row.present = 1;
            layout_.clear_row(e->row);
        }
    }

    node_view_t* view() { return &view_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(entries_.size()); }

    void insert(std::uint32_t at, const row_value_t& v) {
        auto e = std::make_unique<node_entry_t>();
        e->row.present = 1;
        layout_.init_row(e->row, nullptr);
        put(*e, v);
        entries_.insert(entries_.begin() + at, std::move(e));
        sync();
    }
    void erase(std::uint32_t at) {
        entries_[at]->row.present = 1;
        layout_.clear_row(entries_[at]->row);
        entries_.erase(entries_.begin() + at);
        sync();
    }
    void truncate(std::uint32_t n) {
        while (size() > n) erase(size() - 1);
    }
    // Every row present with a value unlike any written, so that decoding must set both.
    void scramble() {
        for (auto& e : entries_) {
            e->row.present = 1;
            put(*e, kind_ == kind_t::text ? value_t{3, 0, 0, 0} : value_t{-999, -999, 999, 999});
            e->child = 0xA5A5A5A5u;
        }
    }
    row_value_t get(std::uint32_t i) const {
        node_entry_t& e = *entries_[i];
        switch (kind_) {
            case kind_t::address: return value_t{e.child, 0, 0, 0};
            case kind_t::real:
            case kind_t::real32: {
                real_slot_t* slot = nullptr;
                if (!layout_.get_double(e.row, 0, &slot)) return std::nullopt;
                return value_t{std::bit_cast<std::int64_t>(slot->value), 0, 0, 0};
            }
            case kind_t::text: {
                str_value_t* slot = nullptr;
                if (!layout_.get_string(e.row, 0, &slot)) return std::nullopt;
                return value_t{text_id(std::string(slot->data, slot->length)), 0, 0, 0};
            }
            case kind_t::rect: {
                spatial_key_t* key = nullptr;
                if (!layout_.get_rect(e.row, 0, &key)) return std::nullopt;
                return value_t{key->x_min, key->x_max, key->y_min, key->y_max};
            }
            default: {
                std::int64_t* slot = nullptr;
                if (!layout_.get_int(e.row, 0, &slot)) return std::nullopt;
                return value_t{*slot, 0, 0, 0};
            }
        }
    }

private:
    void put(node_entry_t& e, const row_value_t& v) {
        if (kind_ == kind_t::address) {
            e.child = static_cast<std::uint32_t>(v ? (*v)[0] : 0);
            return;
        }
        if (!v) {
            layout_.set_present(e.row, 0, false);
            return;
        }
        switch (kind_) {
            case kind_t::real:
            case kind_t::real32: layout_.set_double(e.row, 0, std::bit_cast<double>((*v)[0])); break;
            case kind_t::text: layout_.set_string_utf8(e.row, 0, text_of((*v)[0]).c_str(), nullptr); break;
            case kind_t::rect: {
                spatial_key_t key{};
                key.set_from_grid(static_cast<std::int32_t>((*v)[0]), static_cast<std::int32_t>((*v)[1]),
                                  static_cast<std::int32_t>((*v)[2]), static_cast<std::int32_t>((*v)[3]));
                layout_.set_rect(e.row, 0, key);
                break;
            }
            default: layout_.set_int(e.row, 0, (*v)[0]); break;
        }
    }
    void sync() {
        pointers_.clear();
        for (auto& e : entries_) pointers_.push_back(&e->row);
        view_.row_count = size();
        view_.rows = pointers_.data();
        view_.layout = &layout_;
    }

    kind_t kind_;
    std::int32_t type_;
    row_layout_t layout_;
    std::vector<std::unique_ptr<node_entry_t>> entries_;
    std::vector<row_t*> pointers_;
    node_view_t view_{};
};

// Values that share a range now and then (so that the coders find grids, steps and repeats) and
// the extremes of each kind.
class values_t {
public:
    values_t(kind_t kind, std::uint64_t seed) : kind_(kind), random_(seed) {}

    row_value_t next() {
        // Rectangle columns have no presence bitmap: every row holds one.
        if (kind_ != kind_t::address && kind_ != kind_t::rect && pick(5) == 0) return std::nullopt;
        switch (kind_) {
            case kind_t::int32:
            case kind_t::address: {
                static constexpr std::int64_t edges[] = {std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max(), 0, -1, 1};
                const std::int64_t v = pick(6) == 0 ? edges[pick(5)] : 1000 + static_cast<std::int64_t>(pick(64));
                return value_t{kind_ == kind_t::address ? static_cast<std::uint32_t>(v) : v, 0, 0, 0};
            }
            case kind_t::int64: {
                static constexpr std::int64_t edges[] = {std::numeric_limits<std::int64_t>::min(),
                                                         std::numeric_limits<std::int64_t>::max(), 0, -1, 1};
                const std::int64_t v = pick(6) == 0 ? edges[pick(5)] : -5000 + static_cast<std::int64_t>(pick(64)) * 25;
                return value_t{v, 0, 0, 0};
            }
            case kind_t::real:
            case kind_t::real32: {
                static const double edges[] = {-0.0,
                                               0.0,
                                               std::numeric_limits<double>::denorm_min(),
                                               -std::numeric_limits<double>::denorm_min() * 3,
                                               std::numeric_limits<double>::max(),
                                               -std::numeric_limits<double>::infinity(),
                                               std::bit_cast<double>(std::uint64_t{0x7FF0000000000123}),
                                               std::bit_cast<double>(std::uint64_t{0xFFF8000000000001}),
                                               std::numeric_limits<double>::min()};
                double v = pick(5) == 0 ? edges[pick(9)] : 12.5 + 0.25 * static_cast<double>(pick(200));
                if (kind_ == kind_t::real32) {
                    // A float's own bits, NaN payloads included, as the float coder keeps them.
                    const float f = static_cast<float>(v);
                    v = static_cast<double>(f);
                }
                return value_t{std::bit_cast<std::int64_t>(v), 0, 0, 0};
            }
            case kind_t::text: return value_t{pick(8) == 0 ? pick(2) : 2 + pick(text_count - 2), 0, 0, 0};
            case kind_t::rect: {
                static constexpr std::int32_t edges[] = {std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max(), 0, -1};
                auto coordinate = [&] {
                    return pick(6) == 0 ? edges[pick(4)] : 100 + static_cast<std::int32_t>(pick(50));
                };
                std::int32_t a = coordinate(), b = coordinate(), c = coordinate(), d = coordinate();
                if (a > b) std::swap(a, b);
                if (c > d) std::swap(c, d);
                return value_t{a, b, c, d};
            }
        }
        return std::nullopt;
    }
    std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(random_() % n); }

private:
    kind_t kind_;
    std::mt19937_64 random_;
};

// What a row reads back as: a 32-bit column keeps the low 32 bits, a float column the float's.
row_value_t stored_form(kind_t kind, const row_value_t& v) {
    if (!v) return v;
    value_t out = *v;
    if (kind == kind_t::int32) out[0] = static_cast<std::int32_t>(out[0]);
    if (kind == kind_t::real32) {
        const float f = static_cast<float>(std::bit_cast<double>(out[0]));
        out[0] = std::bit_cast<std::int64_t>(static_cast<double>(f));
    }
    return out;
}

void expect_rows(kind_t kind, const edit_node_t& node, const std::vector<row_value_t>& rows, std::uint32_t first) {
    ASSERT_EQ(node.size(), rows.size());
    for (std::uint32_t i = first; i < node.size(); ++i) EXPECT_EQ(node.get(i), stored_form(kind, rows[i])) << "row " << i;
}

class ColumnEditOracle : public ::testing::TestWithParam<coder_t> {
protected:
    void SetUp() override {
        register_integer_compressors();
        register_numlen_integer_compressors();
        register_real_compressors();
        register_rect_compressors();
        register_string_compressors();
    }
};

// Appends, inserts, removals, taken-back appends, clears and rows moving away, in random order
// (and sizes asked for between them): the coder must end where a fresh coder given the same rows
// would, as far as the stored column shows.
TEST_P(ColumnEditOracle, EditSequencesStoreWhatTheRowsHold) {
    const coder_t k = GetParam();
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        values_t values(k.kind, seed);
        // Even rounds: an interior node, whose first entry is a link the column coders skip (the
        // address coders take every entry). No edit touches the link.
        const bool link = seed % 2 == 0;
        const std::uint32_t lo = link ? 1 : 0;
        const std::uint32_t coded = link && k.kind != kind_t::address ? 1 : 0;
        auto make_node = [&](edit_node_t& made, std::size_t n) {
            made.view()->leading_link = link ? 1 : 0;
            for (std::uint32_t r = 0; r < n; ++r) made.insert(r, std::nullopt);
        };
        edit_node_t node(k.kind);
        std::vector<row_value_t> rows;
        if (link) {
            const row_value_t v = k.kind == kind_t::address ? values.next() : std::nullopt;
            make_node(node, 0);
            node.insert(0, v);
            rows.push_back(v);
        }
        owned_t c(k.family, k.index, node.view());
        if (k.kind == kind_t::address && link) c->append(0);
        const int steps = 20 + static_cast<int>(values.pick(150));
        for (int step = 0; step < steps; ++step) {
            const std::uint32_t n = node.size();
            const std::uint32_t op = values.pick(12);
            switch (op) {
                case 0:
                case 1:
                case 2:
                case 3:
                case 4:
                case 5: {
                    // Appends, and inserts inside the node (from 4 on).
                    const std::uint32_t at = op < 4 || n == lo || k.append_only ? n : lo + values.pick(n - lo);
                    const row_value_t v = values.next();
                    node.insert(at, v);
                    rows.insert(rows.begin() + at, v);
                    if (at == n)
                        c->append(at);
                    else
                        c->insert(at);
                    break;
                }
                case 6:
                case 7: {
                    if (n == lo || k.append_only) break;
                    const std::uint32_t at = lo + values.pick(n - lo);
                    c->remove(at);
                    node.erase(at);
                    rows.erase(rows.begin() + at);
                    break;
                }
                case 8: {
                    const row_value_t v = values.next();
                    node.insert(n, v);
                    c->append_saved(n);
                    c->undo_append(n, values.pick(2) == 0);
                    node.erase(n);
                    break;
                }
                case 9: {
                    if (values.pick(4) != 0) break;
                    c->clear();
                    for (std::uint32_t r = coded; r < n; ++r) c->append(r);
                    break;
                }
                case 10: {
                    if (n == lo || k.append_only) break;
                    const std::uint32_t from = lo + values.pick(n - lo);
                    node.truncate(from);
                    rows.resize(from);
                    c->rows_changed(from, true);
                    break;
                }
                default: (void)c->size_bits(); break;
            }
        }
        const image_t image = write_image(*c.object);

        // A fresh coder given the same rows reserves no less than this one needed. (The block
        // coder may legitimately write more after edits: texts added after its last estimate
        // stay outside the block.)
        if (!k.append_only) {
            owned_t fresh(k.family, k.index, node.view());
            for (std::uint32_t r = coded; r < node.size(); ++r) fresh->append(r);
            EXPECT_GE(static_cast<std::uint64_t>(fresh->final_size_bits()), image.bits);
        }

        edit_node_t read_back(k.kind);
        make_node(read_back, node.size());
        read_back.scramble();
        owned_t reader(k.family, 1, read_back.view());
        kvd::testing::read_image(*reader.object, image);
        expect_rows(k.kind, read_back, rows, coded);
        EXPECT_GE(static_cast<std::uint64_t>(reader->final_size_bits()), image.bits);
        if (::testing::Test::HasFailure()) return;

        // Damaged copies: a flipped bit, a byte set to 00 or FF, a cut column. Each reads or
        // raises the engine error; the sanitizers watch for reads outside the copy.
        for (int damage = 0; damage < 30; ++damage) {
            std::vector<std::uint8_t> bytes = image.bytes;
            if (bytes.empty()) break;
            const std::size_t at = values.pick(static_cast<std::uint32_t>(bytes.size()));
            switch (values.pick(4)) {
                case 0: bytes[at] ^= static_cast<std::uint8_t>(1u << values.pick(8)); break;
                case 1: bytes[at] = 0; break;
                case 2: bytes[at] = 0xFF; break;
                default: bytes.resize(at); break;
            }
            edit_node_t target(k.kind);
            make_node(target, node.size());
            target.scramble();
            owned_t damaged(k.family, 1, target.view());
            try {
                bit_reader_t reader_of_copy(bytes.data(), bytes.size());
                read_stored(*damaged.object, reader_of_copy);
                (void)damaged->size_bits();
            } catch (const char*) {
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryClass, ColumnEditOracle,
    ::testing::Values(coder_t{family_int32, 1, kind_t::int32}, coder_t{family_int32, 2, kind_t::address},
                      coder_t{family_int32, 3, kind_t::int32}, coder_t{family_int32, 4, kind_t::address},
                      coder_t{family_int64, 1, kind_t::int32}, coder_t{family_int64, 2, kind_t::int64},
                      coder_t{family_int64, 3, kind_t::int64}, coder_t{family_double, 1, kind_t::real},
                      coder_t{family_double, 2, kind_t::real}, coder_t{family_float, 1, kind_t::real32},
                      coder_t{family_rect, 1, kind_t::rect}, coder_t{family_rect, 2, kind_t::rect},
                      coder_t{family_string, 1, kind_t::text}, coder_t{family_string, 2, kind_t::text},
                      coder_t{family_string, 3, kind_t::text, true}),
    [](const auto& info) {
        return "family" + std::to_string(info.param.family) + "_index" + std::to_string(info.param.index);
    });

}  // namespace
}  // namespace kvd
