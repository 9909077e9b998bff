/*
 * Pins down which compressor family and level a column or row set starts with, and what happens
 * when no compressor creator is installed. The choice functions depend only on their arguments, so
 * they are checked against tables of expected values. The creator is shared state, which the last
 * test replaces and puts back.
 */
#include "db/engine/compressor_set.h"

#include "db/engine/row_layout.h"
#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;

TEST(CompressorSet, ChoosesTheStartingCompressorByModeAndType) {
    struct case_t {
        std::int32_t type;
        // Expected family and level under modes 1, 2 and 3. Type 7, for example, stays at level 1
        // in mode 2 and moves to level 3 only in mode 3.
        compressor_choice_t mode1, mode2, mode3;
    };
    const case_t cases[] = {
        {1, {family_int32, 1}, {family_int32, 3}, {family_int32, 3}},
        {2, {family_int32, 1}, {family_int32, 3}, {family_int32, 3}},
        {3, {family_int64, 2}, {family_int64, 3}, {family_int64, 3}},
        {4, {family_int64, 2}, {family_int64, 3}, {family_int64, 3}},
        {5, {family_float, 1}, {family_float, 1}, {family_float, 1}},
        {6, {family_double, 1}, {family_double, 2}, {family_double, 2}},
        {7, {family_string, 1}, {family_string, 1}, {family_string, 3}},
        {8, {family_shape, 1}, {family_shape, 2}, {family_shape, 2}},
        {9, {family_blob, 1}, {family_blob, 1}, {family_blob, 1}},
        {10, {family_blob, 3}, {family_blob, 3}, {family_blob, 3}},
        {11, {family_rect, 1}, {family_rect, 2}, {family_rect, 2}},
        {12, {family_blob, 1}, {family_blob, 1}, {family_blob, 1}},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(column_compressor_choice(1, c.type), c.mode1) << "type " << c.type;
        EXPECT_EQ(column_compressor_choice(2, c.type), c.mode2) << "type " << c.type;
        EXPECT_EQ(column_compressor_choice(3, c.type), c.mode3) << "type " << c.type;
    }
    // Each call has one bad argument, just past its range: mode 4 with valid type 2, then type 13
    // with valid mode 2.
    EXPECT_EQ(engine_error_of([] { column_compressor_choice(4, 2); }), "illegal compression mode");
    EXPECT_EQ(engine_error_of([] { column_compressor_choice(2, 13); }), "unsupported type");
}

TEST(CompressorSet, ChoosesTheRowSetCompressor) {
    // In mode 1 the second argument matters: 0 gives level 1 and 3 gives level 2.
    EXPECT_EQ(row_set_compressor_choice(1, 0), (compressor_choice_t{family_int32, 1}));
    EXPECT_EQ(row_set_compressor_choice(1, 3), (compressor_choice_t{family_int32, 2}));
    EXPECT_EQ(row_set_compressor_choice(2, 3), (compressor_choice_t{family_int32, 4}));
    EXPECT_EQ(row_set_compressor_choice(3, 0), (compressor_choice_t{family_int32, 4}));
}

TEST(CompressorSet, WithoutTheCompressorLibraryNothingIsCreated) {
    const compressor_creator_t installed = compressor_creator();
    set_compressor_creator(nullptr);
    const std::int32_t type = 2;
    row_layout_t layout(1, &type);
    EXPECT_EQ(engine_error_of([&] { layout.create_compressors(nullptr); }), "compressor factory not installed");
    stdACompressor** none = nullptr;
    layout.free_compressors(&none);  // a null set is left alone
    EXPECT_EQ(none, nullptr);
    // The checks above are EXPECTs, which do not return on failure, so the saved creator is
    // restored for later tests even then.
    set_compressor_creator(installed);
}

}  // namespace
}  // namespace kvd
