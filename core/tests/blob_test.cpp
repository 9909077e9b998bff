/*
 * Pins down how a byte buffer shares, detaches, resizes and frees its storage. Copies share one
 * reference-counted representation until a writable pointer is handed out, so the tests read
 * sharing from equal data pointers and from the count. Where ownership matters, the blobs get a
 * counting allocator whose live() is the number of blocks not yet freed. That allocator is
 * declared before the blobs using it, because locals are destroyed in reverse order and the blobs
 * still have to free through it.
 */
#include "core/blob.h"

#include "counting_value_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using ravel::blob_t;
using ravel::testing::counting_value_allocator;

blob_t bytes_of(std::string text) { return blob_t(text.data(), text.size()); }

TEST(Blob, NullOrZeroBytesGiveNoRepresentation) {
    const char some[] = "x";
    const blob_t cases[] = {blob_t(nullptr, 5), blob_t(some, 0), blob_t(), blob_t(size_t(0))};
    for (const blob_t& blob : cases) {
        EXPECT_FALSE(blob.has_representation());
        EXPECT_EQ(blob.size(), 0u);
        EXPECT_TRUE(blob.empty());
        EXPECT_EQ(blob.data(), nullptr);
    }
    blob_t none;
    EXPECT_TRUE(none.resize(0));  // nothing to do is a success
    EXPECT_FALSE(none.has_representation());
}

TEST(Blob, SizedConstructorAllocatesExactly) {
    blob_t blob(size_t(5));
    EXPECT_EQ(blob.size(), 5u);
    EXPECT_EQ(blob.capacity(), 5u);
    EXPECT_TRUE(blob.shareable());
}

TEST(Blob, ComparesAsUnsignedBytesShorterFirst) {
    struct compare_case {
        std::string mine;
        const char* other;  // null: a null pointer
        size_t count;
        int expected;
    };
    // Expected results are exactly -1, 0 or 1, not just a sign. A common prefix is decided by
    // length, so "ab" against "abc" gives -1. The byte 0x80 has to sort above 0x7F as 128 against
    // 127; compared as signed char it would be -128 and sort below.
    const compare_case cases[] = {
        {"", nullptr, 0, 0},
        {"a", nullptr, 0, 1},
        {"", "", 0, -1},  // an empty buffer sorts first even against nothing
        {"", "a", 1, -1},
        {"ab", "abc", 3, -1},
        {"abd", "abc", 3, 1},
        {"abc", "abc", 3, 0},
        {"abc", "ab", 2, 1},
        {"\x80", "\x7F", 1, 1},
        {"\x7F", "\x80", 1, -1},
    };
    for (const auto& c : cases) {
        const blob_t blob = bytes_of(c.mine);
        EXPECT_EQ(blob.compare(c.other, c.count), c.expected) << c.mine << " / " << c.count;
    }
}

TEST(Blob, EqualityAndOrderTreatEmptyBuffersSpecially) {
    EXPECT_TRUE(blob_t() == blob_t());
    EXPECT_TRUE(bytes_of("") == blob_t());
    EXPECT_FALSE(bytes_of("a") == blob_t());
    EXPECT_TRUE(bytes_of("ab") == bytes_of("ab"));
    EXPECT_TRUE(bytes_of("ab") != bytes_of("abc"));
    EXPECT_FALSE(bytes_of("a") < blob_t());
    // data() of an empty blob is null, so this matches the null row above that compares as 0, not
    // the -1 an empty buffer gets against a non-null empty string. A blob must not be less than
    // itself.
    EXPECT_FALSE(blob_t() < blob_t());
    EXPECT_TRUE(blob_t() < bytes_of("a"));
    EXPECT_TRUE(bytes_of("ab") < bytes_of("abc"));
}

TEST(Blob, CopySharesUntilAWritablePointerIsOut) {
    blob_t first = bytes_of("abc");
    blob_t second(first);
    EXPECT_EQ(first.ref_count(), 2);
    EXPECT_EQ(first.data(), second.data());

    // Asking for a writable pointer detaches first from the shared representation: the count of 2
    // becomes 1 on each side, so the write below can't reach second.
    uint8_t* buffer = first.get_buffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(first.ref_count(), 1);
    EXPECT_EQ(second.ref_count(), 1);
    buffer[0] = 'x';
    EXPECT_TRUE(first == bytes_of("xbc"));
    EXPECT_TRUE(second == bytes_of("abc"));

    const blob_t duplicate(first);  // a writable pointer is out: the bytes are copied
    EXPECT_NE(duplicate.data(), first.data());
    EXPECT_EQ(duplicate.capacity(), 3u);
    EXPECT_TRUE(duplicate == first);

    // Ends the writable access, so the next copy shares again. From here buffer must not be
    // written through, as the change would show in shared too.
    first.release_buffer();
    const blob_t shared(first);
    EXPECT_EQ(shared.data(), first.data());
    EXPECT_EQ(first.ref_count(), 2);
}

