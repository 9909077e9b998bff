/*
 * Checks that columns of doubles and floats come back bit for bit from their stored form, and that
 * a grid of origin and step is used or refused where expected. Values go from a vector of
 * optionals into an entry node, through a column coder into a bit image, and from there into a
 * fresh node that is compared with the input. The fixture registers the compressors before each of
 * its tests. Hand-made and shortened streams go straight to the reader. The grid functions are
 * also tested without a node, with a slow step-by-step rebuild as the reference.
 */
#include "db/compress/real_compressors.h"

#include "db/compress/tests/entry_node.h"
#include "db/runtime/column_types.h"
#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;
using kvd::testing::entry_node_t;
using kvd::testing::image_t;
using kvd::testing::owned_t;
using kvd::testing::read_image;
using kvd::testing::write_image;
using reals_t = std::vector<std::optional<double>>;

// Comparing patterns instead of values tells -0.0 from 0.0 and lets a NaN equal itself; == does
// the opposite in both cases.
std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// Fills column 0 from row 0 on, so the node needs at least as many rows as there are values. An
// empty optional clears the row's presence and writes no number.
void set_reals(entry_node_t& node, const reals_t& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i])
            node.layout().set_double(node.row(i), 0, *values[i]);
        else
            node.layout().set_present(node.row(i), 0, false);
    }
}

// Walks the rows the node holds, not the rows a test expects, so a wrong row count shows up as a
// size mismatch in expect_same_bits.
reals_t reals_of(entry_node_t& node) {
    reals_t out;
    for (std::size_t i = 0; i < node.size(); ++i) {
        real_slot_t* slot = nullptr;
        if (node.layout().get_double(node.row(i), 0, &slot))
            out.emplace_back(slot->value);
        else
            out.emplace_back();
    }
    return out;
}

// Bit for bit, NaN payloads and the sign of zero included.
void expect_same_bits(const reals_t& got, const reals_t& expected) {
    // A failed ASSERT returns from this helper alone and the calling test goes on. The check has
    // to come first because the loop indexes both vectors by the length of got.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Presence must agree before the values are compared, since expected[i] is dereferenced
        // whenever got[i] holds a value.
        ASSERT_EQ(got[i].has_value(), expected[i].has_value()) << i;
        if (got[i]) {
            EXPECT_EQ(bits_of(*got[i]), bits_of(*expected[i])) << i << ": " << *expected[i];
        }
    }
}

class RealColumns : public ::testing::Test {
protected:
    void SetUp() override { register_real_compressors(); }

    struct stored_t {
        image_t image;
        bool grid;
        reals_t read_back;
    };
    // Encodes with the class named by index but decodes with a reader built for index 1, so the
    // index at the head of the image has to steer the read. The second node is never given the
    // values: what reals_of finds there came from the image.
    static stored_t store(compressor_family_t family, std::int32_t index, const reals_t& values) {
        entry_node_t node(column_double, values.size());
        set_reals(node, values);
        owned_t c(family, index, node.view());
        for (std::uint32_t r = 0; r < values.size(); ++r) c->append(r);
        stored_t out;
        out.image = write_image(*c.object);
        out.grid = dynamic_cast<real_column_base&>(*c.object).has_grid();
        entry_node_t fresh(column_double, values.size());
        fresh.scramble();
        owned_t reader(family, 1, fresh.view());
        read_image(*reader.object, out.image);
        out.read_back = reals_of(fresh);
        return out;
    }
};

// Prices with two decimals, as a text file would give them.
reals_t decimal_values(std::size_t n) {
    reals_t values;
    // Steps of 37 modulo 500 visit the cents out of order and without repeats for n up to 500: i =
    // 1 gives 12.87, i = 14 gives 518 % 500 = 18 and so 12.68. Printing and parsing replaces the
    // rounding error of the sum with the double nearest to the decimal text.
    for (std::size_t i = 0; i < n; ++i) values.emplace_back(std::strtod(std::to_string(12.5 + 0.01 * static_cast<double>((i * 37) % 500)).c_str(), nullptr));
    return values;
}

