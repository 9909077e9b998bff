#include "db/engine/request.h"

#include "core/shape.h"
#include "db/engine/blob_stream.h"
#include "db/engine/connection.h"
#include "db/engine/database.h"
#include "db/engine/raster_value.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>

namespace {

using namespace kvd;
using engine_test::raised;

// A request over a list with no server, for the reply format alone.
class Reply : public testing::Test {
protected:
    Reply() : list_(arena_list(arena_, {Schema::code_echo_tags, 0, 0})), request_(list_, nullptr, nullptr, nullptr) {}

    std::vector<std::uint8_t> bytes()
    {
        std::vector<std::uint8_t> out(request_.reply().size());
        request_.reply().copy_out(out.data(), -1);
        return out;
    }

    arena_t arena_;
    const item_t* list_;
    inproc_request_t request_;
};

TEST_F(Reply, TaggedValuesHaveTheirDocumentedBytes)
{
    request_.write_null();
    request_.write_int(0x01020304);
    request_.write_int64(-2);
    request_.write_double(1.0);
    request_.write_string(u"A\u00e9");
    request_.write_word(0xAABBCCDD);
    request_.write_raw("zz", 2);
    request_.write_raw("y", 1);
    const std::vector<std::uint8_t> expected = {
        0x28,                                            // null
        0x23, 0x04, 0x03, 0x02, 0x01,                    // '#' 0x01020304, little-endian
        0x24, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // '$' -2
        0x26, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // '&' 1.0 (IEEE 754 3FF0000000000000)
        0x25, 0x23, 0x02, 0x00, 0x00, 0x00,              // '%', count 2 as a '#' value
        0x41, 0x00, 0xE9, 0x00,                          // units 'A', U+00E9
        0xDD, 0xCC, 0xBB, 0xAA,                          // a word: no tag
        'z', 'z', 'y',                                   // raw bytes: no tag
    };
    EXPECT_EQ(bytes(), expected);
}

// A shape in a reply is the reply's own copy: the writer's bytes may be changed or freed at once,
// and what the reader takes stays whole after the reply is reset.
TEST_F(Reply, ShapeIsCopiedIntoTheReply)
{
    auto bytes = std::make_unique<std::uint8_t[]>(20);
    std::memset(bytes.get(), 0, 20);
    const std::int32_t point = 1;
    const double xy[2] = {12.5, -3.25};
    std::memcpy(bytes.get(), &point, 4);
    std::memcpy(bytes.get() + 4, xy, 16);
    request_.write_shape(ravel::shp_t(bytes.get(), 20));
    std::memset(bytes.get(), 0xEE, 20);
    bytes.reset();
    request_.rewind();
    ravel::shp_t read;
    ASSERT_TRUE(request_.read_shape(read));
    request_.reset_reply();
    ASSERT_EQ(read.type(), 1);
    ASSERT_EQ(read.num_points(), 1);
    const double x = read.points()[0], y = read.points()[1];
    EXPECT_EQ(x, 12.5);
    EXPECT_EQ(y, -3.25);
}

TEST_F(Reply, TextOfKnownLengthHasTheBytesOfAStringWrite)
{
    const char16_t units[] = {u'A', u'\u00e9', u'!'};  // no terminator: the count says where it ends
    request_.write_units(units, 2);
    request_.write_units(nullptr, 5);  // no text: the empty string
    const std::vector<std::uint8_t> expected = {
        0x25, 0x23, 0x02, 0x00, 0x00, 0x00, 0x41, 0x00, 0xE9, 0x00,  // as write_string(u"A\u00e9")
        0x25, 0x23, 0x00, 0x00, 0x00, 0x00,                          // as write_string(u"")
    };
    EXPECT_EQ(bytes(), expected);
}

TEST_F(Reply, ValuesCutByTheEndOfTheReplyAreRefused)
{
    struct case_t {
        std::vector<std::uint8_t> reply;
        int kind;  // 0 int, 1 64-bit integer, 2 double
    };
    const case_t cases[] = {
        {{0x23, 0x01, 0x02, 0x03}, 0},                    // '#' with three of its four bytes
        {{0x24, 1, 2, 3, 4, 5, 6, 7}, 1},                 // '$' with seven of eight
        {{0x26, 1, 2, 3, 4, 5, 6, 7}, 2},                 // '&' with seven of eight
        {{0x23}, 0},                                      // a tag alone
    };
    for (const case_t& c : cases) {
        request_.reset_reply();
        request_.reply().write(c.reply.data(), c.reply.size());
        std::int32_t i = 0;
        std::int64_t l = 0;
        double d = 0;
        const bool read = c.kind == 0 ? request_.read_int(i) : c.kind == 1 ? request_.read_int64(l) : request_.read_double(d);
        EXPECT_FALSE(read) << c.kind;
        EXPECT_EQ(request_.reply().available(), 0u) << c.kind;  // what was there is used up
    }
}

// A blob stream value cut short, and held values (shapes, blobs, rasters, a local blob read as a
// stream) whose index names none the reply holds, are refused; the stream is left as it was.
TEST_F(Reply, HeldValuesCutOrOutOfRangeAreRefused)
{
    request_.write_blob(ravel::blob_t("ab", 2));  // index 0 is held, index 1 is not
    struct case_t {
        std::vector<std::uint8_t> value;
        char kind;  // 's' stream, 'b' blob, 'h' shape, 'r' raster
    };
    const case_t cases[] = {
        {{0x31, 7, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}, 's'},  // stream handle 7, size with 7 of 8 bytes
        {{0x31, 7, 0}, 's'},                              // the handle cut
        {{0x30, 1, 0, 0, 0}, 's'},                        // local blob 1: one past the held one
        {{0x30, 1, 0, 0, 0}, 'b'},
        {{0x30, 0, 0, 1, 0}, 'b'},                        // 65,536
        {{0x30, 0, 0}, 'b'},                              // the index cut
        {{0x36, 0, 0, 0, 0}, 'h'},                        // no shape is held
        {{0x37, 0, 0, 0, 0}, 'r'},                        // no raster is held
    };
    for (const case_t& c : cases) {
        request_.reply().reset();
        request_.reply().write(c.value.data(), c.value.size());
        bool read = true;
        blob_io_t stream;
        if (c.kind == 's') {
            read = request_.read_blob_stream(stream);
        } else if (c.kind == 'b') {
            ravel::blob_t blob;
            read = request_.read_blob(blob);
        } else if (c.kind == 'h') {
            ravel::shp_t shape;
            read = request_.read_shape(shape);
        } else {
            raster_t raster;
            read = request_.read_raster(raster);
        }
        EXPECT_FALSE(read) << c.kind << " " << c.value.size();
        EXPECT_EQ(stream.stream_handle(), 0u);
        EXPECT_EQ(stream.size(), 0u);
    }
    // The held blob itself still reads, as a blob and as a stream over it.
    const std::uint8_t held[] = {0x30, 0, 0, 0, 0, 0x30, 0, 0, 0, 0};
    request_.reply().reset();
    request_.reply().write(held, sizeof held);
    ravel::blob_t blob;
    ASSERT_TRUE(request_.read_blob(blob));
    EXPECT_EQ(blob.size(), 2u);
    blob_io_t stream;
    ASSERT_TRUE(request_.read_blob_stream(stream));
    EXPECT_EQ(stream.size(), 2u);
}

// A request takes its transaction from the list's third item, and a stream value read from its
// reply is bound under that transaction.
TEST_F(Reply, StreamValuesAreBoundUnderTheRequestsTransaction)
{
    arena_t arena;
    inproc_request_t request(arena_list(arena, {Schema::code_echo_tags, arena.box_int(5), arena.box_int(42)}),
                             nullptr, nullptr, nullptr);
    EXPECT_EQ(request.transaction(), 42u);
    // Stream 7 of 0x0100000000000003 bytes, then an integer 9.
    const std::uint8_t value[] = {0x31, 7, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 1, 0x23, 9, 0, 0, 0};
    request.reply().write(value, sizeof value);
    blob_io_t stream;
    ASSERT_TRUE(request.read_blob_stream(stream));
    EXPECT_EQ(stream.stream_handle(), 7u);
    EXPECT_EQ(stream.size(), 0x0100000000000003u);
    EXPECT_EQ(stream.trx_handle(), 42u);
    std::int32_t next = 0;
    ASSERT_TRUE(request.read_int(next));
    EXPECT_EQ(next, 9);
}

// copy_out copies the first n bytes, all of them for a negative n, never more than were written.
TEST_F(Reply, CopyOutTakesTheFirstBytesAskedFor)
{
    request_.write_raw("abcde", 5);
    struct case_t {
        std::int64_t asked;
        std::string copied;
    };
    for (const case_t& c : {case_t{0, ""}, case_t{1, "a"}, case_t{3, "abc"}, case_t{5, "abcde"},
                            case_t{9, "abcde"}, case_t{-1, "abcde"}}) {
        char out[8] = {};
        EXPECT_EQ(request_.reply().copy_out(out, c.asked), c.copied.size()) << c.asked;
        EXPECT_EQ(std::string(out), c.copied) << c.asked;
    }
    // Reading takes the bytes in order, one at a time or several, and stops at the end.
    char one = 0;
    ASSERT_TRUE(request_.read_raw(&one, 1));
    EXPECT_EQ(one, 'a');
    char three[4] = {};
    ASSERT_TRUE(request_.read_raw(three, 3));
    EXPECT_EQ(std::string(three), "bcd");
    EXPECT_FALSE(request_.read_raw(three, 2));
}

TEST_F(Reply, ReadsStopAtNullAndAtTheEnd)
{
    request_.write_null();
    request_.write_int(5);
    request_.rewind();
    std::int32_t v = 0;
    EXPECT_FALSE(request_.read_int(v));
    EXPECT_TRUE(request_.read_int(v));
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(request_.read_int(v));
    ravel::str_t s;
    EXPECT_FALSE(request_.read_string(s));
}

TEST_F(Reply, StringIntoASmallBufferLeavesTheNextValueReadable)
{
    // The buffer keeps what fits before its closing zero; the whole value is consumed either
    // way. No room at all is refused.
    struct case_t {
        std::int32_t capacity;
        bool read;
        std::u16string kept;
    };
    for (const case_t& c : {case_t{0, false, u""}, case_t{1, true, u""}, case_t{4, true, u"abc"},
                            case_t{9, true, u"abcdefgh"}, case_t{20, true, u"abcdefgh"}}) {
        request_.reset_reply();
        request_.write_string(u"abcdefgh");
        request_.write_int(42);
        request_.rewind();
        char16_t buffer[20];
        std::fill(std::begin(buffer), std::end(buffer), u'x');
        ASSERT_EQ(request_.read_string(buffer, c.capacity), c.read) << c.capacity;
        if (!c.read)
            continue;
        EXPECT_EQ(std::u16string(buffer), c.kept) << c.capacity;
        std::int32_t v = 0;
        ASSERT_TRUE(request_.read_int(v)) << c.capacity;
        EXPECT_EQ(v, 42);
    }
}

TEST_F(Reply, StringCountBeyondTheReplyIsRefused)
{
    const std::uint8_t damaged[] = {0x25, 0x23, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0};
    request_.reply().write(damaged, sizeof damaged);
    ravel::str_t s;
    EXPECT_FALSE(request_.read_string(s));
}

TEST_F(Reply, StringHeadsAreReadWholeOrRefusedAtTheirDamage)
{
    // A wide string is '%' 0x25, its unit count as a '#' 0x23 value (4 bytes, little-endian),
    // then the units. The tag is not compared; a null (0x28) tag or count refuses the text, and
    // so does a head or units cut short. `left` is what the reply still holds after the read.
    struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool read;
        const char16_t* text;
        std::uint64_t left;
    } const cases[] = {
        {"whole", {0x25, 0x23, 2, 0, 0, 0, 'a', 0, 'b', 0, 0x28}, true, u"ab", 1},
        {"empty text", {0x25, 0x23, 0, 0, 0, 0, 0x28}, true, u"", 1},
        {"other tag", {0x23, 0x23, 1, 0, 0, 0, 'z', 0}, true, u"z", 0},
        {"null tag", {0x28, 0x25, 0x23, 1, 0, 0, 0, 'z', 0}, false, nullptr, 8},
        {"null count", {0x25, 0x28, 0x23, 1, 0, 0, 0}, false, nullptr, 5},
        {"head cut in the count", {0x25, 0x23, 1, 0, 0}, false, nullptr, 0},
        {"head cut after the tag", {0x25}, false, nullptr, 0},
        {"negative count", {0x25, 0x23, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}, false, nullptr, 2},
        {"units cut short", {0x25, 0x23, 2, 0, 0, 0, 'a', 0, 'b'}, false, nullptr, 3},
        {"count past 2^24", {0x25, 0x23, 1, 0, 0, 1, 'a', 0}, false, nullptr, 2},
    };
    for (const bool held : {false, true}) {
        for (const auto& c : cases) {
            request_.reset_reply();
            request_.reply().write(c.bytes.data(), c.bytes.size());
            ravel::str_t s = held ? ravel::str_t(u"held before") : ravel::str_t();
            ASSERT_EQ(request_.read_string(s), c.read) << c.what << held;
            if (c.read) {
                EXPECT_EQ(s, c.text) << c.what << held;
            }
            EXPECT_EQ(request_.reply().available(), c.left) << c.what << held;
        }
    }
}

