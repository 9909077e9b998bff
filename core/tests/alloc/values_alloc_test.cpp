// Texts, byte buffers and shapes changed while each allocation in turn fails. A text never
// raises and reports nothing, but a change is whole or not made (a text may also end up empty,
// as one without memory for its record does), copies sharing a representation keep their value,
// a text always has a terminated buffer, and nothing is leaked (LeakSanitizer at exit). Byte
// buffers and shapes are whole too: as they were, or empty.
#include "core/blob.h"
#include "core/shape.h"
#include "core/str.h"
#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

using ravel::blob_t;
using ravel::shp_t;
using ravel::str_t;

std::u16string text_of(const str_t& s) { return s.empty() ? std::u16string() : std::u16string(s.c_str()); }

// Runs `step` with the n-th allocation from now failing; false when the step raised. `used` is
// the number of allocations it made.
template <class F>
bool run_failing(std::int64_t n, std::int64_t& used, F&& step) {
    const std::int64_t start = alloc_test::allocations_made();
    alloc_test::fail_allocation_in(n);
    bool raised = false;
    try {
        step();
    } catch (...) {
        raised = true;
    }
    alloc_test::fail_allocation_in(-1);
    used = alloc_test::allocations_made() - start;
    return !raised;
}

constexpr std::int64_t sweep_limit = 10000;

// One change of a text held alone, and one of a text whose representation a copy shares.
struct text_case_t {
    const char* name;
    std::function<void(str_t&)> change;
    std::u16string expected;
};

const std::u16string original = u"  Grüße, Welt  ";
// Arguments made before any allocation fails.
const str_t more_text(u"xyz");
const str_t replaced_text(u"Welt");
const str_t replacement_text(u"Erde und Mond");

const text_case_t text_cases[] = {
    {"append_unit", [](str_t& s) { s += u'!'; }, original + u"!"},
    {"append_text", [](str_t& s) { s += u"und mehr"; }, original + u"und mehr"},
    {"append_narrow", [](str_t& s) { s += "ünd"; }, original + u"ünd"},
    {"append_string", [](str_t& s) { s += more_text; }, original + u"xyz"},
    {"concatenate", [](str_t& s) { s = s + u"!"; }, original + u"!"},
    {"assign_wide", [](str_t& s) { s = u"neu"; }, u"neu"},
    {"assign_narrow", [](str_t& s) { s = "neü"; }, u"neü"},
    {"middle", [](str_t& s) { s = s.mid(2, 5); }, u"Grüße"},
    {"right", [](str_t& s) { s = s.right(6); }, u"Welt  "},
    {"trim", [](str_t& s) { s.trim(); }, u"Grüße, Welt"},
    {"upper", [](str_t& s) { s.make_upper(); }, u"  GRÜßE, WELT  "},
    {"lower", [](str_t& s) { s.make_lower(); }, u"  grüße, welt  "},
    {"replace_unit", [](str_t& s) { s.replace(u'e', u'a'); }, u"  Grüßa, Walt  "},
    {"replace_text", [](str_t& s) { s.replace(replaced_text, replacement_text); }, u"  Grüße, Erde und Mond  "},
    {"reserve", [](str_t& s) { s.reserve(200); }, original},
    {"unshare", [](str_t& s) { s.unshare(); }, original},
    {"write_through_buffer", [](str_t& s) { if (char16_t* b = s.get_buffer()) b[2] = u'g'; }, u"  grüße, Welt  "},
};

class TextAlloc : public ::testing::TestWithParam<text_case_t> {};

