// The one file pair that sees zlib: raw deflate streams (no zlib header or trailer) and the
// CRC-32 of ZIP entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Mirelon::System {

// CRC-32 (ISO 3309, as in ZIP) of the bytes, continuing from crc (0 to start).
uint32_t Crc32(uint32_t crc, const void* bytes, size_t count);

// Compresses count bytes into one complete raw deflate stream (level 8, window 2^15, memory
// level 8, default strategy) and replaces out with it. False when zlib cannot start or finish,
// or memory for the output cannot be had.
bool DeflateRaw(const void* bytes, size_t count, std::vector<uint8_t>& out);

// Inflates a raw deflate stream into exactly outSize bytes. True only when the stream ends
// exactly there: a stream that is damaged, stops early, or would give more bytes is false.
// Input after the end of the stream is ignored.
bool InflateRaw(const void* bytes, size_t count, uint8_t* out, size_t outSize);

}  // namespace Mirelon::System