TEST_F(Reply, LongReplyReadsBackAndAResetLeavesItEmpty)
{
    // Longer than the buffer a reset keeps, and longer than the stack buffer of a text.
    const std::u16string text(40000, u'\u00e9');
    for (int round = 0; round < 2; ++round) {
        request_.reset_reply();
        EXPECT_EQ(request_.reply().size(), 0u);
        request_.write_string(text.c_str());
        request_.write_int(round);
        EXPECT_EQ(request_.reply().size(), 6u + 2 * text.size() + 5u);
        ravel::str_t s;
        ASSERT_TRUE(request_.read_string(s));
        EXPECT_EQ(s.length(), static_cast<int>(text.size()));
        EXPECT_EQ(s.c_str()[39999], u'\u00e9');
        std::int32_t v = -1;
        ASSERT_TRUE(request_.read_int(v));
        EXPECT_EQ(v, round);
        EXPECT_FALSE(request_.read_int(v));
    }
    // After a reset that let the long buffer go, a one-byte value is the first write.
    request_.reset_reply();
    request_.write_null();
    request_.write_raw("z", 1);
    EXPECT_EQ(bytes(), (std::vector<std::uint8_t>{0x28, 'z'}));
}

TEST_F(Reply, WritesToAnotherTargetLeaveTheReplyAlone)
{
    memses_t other;
    request_.write_int(9, &other);
    request_.write_string(u"x", &other);
    EXPECT_EQ(request_.reply().size(), 0u);
    EXPECT_EQ(other.size(), 5u + 1u + 5u + 2u);
    EXPECT_EQ(request_.copy_from(other), 13);
    request_.rewind();
    std::int32_t v = 0;
    ASSERT_TRUE(request_.read_int(v));
    EXPECT_EQ(v, 9);
}