TEST_P(TextAlloc, AChangeWithoutMemoryLeavesTheTextWhole) {
    const text_case_t& k = GetParam();
    for (int shared = 0; shared < 2; ++shared) {
        for (std::int64_t n = 0; n < sweep_limit; ++n) {
            str_t s(original.c_str());
            str_t copy;
            if (shared != 0)
                copy = s;
            std::int64_t used = 0;
            EXPECT_TRUE(run_failing(n, used, [&] { k.change(s); })) << "allocation " << n << " shared " << shared;
            const std::u16string now = text_of(s);
            if (used <= n) {
                EXPECT_EQ(now, k.expected) << "shared " << shared;
            } else {
                EXPECT_TRUE(now == k.expected || now == original || now.empty())
                    << "allocation " << n << " shared " << shared << " reads " << ::testing::PrintToString(now);
            }
            if (shared != 0) {
                EXPECT_EQ(text_of(copy), original) << "allocation " << n;
            }
            EXPECT_NE(s.c_str(), nullptr);
            if (::testing::Test::HasFailure() || used <= n)
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, TextAlloc, ::testing::ValuesIn(text_cases),
                         [](const ::testing::TestParamInfo<text_case_t>& info) { return std::string(info.param.name); });

TEST(TextAlloc, NarrowCopyAndSplitWithoutMemory) {
    for (std::int64_t n = 0; n < sweep_limit; ++n) {
        str_t s(u"eins;zwei;drei");
        str_t copy = s;
        const char* narrow = nullptr;
        ravel::str_vector_t parts;
        const str_t delimiter(u";");
        std::int64_t used = 0;
        // Splitting fills a vector, which raises when it cannot grow.
        run_failing(n, used, [&] {
            narrow = s.mb_str();
            s.split(parts, delimiter);
        });
        EXPECT_TRUE(narrow == nullptr || std::string(narrow) == "eins;zwei;drei" || std::string(narrow).empty())
            << "allocation " << n;
        for (const str_t& p : parts) {
            const std::u16string t = text_of(p);
            EXPECT_TRUE(t == u"eins" || t == u"zwei" || t == u"drei" || t.empty()) << "allocation " << n;
        }
        EXPECT_EQ(text_of(copy), u"eins;zwei;drei");
        if (::testing::Test::HasFailure() || used <= n)
            break;
    }
}

// Byte buffers: a copy of an unshareable buffer, a resize and a write through a shared one.
TEST(BlobAlloc, AChangeWithoutMemoryLeavesTheBytesWhole) {
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    using change_t = std::function<void(blob_t&, blob_t&)>;
    const std::vector<std::pair<const char*, change_t>> changes = {
        {"copy of a buffer in writing", [](blob_t& b, blob_t& c) { b.get_buffer(); c = b; }},
        {"resize", [](blob_t& b, blob_t&) { b.resize(100); }},
        {"write through a shared buffer", [](blob_t& b, blob_t& c) { c = b; if (std::uint8_t* p = b.get_buffer()) p[0] = 42; }},
        {"unshare", [](blob_t& b, blob_t& c) { c = b; b.unshare(); }},
    };
    for (const auto& [name, change] : changes) {
        for (std::int64_t n = 0; n < sweep_limit; ++n) {
            blob_t b(bytes.data(), bytes.size());
            blob_t c;
            std::int64_t used = 0;
            EXPECT_TRUE(run_failing(n, used, [&] { change(b, c); })) << name << " allocation " << n;
            // Whatever was shared keeps the original bytes unless it was written on purpose.
            if (!c.empty()) {
                ASSERT_GE(c.size(), bytes.size()) << name;
                EXPECT_EQ(std::vector<std::uint8_t>(c.data(), c.data() + bytes.size()), bytes) << name << " allocation " << n;
            }
            if (!b.empty() && b.size() >= bytes.size()) {
                EXPECT_EQ(std::vector<std::uint8_t>(b.data() + 1, b.data() + bytes.size()),
                          std::vector<std::uint8_t>(bytes.begin() + 1, bytes.end()))
                    << name << " allocation " << n;
            }
            if (::testing::Test::HasFailure() || used <= n)
                break;
        }
    }
}

// A polyline of two parts.
shp_t two_part_line() {
    shp_t shape;
    EXPECT_TRUE(shape.init(3, 5, 2));
    const double xy[] = {0, 0, 1, 1, 2, 0, 5, 5, 6, 7};
    shape.set_points(xy, 5);
    shape.parts()[1] = 3;
    shape.update_extent();
    return shape;
}

// Shapes copied, assigned and given a new buffer while memory runs out: the copy is the
// source or the null shape, and the source is untouched.
TEST(ShapeAlloc, ACopyWithoutMemoryIsWholeOrEmpty) {
    const shp_t source = two_part_line();
    const std::vector<std::uint8_t> bytes(source.buffer(), source.buffer() + source.size());
    using change_t = std::function<void(shp_t&)>;
    const std::vector<std::pair<const char*, change_t>> changes = {
        {"copy", [&](shp_t& s) { s = shp_t(source); }},
        {"assign", [&](shp_t& s) { s = source; }},
        {"assign bytes", [&](shp_t& s) { s.assign(bytes.data(), bytes.size()); }},
        {"extent", [&](shp_t& s) { s = source; s.get_buffer(); s.update_extent(); }},
    };
    for (const auto& [name, change] : changes) {
        for (std::int64_t n = 0; n < sweep_limit; ++n) {
            shp_t s;
            std::int64_t used = 0;
            EXPECT_TRUE(run_failing(n, used, [&] { change(s); })) << name << " allocation " << n;
            if (s.type() != 0) {
                EXPECT_EQ(std::vector<std::uint8_t>(s.buffer(), s.buffer() + s.size()), bytes) << name << " allocation " << n;
            }
            EXPECT_EQ(std::vector<std::uint8_t>(source.buffer(), source.buffer() + source.size()), bytes) << name;
            if (::testing::Test::HasFailure() || used <= n)
                break;
        }
    }
}

}  // namespace