TEST_F(RealColumns, StandardClassGridsOnlyFromAHundredValues) {
    const stored_t few = store(family_double, 1, decimal_values(99));
    EXPECT_FALSE(few.grid);
    // The bitmap's 9 bits are an 8-bit presence index and one 0 bit for no row absent, so the
    // total is 8 + 9 + 1 + 6336 = 6354 bits.
    EXPECT_EQ(few.image.bits, 8u + 9 + 1 + 99 * 64);  // index, bitmap, grid bit, raw values
    expect_same_bits(few.read_back, decimal_values(99));

    const stored_t many = store(family_double, 1, decimal_values(100));
    EXPECT_TRUE(many.grid);
    // The bound is 1600 bits, an average of under 16 bits a value with the headers included.
    EXPECT_LT(many.image.bits, 100u * 64 / 4);
    expect_same_bits(many.read_back, decimal_values(100));
}

// Rows appended one by one, the size asked after each: the grid is looked for again as the
// values grow, so once it pays the size the column announces is the grid's (at 128 values, a
// search point, the size written) rather than the raw values' bound.
TEST_F(RealColumns, GridFoundWhileAppendingSizesTheColumn) {
    const reals_t values = decimal_values(128);
    for (const std::int32_t index : {1, 2}) {
        SCOPED_TRACE(index);
        entry_node_t node(column_double, values.size());
        set_reals(node, values);
        owned_t c(family_double, index, node.view());
        std::int32_t size = 0;
        for (std::uint32_t r = 0; r < values.size(); ++r) {
            node.view()->row_count = r + 1;  // the node grows by the row appended
            c->append(r);
            size = c->size_bits();
        }
        const image_t image = write_image(*c.object);
        EXPECT_TRUE(dynamic_cast<real_column_base&>(*c.object).has_grid());
        // size still holds the answer given after the last append, before anything was written,
        // and has to match the image to the bit.
        EXPECT_EQ(static_cast<std::uint64_t>(size), image.bits);
        EXPECT_LT(size, 128 * 64 / 2);
    }
}

TEST_F(RealColumns, StandardClassKeepsValuesNearTheirGridPoint) {
    // 3.001 lies within step / 64 of 3: it is kept exactly, through its residual.
    reals_t values;
    // Odd i gives i and even i gives 2i, so the column starts 0, 1, 4, 3, 8, 5. The values lie on
    // whole numbers with unequal gaps; evenly spaced ones would yield no grid at all.
    for (int i = 0; i < 120; ++i) values.emplace_back(static_cast<double>(i % 2 ? i : i * 2));
    // Row 3 held 3 until now. The offset of 0.001 is well below 1 / 64 = 0.015625.
    values[3] = 3.001;
    const stored_t s = store(family_double, 1, values);
    EXPECT_TRUE(s.grid);
    expect_same_bits(s.read_back, values);
}

TEST_F(RealColumns, StandardClassStoresRawWhenAValueCrossesZeroFromItsGridPoint) {
    // Integers -50..49 and -0.004 instead of 0: the grid is the integers (1 % off still counts
    // as a multiple) and -0.004 would land on the grid point +0.
    reals_t values;
    std::vector<double> plain;
    // This makes exactly a hundred values, so the count alone does not keep the standard class off
    // the grid.
    for (int i = -50; i < 50; ++i) {
        values.emplace_back(i == 0 ? -0.004 : static_cast<double>(i));
        plain.push_back(*values.back());
    }
    gridData grid;
    ASSERT_TRUE(findGrid(plain.data(), plain.size(), grid));
    EXPECT_DOUBLE_EQ(grid.step, 1.0);
    std::int64_t k = 0, residual = 0;
    // A residual shifts the significand under the grid point's own sign and needs a normal grid
    // point. Zero is not normal, so +0 can stand for nothing but itself.
    EXPECT_FALSE(quantize_full(-0.004, grid, k, residual));
    const stored_t s = store(family_double, 1, values);
    // One value that cannot be quantized sends the whole column to raw storage.
    EXPECT_FALSE(s.grid);
    expect_same_bits(s.read_back, values);
}

