// Field reads and writes of the column bit streams: every column decode goes through them, so the
// cost of one 13-bit field is reported per field (time per iteration / fields).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "db/compress/bit_stream.h"

namespace {

constexpr std::size_t fields = 1 << 16;

std::vector<std::uint32_t> values(std::int32_t width)
{
    // The fixed seed makes every call with the same width return the same values, so writing and
    // reading are timed on equal data.
    std::mt19937 random(7);
    std::vector<std::uint32_t> out(fields);
    for (auto& v : out) v = random() & ((1u << width) - 1);
    return out;
}

void WriteFields(benchmark::State& state)
{
    const auto width = static_cast<std::int32_t>(state.range(0));
    const std::vector<std::uint32_t> in = values(width);
    // Four bytes per field cover the widest case, 32 bits, with 8 bytes to spare: 65536 * 4 + 8 =
    // 262152 bytes.
    std::vector<std::uint8_t> buffer(fields * 4 + 8);
    for (auto _ : state) {
        // A new writer in each iteration starts again at the front of the buffer, which has room
        // for one pass only.
        kvd::bit_writer_t writer(buffer.data(), buffer.size());
        for (const std::uint32_t v : in) writer.put_bits(v, width);
        benchmark::DoNotOptimize(writer.finish());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fields));
}

void ReadFields(benchmark::State& state)
{
    const auto width = static_cast<std::int32_t>(state.range(0));
    const std::vector<std::uint32_t> in = values(width);
    std::vector<std::uint8_t> buffer(fields * 4 + 8);
    kvd::bit_writer_t writer(buffer.data(), buffer.size());
    for (const std::uint32_t v : in) writer.put_bits(v, width);
    // Filling the buffer stays outside the timed loop; the length from finish() is what bounds
    // each reader.
    const std::size_t length = writer.finish();
    for (auto _ : state) {
        kvd::bit_reader_t reader(buffer.data(), length);
        // The sum may wrap modulo 2^32, which does no harm: it only keeps the reads from being
        // optimised away.
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < fields; ++i) sum += reader.get_bits(width);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fields));
}

BENCHMARK(WriteFields)->Arg(1)->Arg(13)->Arg(32);
BENCHMARK(ReadFields)->Arg(1)->Arg(13)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
