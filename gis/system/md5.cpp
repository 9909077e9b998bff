/*
 * Computes MD5 digests over input that may arrive in pieces of varying size. Update gathers bytes
 * into 64-byte blocks and hands each full one to Transform, which folds it into the four chaining
 * words; Finish pads through Update as well, then writes the words out. The bit count serves both
 * as the message length and, modulo 64 bytes, as the fill level of the block buffer, so the two
 * cannot drift apart. The two free functions each run one context from start to finish.
 */
#include "gis/system/md5.h"

#include <cstring>

#include "core/str.h"

namespace Mirelon {

namespace {

// Per-step left rotation amounts and additive constants (floor(abs(sin(i + 1)) * 2^32)).
constexpr int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Needs n between 1 and 31, since a shift by 32 would be undefined; the table's amounts run from 4
// to 23.
inline uint32_t RotateLeft(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

Md5Context::Md5Context() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, block_{} {}

void Md5Context::Transform(const uint8_t block[64]) {
    // The block's sixteen words are little-endian whatever the host's byte order.
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
               uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The odd multiplier makes each round visit all sixteen words once: i = 16, 17, 18
            // read words 1, 6, 11.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t next = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5Context::Update(const void* bytes, size_t length) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    // Taken before the count grows, because it tells where the earlier bytes in the buffer end.
    size_t used = size_t(bitCount_ / 8 % 64);
    bitCount_ += uint64_t(length) * 8;
    if (used != 0) {
        const size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(block_ + used, in, take);
        in += take;
        length -= take;
        used += take;
        if (used < 64) return;
        Transform(block_);
    }
    for (; length >= 64; in += 64, length -= 64) {
        // Copied so that the round functions read an aligned block.
        std::memcpy(block_, in, 64);
        Transform(block_);
    }
    // The buffer holds nothing pending here, so the tail starts at its front.
    if (length != 0) std::memcpy(block_, in, length);
}

void Md5Context::Finish(uint8_t digest[kMd5DigestSize]) {
    // Padding: 0x80, zeros up to 56 bytes modulo 64, then the bit count as 64 bits little-endian.
    const uint64_t bits = bitCount_;
    uint8_t pad[72] = {0x80};
    const size_t used = size_t(bits / 8 % 64);
    // Leaves exactly 8 bytes free in the last block: 3 bytes used take 53 of padding, while 60
    // used take 60 and spill into a second block. The maximum is 64, at 56 used.
    const size_t padLength = used < 56 ? 56 - used : 120 - used;
    Update(pad, padLength);
    uint8_t count[8];
    for (int i = 0; i < 8; ++i) count[i] = uint8_t(bits >> (8 * i));
    // Must use the count saved on entry, as the padding has already advanced bitCount_. These 8
    // bytes complete a block, so Transform has run before the words are read.
    Update(count, 8);
    for (int w = 0; w < 4; ++w) {
        for (int i = 0; i < 4; ++i) digest[4 * w + i] = uint8_t(state_[w] >> (8 * i));
    }
}

void Md5Digest(const void* bytes, long length, uint8_t digest[kMd5DigestSize]) {
    Md5Context context;
    // A negative length converted to size_t would become a huge one.
    if (length > 0) context.Update(bytes, size_t(length));
    context.Finish(digest);
}

void Md5OfString(const ravel::str_t& text, uint8_t digest[kMd5DigestSize]) {
    const int units = text.length();
    if (units <= 0) {
        std::memset(digest, 0, kMd5DigestSize);
        return;
    }
    // The units as they lie in memory on the original little-endian platform: low byte first.
    const char16_t* p = text.c_str();
    Md5Context context;
    uint8_t chunk[128];
    int filled = 0;
    for (int i = 0; i < units; ++i) {
        chunk[filled++] = uint8_t(p[i] & 0xFF);
        chunk[filled++] = uint8_t(p[i] >> 8);
        // Testing after both bytes is enough because the chunk size is even.
        if (filled == int(sizeof chunk)) {
            context.Update(chunk, sizeof chunk);
            filled = 0;
        }
    }
    // After a multiple of 64 units nothing is left, and this call adds zero bytes.
    context.Update(chunk, size_t(filled));
    context.Finish(digest);
}

}  // namespace Mirelon
