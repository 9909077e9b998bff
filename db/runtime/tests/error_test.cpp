#include "db/runtime/error.h"

#include <barrier>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::string caught_text(const char* raised)
{
    try {
        kvd::throw_engine_error(raised);
    } catch (const char* text) {
        return text;
    }
    return "<nothing thrown>";
}

TEST(EngineError, ThrowsItsTextAsNarrowPointer)
{
    EXPECT_EQ(caught_text("storage::illegal file version"), "storage::illegal file version");
    EXPECT_EQ(caught_text(""), "");
    EXPECT_EQ(caught_text(nullptr), "");
}

TEST(EngineError, CutsLongTextAt127Characters)
{
    const std::string long_text(200, 'x');
    const std::string got = caught_text(long_text.c_str());
    EXPECT_EQ(got, std::string(127, 'x'));

    const std::string exact(127, 'y');
    EXPECT_EQ(caught_text(exact.c_str()), exact);
}

// A text past the limit loses the character the limit falls inside, whole: one that ends at
// the limit stays, one that straddles it goes. e2 82 ac is a 3-byte character, f0 9f 98 80 a
// 4-byte one, c3 a9 a 2-byte one.
TEST(EngineError, LongTextIsCutAfterItsLastWholeCharacter)
{
    const std::string a125(125, 'a'), a124(124, 'a'), a126(126, 'a'), a122(122, 'a');
    const struct {
        const char* what;
        std::string text;
        std::size_t kept;
    } cases[] = {
        {"ASCII, exactly the limit", std::string(127, 'a'), 127},
        {"ASCII, one past the limit", std::string(128, 'a'), 127},
        {"2-byte ending at the limit", a125 + "\xc3\xa9", 127},
        {"2-byte straddling the limit", a126 + "\xc3\xa9", 126},
        {"3-byte straddling by one byte", a125 + "\xe2\x82\xac", 125},
        {"3-byte straddling by two bytes", a126 + "\xe2\x82\xac", 126},
        {"3-byte ending at the limit, more after", a124 + "\xe2\x82\xac" + "zz", 127},
        {"4-byte straddling by one byte", a124 + "\xf0\x9f\x98\x80", 124},
        {"4-byte straddling by three bytes", a126 + "\xf0\x9f\x98\x80", 126},
        {"4-byte starting right after the limit", std::string(127, 'a') + "\xf0\x9f\x98\x80", 127},
        {"continuation bytes no character has", std::string(100, 'a') + std::string(40, '\x80'), 127},
        {"6-byte straddling by one byte", a122 + "\xfc\x84\x80\x80\x80\x81", 122},
        {"short text", "abc", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kvd::utf8_whole_prefix(c.text.c_str()), c.kept) << c.what;
        EXPECT_EQ(caught_text(c.text.c_str()), c.text.substr(0, c.kept)) << c.what;
    }
    EXPECT_EQ(kvd::utf8_whole_prefix(nullptr), 0u);
    EXPECT_EQ(kvd::utf8_whole_prefix("ab\xc3\xa9", 3), 2u);
    EXPECT_EQ(kvd::utf8_whole_prefix("ab\xc3\xa9", 4), 4u);
}

TEST(EngineError, TextBufferIsZeroTerminatedAt128thByte)
{
    const std::string long_text(300, 'z');
    try {
        kvd::throw_engine_error_text(long_text.c_str());
    } catch (const char* text) {
        EXPECT_EQ(text[126], 'z');
        EXPECT_EQ(text[127], '\0');
    }
}

// A catcher may raise the text it caught again, whole or from a point inside it: the source
// then lies in the buffer being written.
TEST(EngineError, CaughtTextRaisedAgainKeepsItsText)
{
    const std::string long_text = "storage::" + std::string(150, 'q');
    const struct {
        const char* what;
        std::size_t skip;
        std::string expected;
    } cases[] = {
        {"whole", 0, long_text.substr(0, 127)},
        {"from inside", 9, std::string(118, 'q')},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            try {
                kvd::throw_engine_error(long_text.c_str());
            } catch (const char* text) {
                kvd::throw_engine_error(text + c.skip);
            }
        } catch (const char* text) {
            got = text;
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(EngineError, ThreadsRaisingAtOnceKeepTheirOwnText)
{
    // Both threads raise, then wait until the other has raised too, then read their text:
    // with one shared buffer one of them would see the other's text.
    std::barrier both_raised(2);
    std::string seen[2];
    auto worker = [&](int index, const char* raised) {
        try {
            kvd::throw_engine_error(raised);
        } catch (const char* text) {
            both_raised.arrive_and_wait();
            seen[index] = text;
        }
    };
    std::thread first(worker, 0, "first thread's failure");
    std::thread second(worker, 1, "second thread's failure");
    first.join();
    second.join();
    EXPECT_EQ(seen[0], "first thread's failure");
    EXPECT_EQ(seen[1], "second thread's failure");
}

}  // namespace