TEST_F(RealColumns, NumlenClassIsBitExactOnSpecialValues) {
    const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7FF8000000ABCDEF});
    const double negative_nan = std::bit_cast<double>(std::uint64_t{0xFFF4000000000001});
    const reals_t specials = {-0.0, 0.0, std::numeric_limits<double>::denorm_min(), -4.9e-320,
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              nan_payload, negative_nan, std::numeric_limits<double>::max(), std::nullopt};
    // The ten special rows alone give no grid; with 300 multiples of 0.25 behind them there is
    // one, and the specials must survive inside it. Every seventh multiple is tripled, i = 7
    // giving 5.25 instead of 1.75, which breaks the even spacing.
    for (const bool on_grid : {false, true}) {
        reals_t values = specials;
        if (on_grid)
            for (int i = 0; i < 300; ++i) values.emplace_back(0.25 * (i % 7 == 0 ? 3 * i : i));
        const stored_t s = store(family_double, 2, values);
        EXPECT_EQ(s.grid, on_grid);
        expect_same_bits(s.read_back, values);
    }
}

// Raw values (no grid) cut short anywhere, the last value's bytes included: the read raises
// instead of taking bits past the end, and the rows before keep their slots' memory sound.
TEST_F(RealColumns, NumlenClassRawValuesCutShortRaise) {
    const reals_t values = {1.0 / 3, std::nullopt, -2.5e300, 7.0, std::numeric_limits<double>::quiet_NaN(), 1e-300};
    const stored_t s = store(family_double, 2, values);
    ASSERT_FALSE(s.grid);
    expect_same_bits(s.read_back, values);
    // Tries each proper prefix, from no bytes at all to one byte short. Node and coder are new
    // each time, so nothing from a failed read carries over to the next.
    for (std::size_t cut = 0; cut < s.image.bytes.size(); ++cut) {
        std::vector<std::uint8_t> part(s.image.bytes.begin(), s.image.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        entry_node_t node(column_double, values.size());
        owned_t again(family_double, 2, node.view());
        bit_reader_t rc(part.data(), part.size());
        EXPECT_EQ(engine_error_of([&] { read_stored(*again.object, rc); }), "bit stream overrun") << cut;
    }
}

TEST_F(RealColumns, FloatClassStoresThirtyTwoBitValues) {
    const reals_t values = {1.5, -0.25, std::nullopt, 3.0e38, 1.0e-40};
    const stored_t s = store(family_float, 1, values);
    EXPECT_FALSE(s.grid);
    // The presence part is an 8-bit index, two flag bits and one bit for each of the five rows.
    // The null takes no value bits, which leaves four values and 152 bits in all.
    EXPECT_EQ(s.image.bits, 8u + (8 + 2 + 5) + 1 + 4 * 32);
    reals_t expected;
    // Narrowing rounds values such as 1.0e-40, a float subnormal, so the input itself cannot serve
    // as the expected result.
    for (const auto& v : values) expected.push_back(v ? std::optional<double>(static_cast<float>(*v)) : std::nullopt);
    expect_same_bits(s.read_back, expected);
}

TEST_F(RealColumns, AllNullColumnIsTheBitmapOnly) {
    for (const auto& [family, index] : {std::pair{family_double, 1}, std::pair{family_double, 2}, std::pair{family_float, 1}}) {
        const stored_t s = store(family, index, {std::nullopt, std::nullopt, std::nullopt});
        // In the last byte, 0x03 is two set bits: some row is absent, and all of them are. No bit
        // per row is needed after that and no value follows.
        EXPECT_EQ(s.image.bytes, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(index), 0x01, 0x03}));
        EXPECT_FALSE(s.read_back[0].has_value());
    }
}