TEST(Blob, AssignmentReleasesAndShares) {
    counting_value_allocator allocator;
    blob_t target(nullptr, 0, &allocator);
    {
        const blob_t source("abcd", 4, &allocator);
        target = source;
        EXPECT_EQ(target.data(), source.data());
        EXPECT_EQ(target.ref_count(), 2);
        // Going through a reference makes this a self-assignment. The count has to stay 2, for
        // target and source, neither dropped nor raised.
        const blob_t& alias = target;
        target = alias;
        EXPECT_EQ(target.ref_count(), 2);
    }
    EXPECT_EQ(target.ref_count(), 1);
    // source has left its scope, so target holds the last reference, and overwriting it must free
    // both the record and the bytes.
    target = blob_t();
    EXPECT_FALSE(target.has_representation());
    EXPECT_EQ(allocator.live(), 0u);

    // A moved buffer brings its allocator along, as a copied one does.
    counting_value_allocator other;
    blob_t moved_into(nullptr, 0, &allocator);
    moved_into = blob_t("ab", 2, &other);
    EXPECT_EQ(moved_into.allocator(), &other);
    blob_t copied_into(nullptr, 0, &allocator);
    copied_into = moved_into;
    EXPECT_EQ(copied_into.allocator(), &other);

    // Assigning over bytes of its own replaces them.
    copied_into = bytes_of("wxyz");
    const blob_t source = bytes_of("cd");
    copied_into = source;
    EXPECT_EQ(copied_into.data(), source.data());
    EXPECT_EQ(copied_into.size(), 2u);
}

TEST(Blob, ClearKeepsPrivateStorageAndDropsSharedOnes) {
    blob_t blob = bytes_of("abcd");
    blob.clear();
    EXPECT_TRUE(blob.has_representation());
    EXPECT_EQ(blob.size(), 0u);
    EXPECT_EQ(blob.capacity(), 4u);
    const uint8_t* kept = blob.data();
    EXPECT_TRUE(blob.resize(4));  // the capacity holds it: the same bytes
    EXPECT_EQ(blob.data(), kept);
    blob.clear();
    // Passing true gives up even private storage, which the plain clear just before had kept.
    blob.clear(true);
    EXPECT_FALSE(blob.has_representation());

    blob_t shared = bytes_of("ab");
    const blob_t other(shared);
    shared.clear();
    EXPECT_FALSE(shared.has_representation());
    EXPECT_EQ(other.ref_count(), 1);
    EXPECT_EQ(other.size(), 2u);
}

TEST(Blob, ResizeKeepsBytesAndGrowsExactly) {
    blob_t blob = bytes_of("abcdef");
    EXPECT_TRUE(blob.resize(2));
    EXPECT_EQ(blob.size(), 2u);
    EXPECT_EQ(blob.capacity(), 6u);
    EXPECT_TRUE(blob.resize(9));
    EXPECT_EQ(blob.capacity(), 9u);
    EXPECT_EQ(std::memcmp(blob.data(), "ab", 2), 0);  // the bytes in use are kept
    const blob_t copy(blob);
    // Shrinking would fit the capacity of 9, but the representation is shared with copy, so blob
    // must detach before its size changes.
    EXPECT_TRUE(blob.resize(3));
    EXPECT_EQ(copy.size(), 9u);
    EXPECT_EQ(blob.ref_count(), 1);
    EXPECT_TRUE(blob.shareable());
    // Widening before adding one keeps the sum from wrapping in a narrower type. A refused resize
    // leaves the size at 3.
    EXPECT_FALSE(blob.resize(size_t(blob_t::max_size) + 1));
    EXPECT_EQ(blob.size(), 3u);
}

TEST(Blob, ResizeKeepsAnOutstandingWritablePointerUnshareable) {
    blob_t blob = bytes_of("abcd");
    blob.get_buffer();
    // Two bytes fit the capacity of 4, so the storage stays put and the pointer handed out earlier
    // still reaches it.
    EXPECT_TRUE(blob.resize(2));
    EXPECT_FALSE(blob.shareable());
    EXPECT_TRUE(blob.resize(8));  // reallocated: the old pointer is gone, copies may share
    EXPECT_TRUE(blob.shareable());
}

TEST(Blob, GetBufferOnNothingGivesAnEmptyRepresentation) {
    blob_t blob;
    EXPECT_EQ(blob.get_buffer(), nullptr);
    EXPECT_TRUE(blob.has_representation());
    EXPECT_FALSE(blob.shareable());
    blob.resize(4);
    uint8_t* at_two = blob.get_buffer(2);
    ASSERT_NE(at_two, nullptr);
    EXPECT_EQ(at_two, blob.get_buffer() + 2);
}

TEST(Blob, RepresentationsUseTheBuffersAllocatorAndAreFreed) {
    counting_value_allocator allocator;
    {
        blob_t blob("abc", 3, &allocator);
        EXPECT_EQ(allocator.live(), 2u);  // the record and exactly 3 bytes
        EXPECT_EQ(allocator.size_of(blob.data()), 3u);
        blob_t copy(blob);
        EXPECT_EQ(copy.allocator(), &allocator);
        // Detaching gives copy its own record and bytes from the same allocator, so two live
        // blocks become four.
        copy.unshare();
        EXPECT_EQ(allocator.live(), 4u);
    }
    EXPECT_EQ(allocator.live(), 0u);
}

}  // namespace
