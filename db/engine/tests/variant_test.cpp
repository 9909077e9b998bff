/*
 * Checks that a variant holds, copies, assigns, compares, visits and releases a value of each of
 * the 13 type codes, and that the tables behind it have no gaps. The parameterised tests run once
 * per row of type_cases(), whose factories build a smaller and a larger value; the single tests
 * then cover particular points such as NaN, moved strings and a stream's position. Ownership is
 * watched from outside: a test keeps its own handle to a blob or string and expects ref_count() to
 * be 2 while the variant shares it and 1 once the variant has let go.
 */
#include "db/engine/variant.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/engine/type_registry.h"

namespace {

// Has to match the text raised by throw_invalid_variant_type character for character, since the
// tests compare the whole string.
constexpr const char* invalid_type_text = "kvd_variant_t::Get() Invalid variant type";

// Records which operation of the visitor ran, by its place in the interface (0 blob stream ...
// 13 empty), and the address it was given.
class recording_visitor_t final : public kvd::BaseVisitor {
public:
    // -1 means that no operation has run yet; hit() relies on it to notice a second call.
    int slot = -1;
    const void* address = nullptr;

    void visit_blob_stream(const kvd::blob_io_t* v) override { hit(0, v); }
    void visit_raster(const kvd::raster_t* v) override { hit(1, v); }
    void visit_datetime(const ravel::datetime_t* v) override { hit(2, v); }
    void visit_rect(const kvd::visit_rect_t* v) override { hit(3, v); }
    void visit_guid(const kvd::guid_t* v) override { hit(4, v); }
    void visit_int64(const std::int64_t* v) override { hit(5, v); }
    void visit_blob(const ravel::blob_t* v) override { hit(6, v); }
    void visit_shape(const ravel::shp_t* v) override { hit(7, v); }
    void visit_string(const ravel::str_t* v) override { hit(8, v); }
    void visit_double(const double* v) override { hit(9, v); }
    void visit_float(const float* v) override { hit(10, v); }
    void visit_int(const std::int32_t* v) override { hit(11, v); }
    void visit_short(const std::int16_t* v) override { hit(12, v); }
    void visit_empty(const void* v) override { hit(13, v); }

private:
    // The expectation does not end the test, so after a second visit slot and address describe the
    // later call.
    void hit(int s, const void* v)
    {
        EXPECT_EQ(slot, -1) << "a second visit";
        slot = s;
        address = v;
    }
};

// Gives the text the action threw, or a fixed marker when it returned normally, so one string
// comparison covers both outcomes. Only a thrown const char* is caught; an exception of another
// type passes on to the caller.
std::string raised_text(const std::function<void()>& action)
{
    try {
        action();
    } catch (const char* text) {
        return text;
    }
    return "(nothing raised)";
}

ravel::shp_t point_shape(double x, double y)
{
    ravel::shp_t shape;
    const std::int32_t code = 1;  // point record: type word, then x and y
    // 4 + 8 + 8 bytes. The doubles land at offsets 4 and 12, where they need not be aligned, so
    // they are copied bytewise instead of stored through a double pointer.
    std::uint8_t bytes[20];
    std::memcpy(bytes, &code, 4);
    std::memcpy(bytes + 4, &x, 8);
    std::memcpy(bytes + 12, &y, 8);
    shape.assign(bytes, sizeof bytes);
    return shape;
}

// Bytes 1 to 15 hold their own index and only byte 0 varies, so the order of two such guids rests
// on their first byte alone.
kvd::guid_t guid_with(std::uint8_t first)
{
    kvd::guid_t g;
    for (int i = 0; i < 16; ++i)
        g.bytes[i] = static_cast<std::uint8_t>(i);
    g.bytes[0] = first;
    return g;
}

// One case per type code: a factory for a smaller and a larger value (equal for the types
// whose values always compare equal), the visitor slot, and a check of a read value.
struct type_case_t {
    kvd_value_type code;
    const char* name;
    // Builds a fresh variant on each call, so a test may change or move from one without affecting
    // another.
    std::function<kvd_variant_t(bool larger)> make;
    int visit_slot;
    // The tests negate this for the reversed operands. The 0 in the shape row is never compared,
    // because ComparesByItsTypeOrder handles shapes in a branch of its own.
    int larger_compares;  // Compare(smaller, larger)
};

const std::vector<type_case_t>& type_cases()
{
    // Several values are picked to expose a wrong comparison. 1LL << 40 and its negative both have
    // 32 zero low bits, so an order that dropped the upper half would give 0 instead of -1; u"B"
    // and u"b" would be equal if case were ignored.
    static const std::vector<type_case_t> cases = {
        {kvd_empty, "empty", [](bool) { return kvd_variant_t(); }, 13, 0},
        {kvd_short, "short",
         [](bool l) { return kvd_variant_t(static_cast<std::int16_t>(l ? 7 : -7)); }, 12, -1},
        {kvd_int, "int", [](bool l) { return kvd_variant_t(std::int32_t{l ? 70000 : -70000}); },
         11, -1},
        {kvd_int64, "int64",
         [](bool l) { return kvd_variant_t(std::int64_t{l ? (1LL << 40) : -(1LL << 40)}); }, 5,
         -1},
        {kvd_float, "float", [](bool l) { return kvd_variant_t(l ? 2.5f : 1.5f); }, 10, -1},
        {kvd_double, "double", [](bool l) { return kvd_variant_t(l ? 2.0 : 1.0); }, 9, -1},
        {kvd_string, "string",
         [](bool l) { return kvd_variant_t(ravel::str_t(l ? u"b" : u"B")); }, 8, -1},
        {kvd_shape, "shape", [](bool l) { return kvd_variant_t(point_shape(l ? 2 : 1, 0)); }, 7,
         0},
        {kvd_blob, "blob",
         [](bool l) {
             // The blobs differ only in the last byte, 0x7F against 0x80. Read as signed bytes
             // these are 127 and -128, which would turn the expected -1 into 1.
             const std::uint8_t bytes[] = {1, 2, static_cast<std::uint8_t>(l ? 0x80 : 0x7F)};
             return kvd_variant_t(ravel::blob_t(bytes, sizeof bytes));
         },
         6, -1},
        {kvd_guid, "guid", [](bool l) { return kvd_variant_t(guid_with(l ? 0x80 : 0x7F)); }, 4,
         -1},
        {kvd_datetime, "datetime",
         [](bool l) { return kvd_variant_t(ravel::datetime_t(l ? 5 : -5)); }, 2, -1},
        {kvd_raster, "raster",
         [](bool l) {
             // The widths differ, yet 0 is expected, because rasters have no order and compare
             // equal whatever they hold.
             kvd::raster_t r;
             r.set_width(l ? 20 : 10);
             return kvd_variant_t(r);
         },
         1, 0},
        {kvd_blob_stream, "blob stream",
         [](bool l) {
             // The streams hold 2 and 3 bytes and still have to compare equal.
             const std::uint8_t bytes[] = {9, 8, 7};
             return kvd_variant_t(kvd::blob_io_t(ravel::blob_t(bytes, l ? 3 : 2)));
         },
         0, 0},
    };
    return cases;
}

class VariantType : public ::testing::TestWithParam<int> {
protected:
    // The test parameter is a row number in type_cases(), not a type code; tests take the code
    // from the row.
    const type_case_t& c() const { return type_cases()[GetParam()]; }
};

TEST_P(VariantType, HoldsItsTypeCode)
{
    EXPECT_EQ(c().make(false).type(), c().code);
}

TEST_P(VariantType, CopyAndAssignmentKeepTypeAndCompareEqual)
{
    const kvd_variant_t original = c().make(true);
    const kvd_variant_t copy(original);
    EXPECT_EQ(copy.type(), c().code);
    EXPECT_EQ(copy.Compare(original), 0);

    // Assignment over a variant of another type (a string) retypes it.
    kvd_variant_t target(ravel::str_t(u"other"));
    // In the string row both sides already have the same type, so there this runs as a same-type
    // assignment.
    target = original;
    EXPECT_EQ(target.type(), c().code);
    EXPECT_EQ(target.Compare(original), 0);

    // Same-type assignment.
    kvd_variant_t same = c().make(false);
    same = original;
    EXPECT_EQ(same.Compare(original), 0);
}

TEST_P(VariantType, ComparesByItsTypeOrder)
{
    const kvd_variant_t small = c().make(false);
    const kvd_variant_t large = c().make(true);
    // An example of why coordinates do not decide: on a little-endian machine x = 1.0 is stored
    // ending in F0 3F and x = 2.0 ending in 00 40, so the first byte that differs is the larger
    // one in the point with the smaller x.
    if (c().code == kvd_shape) {
        // Shapes order by their stored bytes, not by coordinates: only the two directions
        // must disagree.
        const int forward = small.Compare(large);
        EXPECT_NE(forward, 0);
        EXPECT_EQ(large.Compare(small), -forward);
        return;
    }
    EXPECT_EQ(small.Compare(large), c().larger_compares);
    EXPECT_EQ(large.Compare(small), -c().larger_compares);
    EXPECT_EQ(small.Compare(small), 0);
}

TEST_P(VariantType, AcceptCallsTheOperationOfItsType)
{
    const kvd_variant_t v = c().make(true);
    recording_visitor_t visitor;
    v.Accept(visitor);
    EXPECT_EQ(visitor.slot, c().visit_slot);
    // The visitor has to receive the variant's own storage, not a temporary copy. This holds for
    // the empty row too, where visit_empty is given the storage address although no value lives
    // there.
    EXPECT_EQ(visitor.address, v.storage());
}

TEST_P(VariantType, GetOfAnyOtherTypeRaisesTheExactText)
{
    kvd_variant_t v = c().make(true);
    // Maps a run-time type code to the Get call for the matching C++ type. The returned closures
    // refer to v, which outlives them, and not to the parameter asked, which is gone by the time
    // they run.
    const auto wrong = [&](kvd_value_type asked) -> std::function<void()> {
        switch (asked) {
        case kvd_short: return [&] { v.Get<std::int16_t>(); };
        case kvd_int: return [&] { v.Get<std::int32_t>(); };
        case kvd_int64: return [&] { v.Get<std::int64_t>(); };
        case kvd_float: return [&] { v.Get<float>(); };
        case kvd_double: return [&] { v.Get<double>(); };
        case kvd_string: return [&] { v.Get<ravel::str_t>(); };
        case kvd_shape: return [&] { v.Get<ravel::shp_t>(); };
        case kvd_blob: return [&] { v.Get<ravel::blob_t>(); };
        case kvd_guid: return [&] { v.Get<kvd::guid_t>(); };
        case kvd_datetime: return [&] { v.Get<ravel::datetime_t>(); };
        case kvd_raster: return [&] { v.Get<kvd::raster_t>(); };
        case kvd_blob_stream: return [&] { v.Get<kvd::blob_io_t>(); };
        default: return [] {};
        }
    };
    // Starts at 1 because no C++ type is mapped to the empty code. An empty variant therefore
    // raises for all 12 types asked, and each other row raises for 11 and succeeds once.
    for (int asked = 1; asked < kvd::value_type_count; ++asked) {
        const std::string text = raised_text(wrong(static_cast<kvd_value_type>(asked)));
        if (asked == c().code)
            EXPECT_EQ(text, "(nothing raised)") << "asked type " << asked;
        else
            EXPECT_EQ(text, invalid_type_text) << "asked type " << asked;
    }
}

// The range is half open and yields 0 to 12, one number per row. A row added to type_cases() is
// not run by these tests until the upper bound grows with it.
INSTANTIATE_TEST_SUITE_P(AllTypeCodes, VariantType, ::testing::Range(0, 13),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "blob stream" becomes "blob_stream".
                             std::string name = type_cases()[info.param].name;
                             for (char& ch : name)
                                 if (ch == ' ')
                                     ch = '_';
                             return name;
                         });