TEST_F(RealColumns, StoredMaskIndexReadsAsThePlainBitmap) {
    // Index 01, presence index 02 (the raster variant), bits 1 0 then per row 1 0, grid bit 0,
    // then the one value 2.0 raw.
    std::vector<std::uint8_t> bytes(32, 0);
    bit_writer_t w(bytes.data(), bytes.size());
    w.put_varint(1);
    w.put_varint(2);
    // Bits go out lowest first, so 0b0101 is written as 1, 0, 1, 0: some row is absent, not all
    // are, row 0 is present, row 1 is absent.
    w.put_bits(0b0101, 4);
    w.put_zero();
    w.put_u64(bits_of(2.0));
    bytes.resize(w.finish());
    entry_node_t fresh(column_double, 2);
    fresh.scramble();
    owned_t reader(family_double, 1, fresh.view());
    bit_reader_t r(bytes.data(), bytes.size());
    read_stored(*reader.object, r);
    expect_same_bits(reals_of(fresh), {2.0, std::nullopt});
}

TEST_F(RealColumns, DamagedResidualRaises) {
    // A grid of origin 1, step 1; k in width 0 (offsets, base 0), a residual of -2^52 (offsets,
    // width 0, base -2^52): the significand of 1.0 (2^52) plus it is 0.
    std::vector<std::uint8_t> bytes(64, 0);
    bit_writer_t w(bytes.data(), bytes.size());
    w.put_varint(1);
    w.put_varint(1);
    w.put_zero();  // no row absent
    w.put_one();   // grid
    // Origin and step are both 1.0, so k = 0 puts the row's grid point at 1.0.
    w.put_u64(bits_of(1.0));
    w.put_u64(bits_of(1.0));
    // Written as 0 then 1, the pair selects the offsets form. Six width bits of 0 then mean that
    // each value equals the 64-bit base that follows and takes no bits of its own.
    w.put_bits(0b10, 2);
    w.put_bits(0, 6);
    w.put_u64(0);
    w.put_bits(0b10, 2);
    w.put_bits(0, 6);
    w.put_u64(static_cast<std::uint64_t>(-(std::int64_t{1} << 52)));
    w.put_one();  // the row's residual is not 0
    bytes.resize(w.finish());
    entry_node_t fresh(column_double, 1);
    owned_t reader(family_double, 1, fresh.view());
    bit_reader_t r(bytes.data(), bytes.size());
    EXPECT_EQ(engine_error_of([&] { read_stored(*reader.object, r); }), "real column: bad residual");
    // A residual pushing the exponent out of range.
    const gridData grid{std::numeric_limits<double>::max(), 1.0};
    // With k = 0 the grid point is the largest double, exponent 2046 and significand 2^53 - 1.
    // Adding 2^53 gives 2^54 - 1; one shift right brings that below 2^53 and raises the exponent
    // to 2047, which belongs to infinities and NaNs.
    EXPECT_EQ(engine_error_of([&] { reconstruct_full(0, std::int64_t{1} << 53, grid); }), "real column: bad residual");
    // Residuals no writer makes (they stay below 2^60), though the value they would give is a
    // double: refused, up to the largest, whose sum with a significand would overflow.
    for (const std::int64_t residual : {std::int64_t{1} << 60, std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_EQ(engine_error_of([&] { reconstruct_full(0, residual, gridData{1.0, 1.0}); }), "real column: bad residual")
            << residual;
    }
    // Truncated, in both grid forms.
    for (const std::int32_t index : {1, 2}) {
        const stored_t s = store(family_double, index, decimal_values(150));
        ASSERT_TRUE(s.grid);
        // The copy needs images longer than 40 bytes. What is kept is 320 bits, about two for each
        // of the 150 rows.
        std::vector<std::uint8_t> cut(s.image.bytes.begin(), s.image.bytes.begin() + 40);
        entry_node_t node(column_double, 150);
        owned_t again(family_double, 1, node.view());
        bit_reader_t rc(cut.data(), cut.size());
        EXPECT_EQ(engine_error_of([&] { read_stored(*again.object, rc); }), "bit stream overrun") << index;
    }
}

// The full-form residual rebuilt one normalising shift at a time; nullopt for a residual no
// value can have.
std::optional<double> rebuilt_by_steps(std::int64_t k, std::int64_t residual, const gridData& grid) {
    const double r = static_cast<double>(k) * grid.step + grid.origin;
    // A zero residual takes the grid point as it is, even when that point is zero or subnormal;
    // the normality test below applies to other residuals.
    if (residual == 0) return r;
    const std::uint64_t rb = bits_of(r);
    const std::int64_t limit = std::int64_t{1} << 60;
    // Zero and subnormal points have no implicit leading bit to restore. The bound on the residual
    // also keeps the sum below from overflowing.
    if (!std::isnormal(r) || residual >= limit || residual <= -limit) return std::nullopt;
    // With its implicit bit restored the significand lies between 2^52 and 2^53 - 1, and the
    // residual counts units of its last place.
    const std::int64_t s = static_cast<std::int64_t>((rb & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52)) + residual;
    // Must precede the shifts: the first loop would never end on zero, and a negative sum would
    // become a huge unsigned number.
    if (s <= 0) return std::nullopt;
    auto u = static_cast<std::uint64_t>(s);
    std::int32_t e = static_cast<std::int32_t>((rb >> 52) & 0x7FF);
    // Each doubling costs one in the exponent. For grid point 1.0 and residual -2^51, the sum 2^51
    // is shifted once to 2^52 while the exponent goes from 1023 to 1022, which gives 0.5.
    for (; u < (std::uint64_t{1} << 52); u <<= 1) --e;
    // Low bits shifted out here are dropped, not rounded, and the tested function has to agree
    // with that.
    for (; u >= (std::uint64_t{1} << 53); u >>= 1) ++e;
    // Biased exponents 1 to 2046 are the normal doubles; 0 means zero or subnormal, 2047 infinity
    // or NaN.
    if (e < 1 || e > 2046) return std::nullopt;
    return std::bit_cast<double>((rb & (std::uint64_t{1} << 63)) | (static_cast<std::uint64_t>(e) << 52) |
                                 (u & ((std::uint64_t{1} << 52) - 1)));
}

TEST(GridResiduals, FullFormRebuildMatchesStepByStepNormalising) {
    // Residuals of every size, either sign, around grid points of both signs and of exponents
    // near either end of the range.
    std::mt19937_64 random(5);
    // The second grid's steps vanish beside -3, so its points all round to -3.0. In the last one,
    // k from -2 to 2 gives zero or subnormal points, 2e-308 being below the smallest normal
    // double.
    const gridData grids[] = {{0.0, 0.1}, {-3.0, 1e-300}, {1e300, 1e300}, {0.0, 1e-308}};
    std::size_t errors = 0;
    for (const gridData& grid : grids) {
        for (int i = 0; i < 2000; ++i) {
            const std::int64_t k = static_cast<std::int64_t>(random() % 2000) - 1000;
            const std::int32_t bits = static_cast<std::int32_t>(random() % 61);
            // Choosing the bit length first gives small and large residuals equal weight. Length 0
            // makes the mask and the residual 0; length 60 stays below 2^60, so refusals here come
            // from the grid point, the sum or the exponent, not from the bound.
            const std::int64_t magnitude = static_cast<std::int64_t>(random() & ((std::uint64_t{1} << bits) - 1));
            const std::int64_t residual = random() % 2 ? magnitude : -magnitude;
            const std::optional<double> expected = rebuilt_by_steps(k, residual, grid);
            if (!expected) {
                ++errors;
                EXPECT_EQ(engine_error_of([&] { reconstruct_full(k, residual, grid); }), "real column: bad residual");
                continue;
            }
            EXPECT_EQ(bits_of(reconstruct_full(k, residual, grid)), bits_of(*expected)) << k << " " << residual;
        }
    }
    // Proves that the refusing branch was really taken, since the loop would also pass without
    // reaching it.
    EXPECT_GT(errors, 100u);
}

TEST(GridSearch, RegularSequenceFindsNoGridAndDuplicatesAreIgnored) {
    std::vector<double> regular;
    for (int i = 0; i < 50; ++i) regular.push_back(1.5 + 2.0 * i);
    gridData grid;
    EXPECT_FALSE(findGrid(regular.data(), regular.size(), grid));
    // Duplicates and one step of twice the size: the grid is the step.
    std::vector<double> values = {0.0, 0.0, 0.5, 1.0, 1.0, 2.0, 2.5, 3.5};
    ASSERT_TRUE(findGrid(values.data(), values.size(), grid));
    EXPECT_DOUBLE_EQ(grid.origin, 0.0);
    EXPECT_DOUBLE_EQ(grid.step, 0.5);
    // NaN and infinities are never sorted nor quantized by the search.
    std::vector<double> odd = {std::nan(""), 1.0, 2.0, 4.0, std::numeric_limits<double>::infinity()};
    // The finite values 1, 2 and 4 remain, with gaps of 1 and 2, so the step is 1.
    ASSERT_TRUE(findGrid(odd.data(), odd.size(), grid));
    EXPECT_DOUBLE_EQ(grid.step, 1.0);
}

TEST(GridSearch, RatioOfSimpleFractions) {
    std::int64_t n = 0, d = 0;
    // The ratio is the second argument over the first, 0.3 / 0.2 = 3 / 2, found although neither
    // number is exact in binary.
    ASSERT_TRUE(ratioOf(0.2, 0.3, n, d));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(d, 2);
    ASSERT_TRUE(ratioOf(1.0, 1.0, n, d));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(d, 1);
    EXPECT_FALSE(ratioOf(1.0, 1000.0, n, d));  // exponents too far apart
    EXPECT_FALSE(ratioOf(0.0, 1.0, n, d));
}

struct real_class_t {
    compressor_family_t family;
    std::int32_t index;
};

class RealRoundTrip : public RealColumns, public ::testing::WithParamInterface<real_class_t> {};

TEST_P(RealRoundTrip, KeepsEveryValueThroughANodeImage) {
    const real_class_t k = GetParam();
    const bool as_float = k.family == family_float;
    std::mt19937_64 random(11);
    reals_t sorted, noise, mixed;
    for (int i = 0; i < 150; ++i) {
        sorted.emplace_back(1000.0 + 0.125 * i * i);
        // The mask clears the sign and the lowest exponent bit, so the exponent cannot reach 2047
        // and each pattern is a finite double.
        noise.emplace_back(std::bit_cast<double>(random() & 0x7FEFFFFFFFFFFFFFull));
        if (i % 4 == 0)
            mixed.emplace_back();
        else
            mixed.emplace_back(std::round(std::sin(i) * 1e6) / 100);
    }
    const std::vector<std::pair<const char*, reals_t>> sets = {
        {"empty", {}},
        {"all null", {std::nullopt, std::nullopt}},
        {"constant", reals_t(130, std::optional<double>(2.75))},
        {"sorted", sorted},
        {"random", noise},
        {"cents with nulls", mixed},
        {"extremes", {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), -0.0,
                      std::numeric_limits<double>::min(), std::nan("7"), std::numeric_limits<double>::infinity()}},
    };
    for (const auto& [name, values_in] : sets) {
        // Four routes to a column: 0 appends in order, 1 inserts the middle row last, 2 removes
        // the first row that has a value, 3 appends one row more and undoes it. Each must leave an
        // image of exactly the rows in values.
        for (int edit = 0; edit < 4; ++edit) {
            SCOPED_TRACE(std::string(name) + " edit " + std::to_string(edit));
            // For the float class the input is narrowed beforehand; otherwise rounding alone would
            // fail the bit comparison at the end.
            reals_t values = values_in;
            if (as_float)
                for (auto& v : values)
                    if (v) v = static_cast<double>(static_cast<float>(*v));
            const std::size_t n = values.size();
            // The extra row n holds 99.0. Edit 3 appends and undoes it, the other edits never give
            // it to the coder, and it is dropped before writing.
            entry_node_t node(column_double, n + 1);
            reals_t all = values;
            all.emplace_back(99.0);
            set_reals(node, all);
            owned_t c(k.family, k.index, node.view());
            if (edit == 1 && n != 0) {
                for (std::uint32_t r = 0; r < n; ++r)
                    if (r != n / 2) c->append(r);
                c->insert(static_cast<std::uint32_t>(n / 2));
            } else {
                for (std::uint32_t r = 0; r < n; ++r) c->append(r);
            }
            if (edit == 2 && n != 0) {
                std::size_t first = 0;
                while (first < n && !values[first]) ++first;
                if (first < n) {
                    // The coder is told while the row is still in the node; node and expected
                    // values then drop it too, so all three stay in step. A set without values,
                    // such as "all null", removes nothing.
                    c->remove(static_cast<std::uint32_t>(first));
                    node.drop(first);
                    values.erase(values.begin() + static_cast<std::ptrdiff_t>(first));
                }
            }
            if (edit == 3) {
                c->append_saved(static_cast<std::uint32_t>(n));
                c->undo_append(static_cast<std::uint32_t>(n), true);
            }
            node.drop(node.size() - 1);
            const image_t image = write_image(*c.object);
            entry_node_t fresh(column_double, values.size());
            fresh.scramble();
            owned_t reader(k.family, 1, fresh.view());
            read_image(*reader.object, image);
            expect_same_bits(reals_of(fresh), values);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClass, RealRoundTrip,
                         ::testing::Values(real_class_t{family_double, 1}, real_class_t{family_double, 2},
                                           real_class_t{family_float, 1}),
                         [](const auto& info) {
                             // Test names may hold just letters, digits and underscores, so the
                             // name is built from the two numbers.
                             return "family" + std::to_string(info.param.family) + "_index" + std::to_string(info.param.index);
                         });

}  // namespace
}  // namespace kvd

