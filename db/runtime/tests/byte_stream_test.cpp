/*
 * The tests write known bytes into a chained-block stream and compare what comes back through its
 * ways of reading. One read position belongs to the stream: read, read_some, pipe_to and
 * read_exact move it on, seek_read(0) returns it to the start, and copy_out ignores it. Once the
 * last byte has been read, later writes stay unseen until that rewind, so the order of writes,
 * reads and rewinds decides what a test sees.
 */
#include "db/runtime/byte_stream.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t block_bytes = kvd::memses_block_t::capacity;  // 4088

std::vector<std::uint8_t> pattern(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    // The values repeat after 256 bytes, and 4088 is no multiple of 256, so the same offset in
    // neighbouring blocks holds different bytes and swapped blocks would show.
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

std::vector<std::uint32_t> block_sizes(const kvd::memses_t& stream)
{
    std::vector<std::uint32_t> sizes;
    // The visitor has no captures and gets its vector through the untyped argument, so the cast
    // inside must match the type of the address passed below.
    stream.for_each_block(
        [](const kvd::memses_block_t& block, void* argument) {
            static_cast<std::vector<std::uint32_t>*>(argument)->push_back(block.used);
        },
        &sizes);
    return sizes;
}

std::string strip_reading(kvd::memses_t& stream)
{
    std::string text(static_cast<std::size_t>(stream.available()), '\0');
    // The text shrinks to what was really read. The call moves the read position, so a second one
    // returns just what is still readable.
    text.resize(stream.read(text.data(), text.size()));
    return text;
}

TEST(MemSes, NewStreamReadsNothing)
{
    kvd::memses_t stream;
    std::uint8_t byte = 0;
    EXPECT_EQ(stream.read(&byte, 1), 0u);
    EXPECT_EQ(stream.size(), 0u);
    EXPECT_EQ(stream.available(), 0u);
}

TEST(MemSes, WritesFillBlocksOf4088Bytes)
{
    kvd::memses_t stream;
    const auto bytes = pattern(5000);
    EXPECT_EQ(stream.write(bytes.data(), bytes.size()), 5000u);
    // 5000 - 4088 = 912 bytes go to the second block.
    EXPECT_EQ(block_sizes(stream), (std::vector<std::uint32_t>{4088, 912}));
    EXPECT_EQ(stream.size(), 5000u);

    std::vector<std::uint8_t> back(6000);
    EXPECT_EQ(stream.read(back.data(), back.size()), 5000u);
    back.resize(5000);
    EXPECT_EQ(back, bytes);
}

TEST(MemSes, SmallWritesAndReadsCrossTheBlockBoundary)
{
    // Writes of 100 bytes land across the boundary at 4088 (the 41st write straddles it);
    // reads of 33 bytes cross it again at a different place.
    kvd::memses_t stream;
    const auto bytes = pattern(3 * block_bytes + 17);
    // The 41st write covers bytes 4000 to 4099, putting 88 in the first block and 12 in the
    // second. The last write is the remaining 81 bytes of 12281.
    for (std::size_t at = 0; at < bytes.size(); at += 100)
        stream.write(bytes.data() + at, std::min<std::size_t>(100, bytes.size() - at));
    EXPECT_EQ(block_sizes(stream), (std::vector<std::uint32_t>{4088, 4088, 4088, 17}));

    std::vector<std::uint8_t> back;
    std::uint8_t piece[33];
    // 123 reads take 4059 bytes, so the next one joins 29 bytes of the first block to 4 of the
    // second. A count of 0 ends the loop.
    for (std::size_t got; (got = stream.read(piece, sizeof piece)) != 0;) {
        back.insert(back.end(), piece, piece + got);
        ASSERT_EQ(stream.available(), bytes.size() - back.size());
    }
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(stream.read(piece, 1), 0u);
}

TEST(MemSes, ReadSomeStopsAtTheEndOfItsBlock)
{
    kvd::memses_t stream;
    const auto bytes = pattern(block_bytes + 10);
    stream.write(bytes.data(), bytes.size());
    std::vector<std::uint8_t> back(block_bytes + 10);
    EXPECT_EQ(stream.read_some(back.data(), 4000), 4000u);
    // A count below the one asked for does not mean the end: a caller of read_some has to go on
    // until it gets 0.
    EXPECT_EQ(stream.read_some(back.data() + 4000, 500), 88u);  // rest of the first block only
    EXPECT_EQ(stream.read_some(back.data() + 4088, 500), 10u);
    EXPECT_EQ(stream.read_some(back.data(), 500), 0u);
    EXPECT_EQ(back, bytes);
}

TEST(MemSes, RewindMakesEverythingReadableAgain)
{
    kvd::memses_t stream;
    const auto bytes = pattern(5000);
    stream.write(bytes.data(), bytes.size());
    std::vector<std::uint8_t> back(5000);
    ASSERT_EQ(stream.read(back.data(), 5000), 5000u);
    EXPECT_EQ(stream.available(), 0u);

    stream.seek_read(0);
    EXPECT_EQ(stream.available(), 5000u);
    // Cleared so that the comparison cannot pass on bytes left from the first read.
    std::fill(back.begin(), back.end(), 0);
    EXPECT_EQ(stream.read(back.data(), 5000), 5000u);
    EXPECT_EQ(back, bytes);
}

TEST(MemSes, BytesAppendedAfterTheEndWaitForRewind)
{
    kvd::memses_t stream;
    stream.puts("abc");
    EXPECT_EQ(strip_reading(stream), "abc");
    stream.puts("def");
    EXPECT_EQ(strip_reading(stream), "");
    stream.seek_read(0);
    EXPECT_EQ(strip_reading(stream), "abcdef");
}

TEST(MemSes, CopyOutTakesContentRegardlessOfReading)
{
    kvd::memses_t stream;
    const auto bytes = pattern(5000);
    stream.write(bytes.data(), bytes.size());
    // Reading 4500 bytes leaves the position inside the second block, where a copy that began at
    // the reader would miss most of the content.
    std::vector<std::uint8_t> skipped(4500);
    stream.read(skipped.data(), skipped.size());

    std::vector<std::uint8_t> all(5000);
    EXPECT_EQ(stream.copy_out(all.data(), -1), 5000u);
    EXPECT_EQ(all, bytes);

    // The filler shows that a limit of 4 leaves the fifth byte untouched.
    std::vector<std::uint8_t> head(10, 0xEE);
    EXPECT_EQ(stream.copy_out(head.data(), 4), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(head.begin(), head.begin() + 4),
              std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4));
    EXPECT_EQ(head[4], 0xEE);

    std::vector<std::uint8_t> capped(6000);
    EXPECT_EQ(stream.copy_out(capped.data(), 6000), 5000u);
}

