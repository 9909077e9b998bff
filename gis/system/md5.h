// MD5 message digests (RFC 1321). The application digests the map password with them; the 16
// bytes are the four chaining words, each low byte first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravel {
class str_t;
}

namespace Mirelon {

constexpr int kMd5DigestSize = 16;

// Incremental MD5. Feed bytes with Update, read the digest once with Finish.
class Md5Context {
public:
    Md5Context();
    void Update(const void* bytes, size_t length);
    void Finish(uint8_t digest[kMd5DigestSize]);

private:
    void Transform(const uint8_t block[64]);

    uint64_t bitCount_ = 0;   // message length in bits so far
    uint32_t state_[4];       // chaining words A, B, C, D
    uint8_t block_[64];       // input not yet transformed; bitCount_/8 % 64 bytes are valid
};

// Digest of length bytes. A length of 0 or less digests the empty message.
void Md5Digest(const void* bytes, long length, uint8_t digest[kMd5DigestSize]);

// Digest of the string's UTF-16 units as two bytes each, low byte first, without a terminator.
// The empty string gives sixteen zero bytes: callers take that as "no password", not as a key.
void Md5OfString(const ravel::str_t& text, uint8_t digest[kMd5DigestSize]);

}  // namespace Mirelon