TEST(Variant, GetReturnsTheHeldValues)
{
    EXPECT_EQ(kvd_variant_t(std::int16_t{-3}).Get<std::int16_t>(), -3);
    EXPECT_EQ(kvd_variant_t(std::int32_t{123456}).Get<std::int32_t>(), 123456);
    // Bit 50 lies beyond 32 bits, so a value narrowed on its way in or out would come back as 0.
    EXPECT_EQ(kvd_variant_t(std::int64_t{1} << 50).Get<std::int64_t>(), std::int64_t{1} << 50);
    EXPECT_EQ(kvd_variant_t(0.25f).Get<float>(), 0.25f);
    EXPECT_EQ(kvd_variant_t(0.125).Get<double>(), 0.125);
    EXPECT_TRUE(kvd_variant_t(ravel::str_t(u"text")).Get<ravel::str_t>() == u"text");
    EXPECT_EQ(kvd_variant_t(ravel::datetime_t(42)).Get<ravel::datetime_t>().value(), 42);
    EXPECT_TRUE(kvd_variant_t(guid_with(5)).Get<kvd::guid_t>() == guid_with(5));
    // Compare calls all rasters equal, so a copied raster is checked by reading back one of its
    // fields.
    kvd::raster_t raster;
    raster.set_height(9);
    EXPECT_EQ(kvd_variant_t(raster).Get<kvd::raster_t>().height(), 9);
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    const kvd_variant_t stream(kvd::blob_io_t(ravel::blob_t(bytes, 4)));
    EXPECT_EQ(stream.Get<kvd::blob_io_t>().size(), 4u);
}

