#include "db/engine/slots.h"

#include "db/runtime/arena.h"
#include "db/engine/blob_server_stream.h"
#include "db/engine/raster_value.h"
#include "db/storage/tests/page_cache_test_support.h"
#include "db/storage/tests/server_trx_test_support.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"
#include "db/engine/tests/engine_error_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kvd {
namespace {

using kvd::testing::engine_error_of;

TEST(StringSlot, DeepCopiesOwnAndShallowCopiesShare) {
    str_value_t owned = str_value_t::from_utf16(u"caf\u00E9");
    EXPECT_EQ(owned.length, 5u);
    EXPECT_STREQ(owned.data, "caf\xC3\xA9");
    EXPECT_EQ(owned.owned, 1);
    str_value_t shallow(owned, false);
    EXPECT_EQ(shallow.data, owned.data);
    EXPECT_EQ(shallow.owned, 0);
    str_value_t deep(owned, true);
    EXPECT_NE(deep.data, owned.data);
    EXPECT_STREQ(deep.data, owned.data);
    EXPECT_EQ(deep.owned, 1);
    shallow.free_data();  // frees nothing
    deep.free_data();
    owned.borrow("x");    // frees the owned text first
    EXPECT_EQ(owned.length, 1u);
    EXPECT_EQ(owned.owned, 0);
    EXPECT_EQ(str_value_t::from_utf16(nullptr).data, nullptr);
}

TEST(BlobSlot, AShallowCopyOfAnOwnedValueIsFreedOnce) {
    const char bytes[] = "some bytes";
    blob_handle_t a{}, b{};
    a.assign(bytes, 10, nullptr, true);
    EXPECT_EQ(a.owned, 1);
    EXPECT_EQ(a.data[10], 0);  // a zero byte after the value
    b.copy(a, nullptr, false);
    EXPECT_EQ(b.data, a.data);
    EXPECT_EQ(b.owned, 0);
    b.free_data();
    a.free_data();  // the address sanitizer reports a second free
    a.copy(a, nullptr, true);  // onto itself: nothing
}

// A deep copy from a slot sharing the target's own bytes copies them before freeing them.
TEST(BlobSlot, DeepCopyFromASlotSharingTheTargetsBytes) {
    std::vector<std::uint8_t> bytes(200, 0x33);
    blob_handle_t owner{}, view{};
    owner.assign(bytes.data(), 200, nullptr, true);
    view.copy(owner, nullptr, false);
    owner.copy(view, nullptr, true);  // the address sanitizer reports a read of freed bytes
    ASSERT_EQ(owner.size, 200u);
    EXPECT_EQ(std::memcmp(owner.data, bytes.data(), 200), 0);
    EXPECT_EQ(owner.owned, 1);
    owner.assign(owner.data, owner.size, nullptr, true);  // its own bytes, taken again
    ASSERT_EQ(owner.size, 200u);
    EXPECT_EQ(std::memcmp(owner.data, bytes.data(), 200), 0);
    owner.free_data();
}

// Handed its own bytes back to share (a shallow assignment, a borrowed text), a slot that owns
// them keeps them and keeps owning them: freeing them first would leave it pointing at freed bytes.
TEST(BlobSlot, SharingItsOwnBytesKeepsThem) {
    std::vector<std::uint8_t> bytes(200, 0x44);
    blob_handle_t blob{};
    blob.assign(bytes.data(), 200, nullptr, true);
    blob.assign(blob.data, blob.size, nullptr, false);  // the address sanitizer reports freed bytes
    ASSERT_EQ(blob.size, 200u);
    EXPECT_EQ(std::memcmp(blob.data, bytes.data(), 200), 0);
    EXPECT_EQ(blob.owned, 1);
    blob.free_data();  // the leak checker sees bytes no one frees

    str_value_t text = str_value_t::from_utf16(u"owned text");
    text.borrow(text.data);
    EXPECT_STREQ(text.data, "owned text");
    EXPECT_EQ(text.length, 10u);
    EXPECT_EQ(text.owned, 1);
    text.free_data();
}

TEST(BlobSlot, DeepCopiesGoToTheArenaUpTo128Bytes) {
    std::vector<std::uint8_t> small(128, 1), large(129, 2);
    arena_t arena;
    blob_handle_t source{}, target{};
    source.assign(small.data(), 128, nullptr, false);
    target.copy(source, &arena, true);
    EXPECT_EQ(target.owned, 0);
    EXPECT_EQ(arena.value_bytes, 129u);
    source.assign(large.data(), 129, nullptr, false);
    target.copy(source, &arena, true);
    EXPECT_EQ(target.owned, 1);
    EXPECT_EQ(arena.value_bytes, 129u);
    EXPECT_EQ(std::memcmp(target.data, large.data(), 129), 0);
    // Copies for fetched rows always go to the arena.
    target.copy_to_arena(source, &arena);
    EXPECT_EQ(target.owned, 0);
    EXPECT_EQ(arena.value_bytes, 129u + 130u);
}

TEST(BlobSlot, AValueInPagesIsCopiedByReferenceOnly) {
    blob_handle_t stored{}, target{};
    stored.pages = page_ref_t{7, 9, 16, 100};
    stored.size = 5000;
    stored.stored = 1;
    EXPECT_EQ(engine_error_of([&] { target.copy(stored, nullptr, true); }), "can not copy blob handle");
    arena_t arena;
    target.copy_to_arena(stored, &arena);
    EXPECT_EQ(target.pages.first_page, 7u);
    EXPECT_EQ(target.pages.end_offset, 100u);
    EXPECT_EQ(target.stored, 1);
    EXPECT_EQ(target.data, nullptr);
}

// A deep copy from a value in pages is refused before anything changes: emptied, the slot would
// read its stale page reference as a stored value ("blob reading failed").
TEST(BlobSlot, AFailedDeepCopyLeavesTheSlotAsItWas) {
    blob_handle_t stored{};
    stored.pages = page_ref_t{7, 9, 16, 100};
    stored.size = 5000;
    stored.stored = 1;
    const std::uint8_t bytes[] = {'a', 'b', 'c'};
    blob_handle_t target{};
    target.assign(bytes, 3, nullptr, true);
    EXPECT_EQ(engine_error_of([&] { target.copy(stored, nullptr, true); }), "can not copy blob handle");
    EXPECT_EQ(target.stored, 0);
    EXPECT_EQ(target.owned, 1);
    ASSERT_NE(target.data, nullptr);
    std::uint8_t* read = nullptr;
    std::uint32_t length = 0;
    set_blob_chain_reader(nullptr);
    EXPECT_TRUE(target.read_all(nullptr, nullptr, &read, &length, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(read), length), "abc");
    kvd_free(read);
    target.free_data();
}

bool fake_chain(storage*, server_trx_t*, const page_ref_t& pages, std::uint32_t size, std::uint8_t* out) {
    if (pages.first_page != 7) return false;
    std::memset(out, 'p', size);
    return true;
}

TEST(BlobSlot, ReadAllCopiesMemoryOrReadsThePageChain) {
    blob_handle_t in_memory{};
    in_memory.assign("abc", 3, nullptr, false);
    std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
    EXPECT_TRUE(in_memory.read_all(nullptr, nullptr, &bytes, &length, nullptr));
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(reinterpret_cast<char*>(bytes), "abc");
    kvd_free(bytes);

    blob_handle_t stored{};
    stored.pages = page_ref_t{7, 7, 0, 4};
    stored.size = 4;
    stored.stored = 1;
    set_blob_chain_reader(nullptr);
    EXPECT_EQ(engine_error_of([&] { stored.read_all(nullptr, nullptr, &bytes, &length, nullptr); }), "blob reading failed");
    set_blob_chain_reader(&fake_chain);
    arena_t arena;
    EXPECT_TRUE(stored.read_all(nullptr, nullptr, &bytes, &length, &arena));
    EXPECT_STREQ(reinterpret_cast<char*>(bytes), "pppp");
    stored.pages.first_page = 8;
    EXPECT_EQ(engine_error_of([&] { stored.read_all(nullptr, nullptr, &bytes, &length, nullptr); }), "blob reading failed");
    set_blob_chain_reader(nullptr);
}

TEST(RasterSlot, HoldsAndCopiesItsParts) {
    raster_handle_t slot;
    slot.init();
    EXPECT_EQ(slot.coded_opacity_size, -1);
    std::vector<std::uint8_t> pixels(12, 0x11), opacity(4, 0xFF);
    const std::int32_t words[8] = {2, 2, 3, 24, 0, 1, 0, 9};
    slot.assign(words, pixels.data(), 12, opacity.data(), 4);
    EXPECT_EQ(slot.total_size, 16u);
    EXPECT_EQ(slot.pixel_size, 12u);
    EXPECT_EQ(slot.raw_opacity_size, 4u);
    EXPECT_EQ(slot.header[7], 9);

    raster_handle_t shallow;
    shallow.init();
    shallow.copy(slot, nullptr, false);
    EXPECT_EQ(shallow.data, pixels.data());
    EXPECT_EQ(shallow.opacity, opacity.data());
    EXPECT_EQ(shallow.owned, 0);
    EXPECT_EQ(shallow.header[3], 24);

    // Raw opacity lies apart from the pixels: each part is copied on its own.
    arena_t arena;
    raster_handle_t fetched;
    fetched.init();
    fetched.copy_to_arena(slot, &arena);
    EXPECT_EQ(std::memcmp(fetched.data, pixels.data(), 12), 0);
    ASSERT_NE(fetched.opacity, nullptr);
    EXPECT_EQ(std::memcmp(fetched.opacity, opacity.data(), 4), 0);

    raster_handle_t deep;
    deep.init();
    deep.copy(slot, nullptr, false);
    set_raster_encoder(nullptr);
    EXPECT_EQ(engine_error_of([&] { deep.copy(slot, nullptr, true); }), "raster encoder not built");
    EXPECT_EQ(deep.data, pixels.data());  // a failed copy leaves the slot as it was
    deep.copy(slot, nullptr, false);
    raster_handle_t stored;
    stored.init();
    stored.stored = 1;
    EXPECT_EQ(engine_error_of([&] { deep.copy(stored, nullptr, true); }), "can not copy blob handle");
    deep.clear();
    EXPECT_EQ(deep.coded_opacity_size, -1);
}

// A stand-in for the raster compressors' coder: the pixel part copied into an owned heap block;
// with `raising` set it takes the block, then raises as a coder running out of memory would.
bool raising = false;

void copying_encoder(raster_handle_t& target, const raster_handle_t& source, arena_t*) {
    target.data = static_cast<std::uint8_t*>(kvd_alloc(source.pixel_size));
    std::memcpy(target.data, source.data, source.pixel_size);
    target.owned = 1;
    if (raising) throw_engine_error("out of memory");
}

// A deep copy that is refused or fails leaves the target holding what it held: its own bytes,
// sizes and header words. Emptied, the row would lose its raster to a copy that never happened.
TEST(RasterSlot, AFailedDeepCopyLeavesTheSlotAsItWas) {
    std::vector<std::uint8_t> old_pixels{1, 2, 3, 4}, new_pixels(9, 0x55);
    const std::int32_t old_words[8] = {2, 2, 1, 8, 0, 1, 0, 4};
    const std::int32_t new_words[8] = {3, 3, 1, 8, 0, 1, 0, 7};
    raster_handle_t held;
    held.init();
    held.assign(old_words, old_pixels.data(), 4, nullptr, 0);
    raster_handle_t fresh;
    fresh.init();
    fresh.assign(new_words, new_pixels.data(), 9, nullptr, 0);
    raster_handle_t stored;
    stored.init();
    stored.stored = 1;
    stored.pages = page_ref_t{7, 9, 16, 100};
    stored.total_size = 5000;

    struct failing_copy_t {
        const char* name;
        raster_encoder_t encoder;
        bool raises;
        const raster_handle_t* source;
        const char* expected;
    };
    const failing_copy_t cases[] = {
        {"source in pages", &copying_encoder, false, &stored, "can not copy blob handle"},
        {"no encoder", nullptr, false, &fresh, "raster encoder not built"},
        {"encoder fails", &copying_encoder, true, &fresh, "out of memory"},
    };
    for (const failing_copy_t& c : cases) {
        set_raster_encoder(&copying_encoder);
        raising = false;
        raster_handle_t target;
        target.init();
        target.copy(held, nullptr, true);  // owns a heap copy of the old pixels
        ASSERT_EQ(target.owned, 1) << c.name;
        const std::uint8_t* own = target.data;
        set_raster_encoder(c.encoder);
        raising = c.raises;
        EXPECT_EQ(engine_error_of([&] { target.copy(*c.source, nullptr, true); }), c.expected) << c.name;
        raising = false;
        EXPECT_EQ(target.owned, 1) << c.name;
        EXPECT_EQ(target.stored, 0) << c.name;
        EXPECT_EQ(target.total_size, 4u) << c.name;
        EXPECT_EQ(target.pixel_size, 4u) << c.name;
        EXPECT_EQ(target.header[7], 4) << c.name;
        ASSERT_EQ(target.data, own) << c.name;
        EXPECT_EQ(std::vector<std::uint8_t>(target.data, target.data + 4), old_pixels) << c.name;
        target.clear();
    }
    set_raster_encoder(nullptr);
}

// A raw opacity lies apart from the pixels; a fetched copy holds both parts, with or without an
// arena, in one block (freed with the data when on the heap), and counts what it copied.
TEST(RasterSlot, CopyToArenaKeepsTheRawOpacityWithOrWithoutAnArena) {
    std::vector<std::uint8_t> pixels(12, 0x11), opacity(4, 0xFE);
    const std::int32_t words[8] = {2, 2, 3, 24, 0, 1, 0, 9};
    raster_handle_t slot;
    slot.init();
    slot.assign(words, pixels.data(), 12, opacity.data(), 4);
    for (const bool with_arena : {true, false}) {
        SCOPED_TRACE(with_arena ? "arena" : "heap");
        arena_t arena;
        raster_handle_t fetched;
        fetched.init();
        fetched.copy_to_arena(slot, with_arena ? &arena : nullptr);
        EXPECT_EQ(fetched.owned, with_arena ? 0 : 1);
        EXPECT_EQ(fetched.raw_opacity_size, 4u);
        EXPECT_EQ(fetched.coded_opacity_size, -1);
        ASSERT_NE(fetched.data, nullptr);
        EXPECT_EQ(std::vector<std::uint8_t>(fetched.data, fetched.data + 12), pixels);
        ASSERT_NE(fetched.opacity, nullptr);
        EXPECT_NE(fetched.opacity, opacity.data());
        EXPECT_EQ(std::vector<std::uint8_t>(fetched.opacity, fetched.opacity + 4), opacity);
        EXPECT_EQ(arena.value_bytes, with_arena ? 17u : 0u);
        fetched.clear();
    }
}

// A deep copy from a slot sharing the target's own bytes codes them before freeing them.
TEST(RasterSlot, DeepCopyFromASlotSharingTheTargetsBytes) {
    // Stands in for the raster encoder: the pixel part copied to the heap, owned.
    set_raster_encoder([](raster_handle_t& target, const raster_handle_t& source, arena_t*) {
        target.data = static_cast<std::uint8_t*>(kvd_alloc(source.pixel_size + 1));
        std::memcpy(target.data, source.data, source.pixel_size);
        target.owned = 1;
    });
    std::vector<std::uint8_t> pixels(300, 0x42);
    const std::int32_t words[8] = {10, 10, 3, 24, 0, 1, 0, 0};
    raster_handle_t given, owner, view;
    given.init();
    owner.init();
    view.init();
    given.assign(words, pixels.data(), 300, nullptr, 0);
    owner.copy(given, nullptr, true);
    view.copy(owner, nullptr, false);
    owner.copy(view, nullptr, true);  // the address sanitizer reports a read of freed bytes
    EXPECT_EQ(owner.owned, 1);
    EXPECT_EQ(owner.pixel_size, 300u);
    EXPECT_EQ(std::memcmp(owner.data, pixels.data(), 300), 0);
    owner.clear();
    set_raster_encoder(nullptr);
}

// Given its own header words and its own pixel bytes, a raster slot keeps both.
TEST(RasterSlot, AssignedItsOwnWordsAndPixelsKeepsThem) {
    raster_handle_t slot;
    slot.init();
    const std::int32_t words[8] = {4, 5, 3, 24, 9, 1, 0, 7};
    std::memcpy(slot.header, words, sizeof words);
    slot.data = static_cast<std::uint8_t*>(kvd_alloc(60));
    std::memset(slot.data, 0x66, 60);
    slot.pixel_size = slot.total_size = 60;
    slot.owned = 1;
    slot.assign(slot.header, slot.data, 60, nullptr, 0);  // the address sanitizer reports freed bytes
    EXPECT_EQ(std::vector<std::int32_t>(slot.header, slot.header + 8), std::vector<std::int32_t>(words, words + 8));
    ASSERT_EQ(slot.pixel_size, 60u);
    EXPECT_EQ(std::vector<std::uint8_t>(slot.data, slot.data + 60), std::vector<std::uint8_t>(60, 0x66));
    EXPECT_EQ(slot.owned, 1);
    slot.clear();
}

TEST(RasterSlot, TakesARasterValueAndDecodesThroughThePartReader) {
    raster_t raster;
    raster.set_width(2);
    raster.set_height(1);
    raster.set_word7(5);
    raster.pixels() = ravel::blob_t("\x01\x02\x03\x04\x05\x06", 6);
    raster.alpha() = ravel::blob_t("\xFF\x00", 2);
    raster_handle_t slot;
    slot.init();
    slot.assign(raster);
    EXPECT_EQ(slot.header[0], 2);
    EXPECT_EQ(slot.header[5], 1);  // colour mode by default
    EXPECT_EQ(slot.header[7], 5);
    EXPECT_EQ(slot.data, raster.pixels().data());
    EXPECT_EQ(slot.total_size, 8u);
    EXPECT_EQ(slot.coded_opacity_size, -1);

    raster_t out;
    set_raster_part_reader(nullptr);
    EXPECT_EQ(engine_error_of([&] { slot.decode(nullptr, nullptr, out); }), "decompress Raster failed");
    EXPECT_EQ(out.width(), 2);  // the header words are set first
    set_raster_part_reader([](storage*, server_trx_t*, const raster_handle_t& from, raster_t& to) {
        to.pixels() = ravel::blob_t(from.data, from.pixel_size);
        return true;
    });
    EXPECT_TRUE(slot.decode(nullptr, nullptr, out));
    EXPECT_EQ(out.pixels(), raster.pixels());
    set_raster_part_reader(nullptr);
}

class BlobSlotStream : public server_trx_test::ServerTrx {};

TEST_F(BlobSlotStream, OpensAServerStreamRegisteredUnderTheTransaction) {
    server_trx_test::owner_double_t schema;
    kvd::server_trx_t* trx = begin(schema, nullptr);

    blob_handle_t in_memory{};
    in_memory.assign("stream me", 9, nullptr, false);
    blobio_t* stream = in_memory.open_stream(schema, *cache_, trx);
    EXPECT_TRUE(schema.has_cursor(stream));
    EXPECT_TRUE(trx->lists_cursor(stream));
    EXPECT_EQ(stream->size(), 9u);
    std::uint8_t bytes[16] = {};
    std::uint32_t count = 0;
    ASSERT_TRUE(stream->read_part(bytes, sizeof bytes, count));
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(std::memcmp(bytes, "stream me", 9), 0);

    blob_handle_t stored{};
    stored.pages = page_ref_t{3, 4, 100, 0};
    stored.size = 9000;
    stored.stored = 1;
    blobio_t* paged = stored.open_stream(schema, *cache_, trx);
    EXPECT_EQ(paged->size(), 9000u);

    // Closing the transaction closes and frees both (the sanitizer reports a leak otherwise).
    EXPECT_TRUE(kvd::server_trx_t::close(trx, schema));
    EXPECT_TRUE(schema.cursors.empty());
}

}  // namespace
}  // namespace kvd