// Every value written to another target has the bytes it has in the reply: the same golden
// bytes as above with a blob stream, and texts within and past the writer's stack buffer.
TEST_F(Reply, WritesToAnotherTargetHaveTheReplysBytes)
{
    const auto write_all = [this](sess_t* target) {
        request_.write_null(target);
        request_.write_int(0x01020304, target);
        request_.write_int64(-2, target);
        request_.write_double(1.0, target);
        request_.write_string(u"A\u00e9", target);
        request_.write_word(0xAABBCCDD, target);
        blob_io_t stream;
        stream.bind(nullptr, 0, 0x01020304, 0x0A0B0C0D0E0F1011);
        request_.write_blob_stream(stream, target);
    };
    memses_t other;
    write_all(&other);
    EXPECT_EQ(request_.reply().size(), 0u);
    const std::vector<std::uint8_t> expected = {
        0x28,                                                  // null
        0x23, 0x04, 0x03, 0x02, 0x01,                          // '#' 0x01020304
        0x24, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // '$' -2
        0x26, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // '&' 1.0
        0x25, 0x23, 0x02, 0x00, 0x00, 0x00, 0x41, 0x00, 0xE9, 0x00,  // '%', count 2, units
        0xDD, 0xCC, 0xBB, 0xAA,                                // a word: no tag
        0x31, 0x04, 0x03, 0x02, 0x01,                          // '1', the stream's handle,
        0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A,        // then its 64-bit size
    };
    std::vector<std::uint8_t> got(other.size());
    other.copy_out(got.data(), -1);
    EXPECT_EQ(got, expected);

    // 200 and 300 units (within and past the writer's stack buffer of 256): '%', the count as
    // a '#' value, then the units.
    for (const std::size_t n : {std::size_t{200}, std::size_t{300}}) {
        const std::u16string long_text(n, u'\u0141');
        memses_t long_target;
        request_.write_string(long_text.c_str(), &long_target);
        std::vector<std::uint8_t> long_bytes(long_target.size());
        long_target.copy_out(long_bytes.data(), -1);
        ASSERT_EQ(long_bytes.size(), 6u + 2 * n);
        EXPECT_EQ(std::vector<std::uint8_t>(long_bytes.begin(), long_bytes.begin() + 6),
                  (std::vector<std::uint8_t>{0x25, 0x23, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0, 0}));
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(long_bytes[6 + 2 * i], 0x41) << n << " " << i;
            ASSERT_EQ(long_bytes[7 + 2 * i], 0x01) << n << " " << i;
        }
    }
}