TEST(Variant, NoConversionBetweenNumberTypes)
{
    // The value 1 would fit each type asked for below without loss; Get still raises, because it
    // goes by the type code and not by the value.
    const kvd_variant_t small(std::int16_t{1});
    EXPECT_EQ(raised_text([&] { small.Get<std::int32_t>(); }), invalid_type_text);
    const kvd_variant_t integer(std::int32_t{1});
    EXPECT_EQ(raised_text([&] { integer.Get<double>(); }), invalid_type_text);
    EXPECT_EQ(raised_text([&] { integer.Get<std::int64_t>(); }), invalid_type_text);
}

TEST(Variant, StringOverDoubleAndBackReleasesTheString)
{
    const std::uint8_t bytes[] = {1, 2, 3};
    const ravel::blob_t blob(bytes, sizeof bytes);
    kvd_variant_t v(1.5);
    v = blob;
    EXPECT_EQ(v.type(), kvd_blob);
    EXPECT_EQ(blob.ref_count(), 2);  // shared with the variant
    // A double needs no cleanup, but the blob it replaces does. Were the storage merely
    // overwritten, the count below would stay at 2.
    v = 2.5;
    EXPECT_EQ(v.type(), kvd_double);
    EXPECT_EQ(v.Get<double>(), 2.5);
    EXPECT_EQ(blob.ref_count(), 1);

    v = ravel::str_t(u"text");
    EXPECT_EQ(v.type(), kvd_string);
    EXPECT_TRUE(v.Get<ravel::str_t>() == u"text");
    v = 3.5;
    EXPECT_EQ(v.type(), kvd_double);
}