namespace kvd {
namespace {

// A column on a grid (quarter steps) with one value of each awkward kind among its points: the
// sign of zero, NaN payloads, the smallest and largest magnitudes and both infinities read back
// bit for bit in every class, whether the class keeps a grid or not.
TEST_F(RealColumns, SpecialValuesAmongGridPointsKeepTheirBits) {
    // The last entry is 2^58, itself a multiple of the quarter step but about 2^60 steps from the
    // other points.
    const double specials[] = {-0.0,
                               0.0,
                               std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::max(),
                               -std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}),
                               std::bit_cast<double>(std::uint64_t{0xFFF8000000ABCDEF}),
                               1e-300,
                               0.25 * (1ull << 60)};
    const std::pair<compressor_family_t, std::int32_t> classes[] = {{family_double, 1}, {family_double, 2}, {family_float, 1}};
    for (const auto& [family, index] : classes)
        for (const double special : specials)
            for (const std::size_t at : {std::size_t{0}, std::size_t{77}, std::size_t{149}}) {
                SCOPED_TRACE(::testing::Message() << "class " << family << "/" << index << " value " << special << " at " << at);
                reals_t values;
                // Since 37 and 160 share no factor, the 150 points are distinct. They run between
                // -20 and 19.75 and are exact as floats too.
                for (int i = 0; i < 150; ++i) values.emplace_back(-20.0 + 0.25 * ((i * 37) % 160));
                values[at] = special;
                // Narrowing changes some of the specials themselves: 1e-300 becomes 0 as a float.
                if (family == family_float)
                    for (auto& v : values) v = static_cast<double>(static_cast<float>(*v));
                expect_same_bits(store(family, index, values).read_back, values);
            }
}

}  // namespace
}  // namespace kvd
