// Standard shape columns edited in the middle: rows removed between others (sizes asked now and
// then), the rest written and read back; every point comes back within the grid's tolerance.
#include "db/compress/std_shape_compressor.h"

#include "db/compress/tests/huff_shape_test_support.h"
#include "db/compress/tests/shape_test_shapes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Rows come from the caller's generator alone, so a seed reported by a failure builds the same
// column again.
class StdShapeEditAudit37 : public huff_shape_test::ShapeColumn {
protected:
    // Points, lines and rings of one to three parts on a grid of `step`, with a few points a
    // fraction of a step off it when `off_grid`; one row in six null.
    static std::vector<std::optional<ravel::shp_t>> random_rows(std::mt19937_64& g, std::size_t n, double step,
                                                                bool off_grid) {
        std::vector<std::optional<ravel::shp_t>> rows;
        for (std::size_t i = 0; i < n; ++i) {
            if (g() % 6 == 0) {
                rows.emplace_back();
                continue;
            }
            // Points, polylines and polygons each come up about one time in three.
            const std::int32_t type = g() % 3 == 0 ? 1 : (g() % 2 != 0 ? 3 : 5);
            std::vector<kvd::testing::test_part_t> parts;
            const int part_count = type == 1 ? 1 : 1 + static_cast<int>(g() % 3);
            for (int p = 0; p < part_count; ++p) {
                kvd::testing::test_part_t part;
                const int points = type == 1 ? 1 : 2 + static_cast<int>(g() % 6);
                for (int q = 0; q < points; ++q) {
                    double x = 1000 + step * static_cast<double>(g() % 2000);
                    const double y = -50 + step * static_cast<double>(g() % 2000);
                    // The shift is 0 to 6 thousandths, and only in x. Anything but 0 is far above
                    // the 1e-7 allowed at the end, so a block that snapped such a point to the
                    // coarse step would fail.
                    if (off_grid && g() % 40 == 0) x += 1e-3 * static_cast<double>(g() % 7);
                    part.emplace_back(x, y);
                }
                // A ring ends on its first point, which makes 3 to 8 points of the 2 to 7 drawn.
                if (type == 5) part.push_back(part.front());
                parts.push_back(part);
            }
            rows.emplace_back(kvd::testing::make_test_shape(type, parts));
        }
        return rows;
    }
};

// `rows` holds the expected values and rows_ the column's own; each removal must take the same
// index from both, or the comparison at the end pairs the wrong rows.
TEST_F(StdShapeEditAudit37, RowsRemovedInTheMiddleLeaveTheOthersAsTheyWere) {
    kvd::register_std_shape_compressors();
    int gridded = 0;
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 g(seed);
        // 20 to 79 rows. Every fourth seed uses step 0.1, which has no exact double, and every
        // fifth has points off the grid; seeds 20, 40 and 60 have both.
        std::vector<std::optional<ravel::shp_t>> rows =
            random_rows(g, 20 + g() % 60, seed % 4 == 0 ? 0.1 : 0.5, seed % 5 == 0);
        make_rows(rows);
        kvd::stdShapeCompressor1 c;
        c.set_section(&view_);
        c.set_column(0);
        for (std::uint32_t r = 0; r < view_.row_count; ++r) c.append(r);
        for (int k = 0; k < 5 && view_.row_count > 2; ++k) {
            const auto at = static_cast<std::uint32_t>(g() % view_.row_count);
            // The compressor is told first, while the row still stands at this index with its
            // value; only then is the row cleared and erased.
            c.remove(at);
            rows_[at]->present = 1;
            layout_.clear_row(*rows_[at]);
            rows_.erase(rows_.begin() + at);
            rows.erase(rows.begin() + at);
            // The next pass draws its index from view_.row_count, so the view has to match the
            // shortened list before then.
            fresh_view(rows_.size());
            // Asking for the size after only about half of the removals covers both a removal that
            // follows a size request and several in a row without one.
            if (g() % 2 != 0) (void)c.size_bits();
        }
        // The final size comes before writing and is an upper bound in bits: the writer may use
        // less, never more.
        const std::int32_t reserved = c.final_size_bits();
        std::vector<std::uint8_t> image(1 << 20);
        kvd::bit_writer_t writer(image.data(), image.size());
        kvd::write_stored(c, writer);
        EXPECT_LE(writer.bit_position(), static_cast<std::uint64_t>(reserved));
        image.resize(writer.finish());
        // Read after the final size, since a block with few points may choose its grid only there.
        gridded += c.hasGrid ? 1 : 0;

        // The rows start again without values, so what is compared below can come only from the
        // written image.
        empty_rows(rows.size());
        kvd::stdShapeCompressor1 d;
        d.set_section(&view_);
        d.set_column(0);
        kvd::bit_reader_t reader(image.data(), image.size());
        kvd::read_stored(d, reader);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            kvd::shape_handle_t* s = slot(i);
            // A null row must come back without a slot, and a row with a value must have one.
            ASSERT_EQ(s != nullptr, rows[i].has_value()) << "row " << i;
            if (!rows[i]) continue;
            ravel::shp_t got;
            ASSERT_TRUE(s->get_shape(got, nullptr));
            const ravel::shp_t& want = *rows[i];
            ASSERT_EQ(got.type(), want.type()) << "row " << i;
            ASSERT_EQ(got.num_parts(), want.num_parts()) << "row " << i;
            ASSERT_EQ(got.num_points(), want.num_points()) << "row " << i;
            for (std::int32_t p = 0; p < want.num_points(); ++p) {
                const auto a = kvd::testing::point_of(got, p);
                const auto b = kvd::testing::point_of(want, p);
                EXPECT_NEAR(a.first, b.first, 1e-7) << "row " << i << " point " << p;
                EXPECT_NEAR(a.second, b.second, 1e-7) << "row " << i << " point " << p;
            }
        }
        // A failed EXPECT does not leave the test, so this stops at the first bad seed and keeps
        // later ones from burying its messages.
        if (HasFailure()) return;
    }
    // Most blocks hold enough points for a grid: the gridded form is what was edited.
    EXPECT_GT(gridded, 30);
}

}  // namespace