TEST(Variant, MovedStringIsTakenOverOverAnyHeldValue)
{
    kvd_variant_t v(std::int32_t{7});
    ravel::str_t first(u"first");
    v = std::move(first);
    EXPECT_EQ(v.type(), kvd_string);
    EXPECT_TRUE(v.Get<ravel::str_t>() == u"first");
    EXPECT_FALSE(first.has_representation());  // taken over, not shared

    const ravel::str_t kept(u"second");
    // Shares its text with `kept`, so the count is 2 before the move. A move leaves it at 2, while
    // a copy into the variant would make it 3, as `second` is still in scope.
    ravel::str_t second(kept);
    v = std::move(second);  // over a string: the old text is released
    EXPECT_TRUE(v.Get<ravel::str_t>() == u"second");
    EXPECT_EQ(kept.ref_count(), 2);  // the variant and `kept`
    v = std::int64_t{4};
    EXPECT_EQ(kept.ref_count(), 1);
    EXPECT_EQ(v.Get<std::int64_t>(), 4);

    const std::uint8_t bytes[] = {1};
    v = ravel::blob_t(bytes, 1);
    v = ravel::str_t(u"third");  // a temporary over a blob
    EXPECT_EQ(v.type(), kvd_string);
    EXPECT_TRUE(v.Get<ravel::str_t>() == u"third");
}

// With a NaN on either side both a == b and a < b are false, so the comparison falls through to 1.
// Swapping the operands therefore does not flip the sign, and a NaN does not even compare equal to
// itself.
TEST(Variant, RealOrderPutsNaNAfterEverything)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(kvd_variant_t(nan).Compare(kvd_variant_t(nan)), 1);
    EXPECT_EQ(kvd_variant_t(nan).Compare(kvd_variant_t(1.0)), 1);
    EXPECT_EQ(kvd_variant_t(1.0).Compare(kvd_variant_t(nan)), 1);
    EXPECT_EQ(kvd_variant_t(1.0).Compare(kvd_variant_t(2.0)), -1);
    EXPECT_EQ(kvd_variant_t(std::nanf("")).Compare(kvd_variant_t(0.0f)), 1);
}

