/*
 * Checks that Thread runs a delegate and joins it, and that scratch buffers are kept per thread
 * and tag. Each buffer test has its own tag, because a buffer outlives the test and would
 * otherwise arrive already grown.
 */
#include "gis/system/gis_thread.h"
#include "gis/system/scratch_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace {

using Mirelon::MakeDelegate;
using Mirelon::System::Thread;
using Mirelon::System::ThreadScratchBuffer;
using Mirelon::System::ThreadScratchBufferSize;

struct Worker {
    std::atomic<int> runs{0};
    // Not atomic: it is read only after Join, which orders the read after the write.
    std::thread::id seen;
    void Run()
    {
        seen = std::this_thread::get_id();
        runs.fetch_add(1);
    }
};

TEST(Thread, RunsBodyOnItsOwnThreadAndJoins)
{
    Worker worker;
    Thread thread(MakeDelegate(&worker, &Worker::Run));
    const std::thread::id id = thread.Id();
    // The short body may have ended by now, so Running must hold until Join.
    EXPECT_TRUE(thread.Running());
    thread.Join();
    EXPECT_FALSE(thread.Running());
    EXPECT_EQ(worker.runs.load(), 1);
    EXPECT_EQ(worker.seen, id);
    EXPECT_NE(worker.seen, std::this_thread::get_id());
    thread.Join();  // nothing runs: no effect
}

TEST(Thread, DestructorJoinsARunningThread)
{
    Worker worker;
    {
        Thread thread(MakeDelegate(&worker, &Worker::Run));
    }
    EXPECT_EQ(worker.runs.load(), 1);
}

TEST(Thread, RestartJoinsThePreviousRun)
{
    Worker worker;
    Thread thread(MakeDelegate(&worker, &Worker::Run));
    // Start waits for the first run, so both runs count and never overlap in the worker.
    thread.Start(MakeDelegate(&worker, &Worker::Run));
    thread.Join();
    EXPECT_EQ(worker.runs.load(), 2);
}

TEST(ThreadScratchBuffer, NewBufferHoldsAtLeast4096Bytes)
{
    const uint32_t tag = 0x5C01;
    uint8_t* buffer = ThreadScratchBuffer(10, tag);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(ThreadScratchBufferSize(tag), 4096u);
    std::memset(buffer, 0xAB, 4096);  // the whole buffer is writable (ASan)
    EXPECT_EQ(ThreadScratchBuffer(100, tag), buffer);  // smaller request: same buffer
}

TEST(ThreadScratchBuffer, GrowsToExactSizeKeepingContents)
{
    const uint32_t tag = 0x5C02;
    uint8_t* buffer = ThreadScratchBuffer(10, tag);
    // The first and last bytes of the old 4096 must survive the growth. The old pointer is not
    // used afterwards.
    buffer[0] = 7;
    buffer[4095] = 9;
    uint8_t* grown = ThreadScratchBuffer(5000, tag);
    EXPECT_EQ(ThreadScratchBufferSize(tag), 5000u);
    EXPECT_EQ(grown[0], 7);
    EXPECT_EQ(grown[4095], 9);
    grown[4999] = 1;
}

TEST(ThreadScratchBuffer, EachThreadAndTagHasItsOwnBuffer)
{
    const uint32_t tag = 0x5C03;
    uint8_t* mine = ThreadScratchBuffer(10, tag);
    EXPECT_NE(ThreadScratchBuffer(10, tag + 1), mine);
    uint8_t* theirs = nullptr;
    std::thread other([&] { theirs = ThreadScratchBuffer(10, tag); });
    other.join();
    EXPECT_NE(theirs, nullptr);
    // Only the addresses are compared, as the other thread's buffer may have ended with it.
    EXPECT_NE(theirs, mine);
}

}  // namespace
