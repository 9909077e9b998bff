// Where raster values meet the codec: coding a slot's parts when a raster is copied into a
// column, reading stored parts back into a raster value, and building full or half resolution
// pixels from a stored value.
//
// A slot's parts (slots.h): the pixel part (raw samples, header word 6 = 0, or a wavelet stream,
// word 6 = 2; raster_stream.h) followed by the opacity part: a bilevel stream
// (raster_opacity.h) when its coded size is 1 or more, else the raw opacity bytes, one per pixel.
// In a raster value read back, a coded opacity is always shorter than width x height bytes and a
// raw one exactly that long, which is how the pyramid builder tells them apart. Written back as
// it was read, such a value keeps its coded opacity: a slot made from a raster names its opacity
// raw, and a shorter opacity that is a stream as the bilevel coder writes it is taken as coded.
//
// The encoder wavelet-codes only what the decoder holds: square rasters whose side is a power
// of two up to 256, 1 to 10 channels of 8 or 16 bits; everything else keeps its raw pixels. A
// 16-bit raster whose coefficients would leave 16 bits keeps them too. The colour transform is
// used in mode 1 with three or more channels.
#pragma once

#include <cstdint>

namespace kvd {

class arena_t;
class raster_t;
class server_trx_t;
class storage;
struct raster_handle_t;

// The budget multiplier the column encoder passes to the wavelet encoder.
inline constexpr double raster_entry_quality = 0.1;

// The raster encoder of deep slot copies: target holds the source's sizes and header words and
// no memory. Memory comes from the arena below 129 bytes when one is given, else from the heap
// (owned).
void raster_encode_handle(raster_handle_t& target, const raster_handle_t& source, arena_t* arena);

// Copies a slot's parts, as they are, into a raster's pixel and opacity buffers (the header words
// are already set). A value in a page chain is read through the transaction's page cache, or
// without one from the storage's committed pages. False when the value cannot be read.
bool raster_read_parts(storage* store, server_trx_t* trx, const raster_handle_t& slot, raster_t& raster);

// Plain pixels of a stored value at full (k = 0) or half (k = 1) resolution; larger k are clamped
// to the stream's level count. The output gets width, height, channels, bits per pixel, word 6 = 0
// and word 7; its opacity is replaced only when the source carries one, by every 2^k-th pixel of
// every 2^k-th row of the mask. A source with raw pixels gives them unchanged. The source is left
// as it was, unless it is the output itself. Damaged streams raise the engine error.
void raster_build_pyramid_level(const raster_t& source, raster_t& output, std::int32_t k);

// Installs raster_encode_handle and raster_read_parts as the slots' raster hooks and registers
// the raster column compressors.
void install_raster_codec();

}  // namespace kvd