TEST(MemSes, PipeMovesBytesInPieces)
{
    kvd::memses_t from;
    kvd::memses_t to;
    const auto bytes = pattern(9000);
    from.write(bytes.data(), bytes.size());
    // This piece crosses the block ends at 4088 and 8176. It moves the source's read position, so
    // the same request again finds the last 500 bytes.
    EXPECT_EQ(from.pipe_to(to, 8500), 8500u);
    EXPECT_EQ(from.pipe_to(to, 8500), 500u);
    std::vector<std::uint8_t> back(9000);
    EXPECT_EQ(to.copy_out(back.data(), -1), 9000u);
    EXPECT_EQ(back, bytes);
}

TEST(MemSes, ResetEmptiesTheStream)
{
    kvd::memses_t stream;
    const auto bytes = pattern(5000);
    stream.write(bytes.data(), bytes.size());
    stream.reset();
    EXPECT_EQ(stream.size(), 0u);
    // Reset leaves no block in the chain, not even an empty one, and the next write is readable
    // without a rewind.
    EXPECT_TRUE(block_sizes(stream).empty());
    stream.puts("x");
    EXPECT_EQ(strip_reading(stream), "x");
}

TEST(MemSes, ReadExactPastTheEndRaises)
{
    kvd::memses_t stream;
    const auto bytes = pattern(block_bytes + 5);
    stream.write(bytes.data(), bytes.size());
    std::vector<std::uint8_t> back(block_bytes + 6);
    EXPECT_THROW(kvd::read_exact(stream, back.data(), back.size()), const char*);
    EXPECT_EQ(stream.available(), block_bytes + 5);  // refused before reading anything

    kvd::read_exact(stream, back.data(), block_bytes + 5);
    try {
        kvd::read_exact(stream, back.data(), 1);
        // Reached if nothing was thrown; without it a missing error would pass unnoticed.
        ADD_FAILURE() << "no engine error";
    } catch (const char* text) {
        EXPECT_STREQ(text, "unexpected end of stream");
    }
}

TEST(MemSes, SeekToAnyOtherPositionRaises)
{
    kvd::memses_t stream;
    // Zero is the position the other tests rewind to; an offset of 1 raises the engine's text
    // error.
    EXPECT_THROW(stream.seek_read(1), const char*);
}

}  // namespace
