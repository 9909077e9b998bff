// Shared pieces of the libFuzzer harnesses of the request and reply paths: the engine started
// once per process, a scratch folder removed at exit, texts and numbers drawn from the input
// (unpaired surrogates, long texts and extreme numbers included), and what ends a run.
#pragma once

#include "db/catalog/client_catalogue.h"
#include "db/catalog/schema.h"
#include "db/compress/compressor.h"
#include "db/engine/engine.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <random>
#include <string>

namespace fuzz {

namespace fs = std::filesystem;

// Ends the run as a finding: libFuzzer keeps the input that got here.
[[noreturn]] inline void finding(const char* what)
{
    std::fprintf(stderr, "FUZZ FINDING: %s\n", what);
    std::abort();
}

// A folder of this process, removed when it ends.
inline const fs::path& scratch()
{
    static const fs::path root = [] {
        std::random_device source;
        fs::path made = fs::temp_directory_path() /
                        ("ortelle_fuzz_" + std::to_string(source()) + "_" + std::to_string(source()));
        fs::create_directories(made);
        std::atexit([] { std::error_code ignored; fs::remove_all(scratch(), ignored); });
        return made;
    }();
    return root;
}

// Whether the lock is free, asked from another thread: the engine's locks are recursive, so the
// thread that ran the request would always get it.
inline bool lock_is_free(ravel::lock_t& lock)
{
    return std::async(std::launch::async, [&lock] {
               if (!lock.try_lock())
                   return false;
               lock.unlock();
               return true;
           }).get();
}

inline std::u16string wide_path(const std::string& name)
{
    const std::string narrow = (scratch() / name).string();
    return std::u16string(narrow.begin(), narrow.end());
}

// The engine, the compressors and the catalogue's client objects, once per process.
inline void start_engine()
{
    static const bool started = [] {
        kvd::install_compressor_factory();
        kvd::engine_start();
        kvd::engine_start_clients();
        kvd::install_catalogue_client();
        return true;
    }();
    (void)started;
}

inline kvd::database_open_params_t open_params(const std::u16string& file)
{
    kvd::database_open_params_t p;
    p.path = file.c_str();
    p.new_file_kind = 2;  // hash file
    p.page_cache_size = 64;
    return p;
}

// A text of the input: mostly short, of ASCII, names the engine knows, any UTF-16 unit (lone
// surrogates included), or a long run of one unit.
inline std::u16string text(FuzzedDataProvider& in)
{
    static const char16_t* const known[] = {u"roads", u"empty", u"n", u"name", u"photo", u"geom", u"$OBJECTID$",
                                            u"xmin=0;ymin=0;xmax=100;ymax=100;ncells=64;", u"", u"kind=k;"};
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return known[in.ConsumeIntegralInRange<std::size_t>(0, std::size(known) - 1)];
    case 1: {
        const std::string bytes = in.ConsumeRandomLengthString(40);
        return std::u16string(bytes.begin(), bytes.end());
    }
    case 2: {
        std::u16string out;
        for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 24); n > 0 && in.remaining_bytes() > 0; --n) {
            const char16_t unit = in.ConsumeIntegral<char16_t>();
            out += unit == 0 ? u'\xD800' : unit;
        }
        return out;
    }
    case 3: {
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 70000);
        const char16_t unit = in.ConsumeIntegral<char16_t>();
        return std::u16string(n, unit == 0 ? u'x' : unit);
    }
    default: return std::u16string(1, in.ConsumeBool() ? u'\xDC00' : u'\xD83D');
    }
}

inline double real(FuzzedDataProvider& in)
{
    static const double extremes[] = {0.0,
                                      -0.0,
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::lowest(),
                                      std::numeric_limits<double>::denorm_min(),
                                      1e20,
                                      -1e20,
                                      9.2233720368547758e18};
    if (in.ConsumeBool())
        return extremes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(extremes) - 1)];
    return in.ConsumeFloatingPoint<double>();
}

inline std::int64_t int64(FuzzedDataProvider& in)
{
    static const std::int64_t extremes[] = {0, 1, -1, std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max(), 0x100000000LL};
    if (in.ConsumeBool())
        return extremes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(extremes) - 1)];
    return in.ConsumeIntegral<std::int64_t>();
}

}  // namespace fuzz