TEST(Variant, GuidsCompareAsUnsignedBytes)
{
    // As signed bytes 0x80 would be -128 and sort before 0x7F.
    EXPECT_EQ(kvd_variant_t(guid_with(0x80)).Compare(kvd_variant_t(guid_with(0x7F))), 1);
}

TEST(Variant, StringsCompareCaseSensitively)
{
    EXPECT_NE(kvd_variant_t(ravel::str_t(u"abc")).Compare(kvd_variant_t(ravel::str_t(u"ABC"))), 0);
}

TEST(Variant, DifferentTypesOrderByTypeCode)
{
    // The values 100 and 1 are never looked at: the type codes differ, and short has the lower
    // one.
    EXPECT_EQ(kvd_variant_t(std::int16_t{100}).Compare(kvd_variant_t(std::int32_t{1})), -1);
    EXPECT_EQ(kvd_variant_t(ravel::str_t(u"a")).Compare(kvd_variant_t()), 1);
}

TEST(Variant, ClearDestroysTheValue)
{
    const std::uint8_t bytes[] = {1};
    const ravel::blob_t blob(bytes, 1);
    kvd_variant_t v(blob);
    // The count checked below shows that clear() releases the blob at once, not when the variant
    // goes out of scope.
    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(blob.ref_count(), 1);
}

// Each setter returns the variant, so its type can be read in the same expression. The argument 1
// is an int in each number case, and it is the setter's name that decides the stored type.
TEST(Variant, SetterNamesAssignTheirTypes)
{
    kvd_variant_t v;
    EXPECT_EQ(v.set_short(1).type(), kvd_short);
    EXPECT_EQ(v.set_int64(1).type(), kvd_int64);
    EXPECT_EQ(v.set_float(1).type(), kvd_float);
    EXPECT_EQ(v.set_blob(ravel::blob_t()).type(), kvd_blob);
    EXPECT_EQ(v.set_raster(kvd::raster_t()).type(), kvd_raster);
    EXPECT_EQ(v.set_blob_stream(kvd::blob_io_t()).type(), kvd_blob_stream);
    EXPECT_EQ((v = std::int32_t{1}).type(), kvd_int);
}

TEST(Variant, CopiedBlobStreamReadsFromWhereTheOriginalStood)
{
    const std::uint8_t bytes[] = {10, 20, 30, 40};
    kvd_variant_t v(kvd::blob_io_t(ravel::blob_t(bytes, 4)));
    std::uint8_t got[4] = {};
    // Moves the position to 1 before the copy is made, so a copy that started again from the
    // beginning would be noticed.
    ASSERT_EQ(v.Get<kvd::blob_io_t>().read(got, 1), 1);
    const kvd_variant_t copy(v);
    EXPECT_EQ(copy.Get<kvd::blob_io_t>().position(), 1u);
    kvd_variant_t other(copy);
    // Four bytes are asked for but only 20, 30 and 40 remain after position 1, so the read reports
    // 3 and fills got[0] to got[2].
    ASSERT_EQ(other.Get<kvd::blob_io_t>().read(got, 4), 3);
    EXPECT_EQ(got[0], 20);
    EXPECT_EQ(got[2], 40);
}

// A value handed to a variant may be a part of the value the variant holds (a raster's pixel
// or opacity buffer, a blob stream's local blob): the variant takes it before giving up what
// held it.
TEST(Variant, AssignedAPartOfItsOwnValueKeepsThatPart)
{
    const std::uint8_t bytes[] = {11, 22, 33};
    const ravel::blob_t expected(bytes, sizeof bytes);
    const auto raster_with = [&](bool opacity) {
        kvd::raster_t r;
        (opacity ? r.alpha() : r.pixels()) = expected;
        return kvd_variant_t(r);
    };
    const struct {
        const char* what;
        kvd_variant_t held;
        std::function<const ravel::blob_t&(const kvd_variant_t&)> part;
    } cases[] = {
        {"raster pixels", raster_with(false),
         [](const kvd_variant_t& v) -> const ravel::blob_t& { return v.Get<kvd::raster_t>().pixels(); }},
        {"raster opacity", raster_with(true),
         [](const kvd_variant_t& v) -> const ravel::blob_t& { return v.Get<kvd::raster_t>().alpha(); }},
        {"blob stream's local blob", kvd_variant_t(kvd::blob_io_t(ravel::blob_t(bytes, sizeof bytes))),
         [](const kvd_variant_t& v) -> const ravel::blob_t& { return *v.Get<kvd::blob_io_t>().local(); }},
    };
    for (const auto& c : cases) {
        // Works on a copy, because the assignment below replaces the value the part belongs to.
        kvd_variant_t v(c.held);
        // The right side refers into v's own storage. The held raster or stream is destroyed
        // during the assignment, so a blob read only after that would already be gone.
        v = c.part(v);
        ASSERT_EQ(v.type(), kvd_blob) << c.what;
        EXPECT_TRUE(v.Get<ravel::blob_t>() == expected) << c.what;
    }
}

