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