TEST_F(Reply, ErrorReplyIsOneStringOfStatusMessageUriAndReason)
{
    struct case_t {
        int code;
        const char16_t* text;
    };
    const case_t cases[] = {{100, u"Bad Request msg /a why"}, {101, u"Not Found msg /a why"}, {7, u" msg /a why"}};
    for (const case_t& c : cases) {
        request_.reset_reply();
        request_.error_reply(c.code, u"/a", u"msg", u"why");
        ravel::str_t s;
        ASSERT_TRUE(request_.read_string(s));
        EXPECT_TRUE(s.equals(c.text)) << c.code;
    }
    EXPECT_EQ(request_.kind(), four_chars('I', 'N', 'P', 'R'));
    EXPECT_EQ(request_.id(), four_chars('J', 'D', 'R', 'A'));
    EXPECT_EQ(request_.next_input(), -1);
    EXPECT_EQ(request_.dispatch(), -1);  // no server
}

// Through a connection on an open database: every tag written by the server reads back.
class Channel : public engine_test::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        database_.open(u"/virtual/db.map", nullptr, 0, 0, 0, 0);
        create_connection(&connection_);
        ASSERT_NE(connection_, nullptr);
        connection_->open(ravel::str_t(u"/virtual/db.map"));
    }
    void TearDown() override
    {
        connection_->Release();
        database_.close();
        EngineTest::TearDown();
    }

    const std::vector<std::int32_t>& schema_codes() const { return database_.schema()->codes(); }

    database_t database_;
    Connection* connection_ = nullptr;
};