// Every type over every other: the variant takes the source's type and value, and what it held
// before is destroyed by its own type's table (a blob it held is released; a leak or a value
// destroyed as the wrong type shows under the sanitizers).
TEST(Variant, EveryTypeAssignedOverEveryOtherTakesTheSourcesValue)
{
    const std::uint8_t bytes[] = {5, 6, 7};
    const ravel::blob_t watched(bytes, sizeof bytes);
    // 13 types over 13 types gives 169 pairs, including each type over itself; the trace names the
    // pair that fails.
    for (const type_case_t& from : type_cases()) {
        for (const type_case_t& to : type_cases()) {
            SCOPED_TRACE(std::string(from.name) + " <- " + to.name);
            const kvd_variant_t source = to.make(true);

            kvd_variant_t target = from.make(false);
            target = source;
            EXPECT_EQ(target.type(), to.code);
            EXPECT_EQ(target.Compare(source), 0);

            // Through the typed assignment, over a variant holding a blob that must be let go.
            kvd_variant_t typed(watched);
            ASSERT_EQ(watched.ref_count(), 2);
            // Releases the shared blob in each row, the blob row included, since that row's
            // factory builds a blob with bytes of its own.
            typed = from.make(false);
            typed = source;
            EXPECT_EQ(watched.ref_count(), 1);
            EXPECT_EQ(typed.type(), to.code);
            EXPECT_EQ(typed.Compare(source), 0);

            // And back again, then onto itself.
            typed = from.make(false);
            EXPECT_EQ(typed.type(), from.code);
            // Both type codes are equal here, so the same-type assignment runs with source and
            // destination being one object and must leave the value intact.
            typed = *&typed;
            EXPECT_EQ(typed.type(), from.code);
            EXPECT_EQ(typed.Compare(from.make(false)), 0);
        }
    }
}

// A variant handed its own string, by copy or by move, keeps the text.
TEST(Variant, ItsOwnStringAssignedOrMovedBackKeepsTheText)
{
    kvd_variant_t v(ravel::str_t(u"abc"));
    // Source and target are the same string object. An assignment that released the old text
    // before taking the new one would lose both.
    v = v.Get<ravel::str_t>();
    EXPECT_TRUE(v.Get<ravel::str_t>() == u"abc");
    // A move that emptied its source after taking the text would empty the target as well.
    v = std::move(v.Get<ravel::str_t>());
    ASSERT_EQ(v.type(), kvd_string);
    EXPECT_TRUE(v.Get<ravel::str_t>() == u"abc");
}

// The table entries start out as null, so a type code the registration chain skipped shows up here
// as a null entry instead of as a crash in a later call.
TEST(TypeRegistry, EveryTableHasAnEntryForEveryTypeCode)
{
    const kvd::value_type_tables_t& t = kvd::value_type_tables();
    for (int code = 0; code < kvd::value_type_count; ++code) {
        EXPECT_NE(t.accept[code], nullptr) << code;
        EXPECT_NE(t.retype[code], nullptr) << code;
        EXPECT_NE(t.assign[code], nullptr) << code;
        EXPECT_NE(t.compare[code], nullptr) << code;
        EXPECT_NE(t.destroy[code], nullptr) << code;
        EXPECT_NE(t.copy[code], nullptr) << code;
    }
}

TEST(TypeRegistry, CopyIntoNullPlaceDoesNothing)
{
    const kvd::value_type_tables_t& t = kvd::value_type_tables();
    const ravel::str_t text(u"x");
    // The returned null is the place that was passed in; no string is built.
    EXPECT_EQ(t.copy[kvd_string](nullptr, &text), nullptr);
}

}  // namespace
