// How the value statistics price the gap a header write or an undo without restore leaves in a
// run that goes on being counted.
#include "db/compress/value_stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace kvd {
namespace {

using bytes_t = std::vector<std::uint8_t>;

std::vector<std::int32_t> thousands(std::int32_t from, std::int32_t to) {
    std::vector<std::int32_t> values;
    for (std::int32_t k = from; k <= to; ++k) values.push_back(1000 * k);
    return values;
}

// A header written to a scratch stream, as a coding pass that is later dropped writes it.
void write_header_once(value_stats32_t& s) {
    bytes_t scratch(64, 0);
    bit_writer_t w(scratch.data(), scratch.size());
    s.write_header(w);
}

// The first value after the gap is priced as one escape: 8 bits for each 7-bit group of its
// magnitude and one sign bit, so 17 bits for 8000. A run of steps of 1000 ending at 15000 then
// costs, with differences, 0 bits a step + 2 * 32 + 2 * 17 = 98 bits, and with offsets
// bw(15000) = 14 bits a value + 32; the header adds 6 + 2. This holds whether one value or
// eight came before the gap, and whether the gap is a header write or an undo (the value taken
// back lies one step on, so the counted differences stay 1000).
TEST(ValueStatsGap, TheFirstValueAfterAGapIsPricedAsOneEscape) {
    const std::vector<std::int32_t> after = thousands(8, 15);
    for (const std::int32_t before_count : {1, 8}) {
        for (const bool by_undo : {false, true}) {
            SCOPED_TRACE(::testing::Message() << before_count << " values before "
                                              << (by_undo ? "an undo" : "a header write"));
            const std::vector<std::int32_t> before = thousands(0, before_count - 1);
            value_stats32_t s;
            s.add_run(before.data(), before_count, sizeof(std::int32_t));
            const std::int32_t taken_back = before.back() + 1000;
            if (by_undo) {
                s.append_saved(&taken_back, true);
                s.undo(1, false);
            } else {
                write_header_once(s);
            }
            EXPECT_EQ(s.add_run_escapes(after.data(), 8, sizeof(std::int32_t)), 6 + 2 + 98);
            EXPECT_FALSE(s.by_offset());
            EXPECT_EQ(s.escapes(), 1);
            EXPECT_EQ(s.count(), before_count + 8);

            std::vector<std::int32_t> all = before;
            all.insert(all.end(), after.begin(), after.end());
            bytes_t stored(64, 0);
            bit_writer_t w(stored.data(), stored.size());
            s.write_header(w);
            s.write_values(w, all.data(), static_cast<std::int32_t>(all.size()), sizeof(std::int32_t));
            stored.resize(w.finish());
            value_stats32_t reader;
            bit_reader_t r(stored.data(), stored.size());
            reader.read_header(r);
            std::vector<std::int32_t> out(all.size());
            reader.read_values(r, out.data(), static_cast<std::int32_t>(out.size()), sizeof(std::int32_t));
            EXPECT_EQ(out, all);
        }
    }
}

// A gap is priced once. A removal and an insert count their own escape; the value after a
// removal that follows an already priced gap, an insert, a reset or an undo down to nothing
// adds none.
TEST(ValueStatsGap, AGapIsPricedOnceAndNoLaterValueIsChargedForIt) {
    const std::vector<std::int32_t> run = thousands(0, 7);
    const std::vector<std::int32_t> more = thousands(8, 9);
    const std::int32_t next = 10000;
    struct case_t {
        const char* name;
        std::function<void(value_stats32_t&)> gap;
        std::int32_t escapes;
    };
    const std::vector<case_t> cases = {
        {"header write, values",
         [&](value_stats32_t& s) {
             write_header_once(s);
             s.add_run(more.data(), 2, sizeof(std::int32_t));
         },
         2},
        {"header write, insert",
         [&](value_stats32_t& s) {
             write_header_once(s);
             s.append(&more[0]);
         },
         2},
        {"header write, reset, the run again",
         [&](value_stats32_t& s) {
             write_header_once(s);
             s.reset();
             s.add_run(run.data(), 8, sizeof(std::int32_t));
         },
         1},
        {"undo to nothing, the run again",
         [&](value_stats32_t& s) {
             s.undo(8, false);
             s.add_run(run.data(), 8, sizeof(std::int32_t));
         },
         1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        value_stats32_t s;
        s.add_run(run.data(), 8, sizeof(std::int32_t));
        c.gap(s);
        s.remove();
        s.add_run(&next, 1, sizeof next);
        EXPECT_EQ(s.escapes(), c.escapes);
    }
}

}  // namespace
}  // namespace kvd