TEST_F(Channel, EveryReplyTagRoundTrips)
{
    arena_t arena;
    ASSERT_TRUE(connection_->run(Schema::code_echo_tags, {}, arena, [](cli_request_t& reply) {
        std::int32_t i = 0;
        EXPECT_FALSE(reply.read_int(i));  // null
        ASSERT_TRUE(reply.read_int(i));
        EXPECT_EQ(i, -123456789);
        std::int64_t l = 0;
        ASSERT_TRUE(reply.read_int64(l));
        EXPECT_EQ(l, -(std::int64_t{1} << 40) - 5);
        double d = 0;
        ASSERT_TRUE(reply.read_double(d));
        EXPECT_EQ(d, -2.5e300);
        ravel::str_t s;
        ASSERT_TRUE(reply.read_string(s));
        EXPECT_TRUE(s.equals(u"Gr\u00fc\u00dfe \U0001F30D"));
        ASSERT_TRUE(reply.read_string(s));
        EXPECT_TRUE(s.empty());
        ravel::shp_t shape;
        ASSERT_TRUE(reply.read_shape(shape));
        EXPECT_EQ(shape.size(), 20u);
        ravel::blob_t blob;
        ASSERT_TRUE(reply.read_blob(blob));
        ASSERT_EQ(blob.size(), 10u);
        EXPECT_EQ(std::memcmp(blob.data(), "blob-bytes", 10), 0);
        blob_io_t stream;
        ASSERT_TRUE(reply.read_blob_stream(stream));
        EXPECT_EQ(stream.stream_handle(), 77u);
        EXPECT_EQ(stream.size(), 1u << 20);
        raster_t raster;
        ASSERT_TRUE(reply.read_raster(raster));
        EXPECT_EQ(raster.width(), 3);
        EXPECT_EQ(raster.height(), 2);
        EXPECT_FALSE(reply.read_int(i));  // the end
    }));
}

