#include "gis/system/zlib_adapter.h"

#include <zlib.h>

#include <limits>
#include <new>

namespace Mirelon::System {

namespace {

// zlib counts in uInt; larger buffers are fed in pieces of this size.
constexpr size_t kMaxPiece = std::numeric_limits<uInt>::max();

// Raw deflate: negative window bits leave out the zlib header and trailer.
constexpr int kRawWindowBits = -15;
constexpr int kDeflateLevel = 8;
constexpr int kMemoryLevel = 8;

}  // namespace

uint32_t Crc32(uint32_t crc, const void* bytes, size_t count) {
    const auto* p = static_cast<const Bytef*>(bytes);
    uLong value = crc;
    while (count > 0) {
        const size_t piece = count < kMaxPiece ? count : kMaxPiece;
        value = crc32(value, p, static_cast<uInt>(piece));
        p += piece;
        count -= piece;
    }
    return static_cast<uint32_t>(value);
}

bool DeflateRaw(const void* bytes, size_t count, std::vector<uint8_t>& out) {
    z_stream stream{};
    if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, kRawWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // Room for the whole stream, so that one pass with Z_FINISH completes it. Without memory for
    // it the compression fails as a zlib failure does, and the started stream is ended.
    try {
        out.resize(deflateBound(&stream, static_cast<uLong>(count)));
    } catch (const std::bad_alloc&) {
        deflateEnd(&stream);
        return false;
    }
    stream.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(bytes));
    stream.next_out = out.data();
    size_t inLeft = count;
    size_t outLeft = out.size();
    int result = Z_OK;
    while (result == Z_OK) {
        const size_t inPiece = inLeft < kMaxPiece ? inLeft : kMaxPiece;
        const size_t outPiece = outLeft < kMaxPiece ? outLeft : kMaxPiece;
        stream.avail_in = static_cast<uInt>(inPiece);
        stream.avail_out = static_cast<uInt>(outPiece);
        const bool last = inPiece == inLeft;
        result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        inLeft -= inPiece - stream.avail_in;
        outLeft -= outPiece - stream.avail_out;
        if (result == Z_OK && outLeft == 0) break;
    }
    const bool done = result == Z_STREAM_END;
    out.resize(out.size() - outLeft);
    deflateEnd(&stream);
    return done;
}

bool InflateRaw(const void* bytes, size_t count, uint8_t* out, size_t outSize) {
    z_stream stream{};
    if (inflateInit2(&stream, kRawWindowBits) != Z_OK) return false;
    // zlib refuses a null output pointer even when no output is expected.
    uint8_t none = 0;
    stream.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(bytes));
    stream.next_out = outSize > 0 ? out : &none;
    size_t inLeft = count;
    size_t outLeft = outSize;
    int result = Z_OK;
    for (;;) {
        const size_t inPiece = inLeft < kMaxPiece ? inLeft : kMaxPiece;
        const size_t outPiece = outLeft < kMaxPiece ? outLeft : kMaxPiece;
        stream.avail_in = static_cast<uInt>(inPiece);
        stream.avail_out = static_cast<uInt>(outPiece);
        result = inflate(&stream, Z_NO_FLUSH);
        const size_t usedIn = inPiece - stream.avail_in;
        const size_t usedOut = outPiece - stream.avail_out;
        inLeft -= usedIn;
        outLeft -= usedOut;
        if (result != Z_OK) break;
        if (usedIn == 0 && usedOut == 0) break;  // input used up or output full: the stream did not end
    }
    // Z_STREAM_END with nothing left to fill: the stream ended exactly at the declared size. A
    // longer stream stops with the output full and no end seen.
    const bool ended = result == Z_STREAM_END && outLeft == 0;
    inflateEnd(&stream);
    return ended;
}

}  // namespace Mirelon::System