TEST_F(Channel, LocalBlobValueReadsAsAStreamOverThatBlob)
{
    arena_t arena;
    const item_t* list = arena_list(arena, {Schema::code_local_blob, 0, arena.box_int(5)});
    cli_request_t* request = connection_->send_request(list);
    ASSERT_NE(request, nullptr);
    connection_->end_request(request);
    blob_io_t stream;
    ASSERT_TRUE(request->read_blob_stream(stream));
    ASSERT_NE(stream.local(), nullptr);
    EXPECT_EQ(stream.channel(), connection_->implementation());
    EXPECT_EQ(stream.trx_handle(), 5u);
    char text[16] = {};
    EXPECT_EQ(stream.read(text, 16), 10);
    EXPECT_STREQ(text, "blob-bytes");
    EXPECT_TRUE(connection_->free_request(request));
    EXPECT_EQ(request, nullptr);
}

TEST_F(Channel, UnknownCodeGivesFalseAndAnEmptyReply)
{
    arena_t arena;
    const item_t* list = arena_list(arena, {18, 0, 0});
    cli_request_t* request = nullptr;
    ASSERT_TRUE(connection_->implementation()->request(list, &request));
    EXPECT_EQ(request->dispatch(), 0);
    EXPECT_EQ(static_cast<inproc_request_t*>(request)->reply().size(), 0u);
    EXPECT_TRUE(connection_->implementation()->free_request(request));
    EXPECT_FALSE(connection_->implementation()->free_request(request));
}

TEST_F(Channel, AFreedRequestComesBackWithNothingOfItsLastReply)
{
    conn_impl_t& impl = *connection_->implementation();
    arena_t arena;
    cli_request_t* first = nullptr;
    ASSERT_TRUE(impl.request(arena_list(arena, {Schema::code_echo_tags, 0, arena.box_int(3)}), &first));
    impl.execute(first);  // holds a shape, a blob and a raster; left unread
    EXPECT_EQ(first->transaction(), 3u);
    EXPECT_TRUE(impl.free_request(first));

    cli_request_t* second = nullptr;
    ASSERT_TRUE(impl.request(arena_list(arena, {18, 0, arena.box_int(9)}), &second));
    EXPECT_EQ(second->code(), 18);
    EXPECT_EQ(second->transaction(), 9u);
    EXPECT_EQ(second->connection(), &impl);
    EXPECT_EQ(static_cast<inproc_request_t*>(second)->reply().size(), 0u);
    second->write_int(0, nullptr);
    second->write_int(0, nullptr);  // index 0 of a shape, a blob and a raster, if any were held
    second->rewind();
    ravel::shp_t shape;
    ravel::blob_t blob;
    EXPECT_FALSE(second->read_shape(shape));
    EXPECT_FALSE(second->read_blob(blob));
    EXPECT_TRUE(impl.free_request(second));
}

TEST_F(Channel, StoredBlobStreamFetchesItsBytesThroughTheConnection)
{
    blob_io_t stream;
    stream.bind(connection_->implementation(), 0, 77, 3);
    char bytes[8] = {};
    ASSERT_EQ(stream.read(bytes, 7), 3);
    EXPECT_EQ(std::string(bytes), "xyz");
    EXPECT_EQ(schema_codes().back(), request_read_blob);
}

TEST_F(Channel, StoredBlobStreamRaisesOnceItsConnectionIsClosed)
{
    blob_io_t stream;
    stream.bind(connection_->implementation(), 0, 77, 3);
    const blob_io_t copy = stream;
    ASSERT_NE(stream.channel(), nullptr);
    ASSERT_TRUE(connection_->close());
    EXPECT_EQ(stream.channel(), nullptr);
    char bytes[8] = {};
    for (const blob_io_t* s : {static_cast<const blob_io_t*>(&stream), &copy}) {
        blob_io_t reader = *s;
        EXPECT_EQ(raised([&] { reader.read(bytes, 3); }), "Connection closed");
    }
}

TEST_F(Channel, BlobChunksArriveAsRawBytes)
{
    blob_request_t* reply = connection_->implementation()->send_blob_request(0, 1, 3, true);
    ASSERT_NE(reply, nullptr);
    std::int32_t n = 0;
    ASSERT_TRUE(reply->read_integer(n));
    ASSERT_EQ(n, 3);
    char bytes[3];
    ASSERT_TRUE(reply->read_raw(bytes, 3));
    EXPECT_EQ(std::string(bytes, 3), "xyz");
    connection_->implementation()->free_request(reply);
}

}  // namespace
