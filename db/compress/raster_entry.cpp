#include "db/compress/raster_entry.h"

#include "db/compress/blob_chain.h"
#include "db/compress/raster_column.h"
#include "db/compress/raster_opacity.h"
#include "db/compress/raster_stream.h"
#include "db/compress/raster_wavelet.h"
#include "db/runtime/error.h"
#include "db/engine/raster_value.h"
#include "db/engine/slots.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kvd {
namespace {

// The largest opacity mask handled in memory at once (a slot keeps sizes in 32 bits).
constexpr std::uint64_t largest_mask = 0x7FFFFFFF;

bool power_of_two(std::int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Bits per sample of a raster the wavelet codec can take, else 0.
std::int32_t codable_sample_bits(const std::int32_t* words, std::uint32_t pixel_size) {
    const std::int32_t width = words[raster_t::word_width];
    const std::int32_t channels = words[raster_t::word_channels];
    const std::int32_t bits = words[raster_t::word_bits_per_pixel];
    if (words[raster_t::word_pixel_coding] != raster_t::raw_pixels) return 0;
    if (width != words[raster_t::word_height] || !power_of_two(width) || width > wavelet_max_side) return 0;
    if (channels < 1 || channels > wavelet_max_channels || bits % channels != 0) return 0;
    const std::int32_t sample_bits = bits / channels;
    if (sample_bits != 8 && sample_bits != 16) return 0;
    const std::uint64_t expected = std::uint64_t(width) * std::uint64_t(width) * std::uint64_t(channels) *
                                   std::uint64_t(sample_bits / 8);
    return expected == pixel_size ? sample_bits : 0;
}

// The raw opacity bytes of a slot whose opacity is not coded, or null.
const std::uint8_t* raw_opacity_of(const raster_handle_t& slot, std::uint32_t& length) {
    length = 0;
    if (slot.coded_opacity_size >= 0) return nullptr;
    if (slot.opacity != nullptr) {
        length = slot.raw_opacity_size;
        return slot.opacity;
    }
    if (slot.data != nullptr && slot.total_size > slot.pixel_size) {
        length = slot.total_size - slot.pixel_size;
        return slot.data + slot.pixel_size;
    }
    return nullptr;
}

// Whether the opacity bytes of a value are a bilevel stream of its width x height mask rather
// than raw opacity: a value read back carries its opacity coded (raster_read_parts), and written
// back as it was read its slot names those bytes raw. Only streams as the coder writes them count:
// a constant head stands alone, a mixed one must decode to the mask. Raw opacity is one byte per
// pixel and each 0 or 255, so no codable raw mask starts with one of these heads.
bool is_coded_mask(const std::uint8_t* bytes, std::uint32_t length, std::int32_t width, std::int32_t height,
                   std::uint64_t mask_size) {
    if (length == 0 || length >= mask_size || mask_size > largest_mask) return false;
    switch (bytes[0]) {
        case 15:
        case 23: return length == 1;
        case 27:
        case 59: break;
        default: return false;
    }
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(mask_size));
    try {
        opacity_decode(bytes, length, width, height, mask.data());
    } catch (const char*) {
        return false;
    }
    return true;
}

}  // namespace

void raster_encode_handle(raster_handle_t& target, const raster_handle_t& source, arena_t* arena) {
    if (source.data == nullptr || source.pixel_size == 0) return;
    const std::uint8_t* pixels = source.data;
    std::uint32_t pixel_size = source.pixel_size;
    std::vector<std::uint8_t> stream;
    const std::int32_t sample_bits = codable_sample_bits(source.header, source.pixel_size);
    if (sample_bits != 0) {
        const std::int32_t n = source.header[raster_t::word_width];
        const std::int32_t result =
            wavelet_encode(source.data, n, source.header[raster_t::word_channels], sample_bits, wavelet_levels_for(n),
                           raster_entry_quality, source.header[raster_t::word_mode] == raster_t::colour_mode, stream);
        if (result >= 1) {
            pixels = stream.data();
            pixel_size = static_cast<std::uint32_t>(result);
            target.header[raster_t::word_pixel_coding] = raster_t::wavelet_pixels;
        }
    }
    // The opacity part: already coded, raw and now coded, or raw.
    const std::uint8_t* opacity = nullptr;
    std::uint32_t opacity_size = 0;
    std::int32_t coded_size = -1;
    std::vector<std::uint8_t> coded;
    std::vector<std::uint8_t> padded;
    if (source.coded_opacity_size >= 0) {
        opacity = source.data + source.pixel_size;
        opacity_size = static_cast<std::uint32_t>(source.coded_opacity_size);
        coded_size = source.coded_opacity_size;
    } else {
        opacity = raw_opacity_of(source, opacity_size);
        const std::uint64_t mask_size = std::uint64_t(std::max(0, source.header[raster_t::word_width])) *
                                        std::uint64_t(std::max(0, source.header[raster_t::word_height]));
        // The words of a value read back from storage are untrusted: a short opacity is padded
        // only up to a mask the pixel part can cover (raw pixels take at least one bit each), as
        // the pyramid builder requires.
        const std::uint64_t pixel_bound = source.header[raster_t::word_pixel_coding] == raster_t::wavelet_pixels
                                              ? std::uint64_t(wavelet_max_side) * std::uint64_t(wavelet_max_side)
                                              : std::uint64_t{source.pixel_size} * 8;
        if (opacity != nullptr && opacity_size < mask_size && mask_size > pixel_bound)
            throw_engine_error("raster opacity larger than its raster");
        if (opacity != nullptr &&
            is_coded_mask(opacity, opacity_size, source.header[raster_t::word_width],
                          source.header[raster_t::word_height], mask_size)) {
            coded_size = static_cast<std::int32_t>(opacity_size);
        } else if (opacity != nullptr && opacity_size != mask_size && mask_size != 0 && mask_size <= largest_mask) {
            // A raw opacity is kept at one byte per pixel, pixels it did not reach transparent,
            // so that a value read back tells it from a coded one by its length.
            padded.assign(opacity, opacity + std::min<std::uint64_t>(opacity_size, mask_size));
            padded.resize(static_cast<std::size_t>(mask_size), 0);
            opacity = padded.data();
            opacity_size = static_cast<std::uint32_t>(mask_size);
        }
        if (coded_size < 0 && opacity != nullptr && opacity_size == mask_size &&
            opacity_encode_mask(opacity, source.header[raster_t::word_width], source.header[raster_t::word_height], coded)) {
            opacity = coded.data();
            opacity_size = static_cast<std::uint32_t>(coded.size());
            coded_size = static_cast<std::int32_t>(coded.size());
        }
    }
    std::vector<std::uint8_t> parts(std::size_t{pixel_size} + opacity_size);
    std::memcpy(parts.data(), pixels, pixel_size);
    if (opacity_size != 0) std::memcpy(parts.data() + pixel_size, opacity, opacity_size);
    const auto total = static_cast<std::uint32_t>(parts.size());
    target.data = slot_copy_bytes(parts.data(), total, arena, target.owned);
    target.total_size = total;
    target.pixel_size = pixel_size;
    target.coded_opacity_size = coded_size;
    if (coded_size >= 0) {
        target.raw_opacity_size = 0;
        target.opacity = nullptr;
    } else {
        target.raw_opacity_size = opacity_size;
        target.opacity = opacity_size != 0 ? target.data + pixel_size : nullptr;
    }
}

bool raster_read_parts(storage* store, server_trx_t* trx, const raster_handle_t& slot, raster_t& raster) {
    const std::uint8_t* pixel_part = slot.data;
    const std::uint8_t* opacity = nullptr;
    std::uint32_t opacity_size = 0;
    std::vector<std::uint8_t> chained;
    if (slot.stored != 0) {
        // A value in a page chain: pixel part, then opacity part (coded or raw), as inline.
        if (slot.pixel_size > slot.total_size) return false;
        chained.resize(slot.total_size);
        if (!read_blob_chain(store, trx, slot.pages, slot.total_size, chained.data())) return false;
        pixel_part = chained.data();
        opacity = chained.data() + slot.pixel_size;
        opacity_size = slot.total_size - slot.pixel_size;
    } else if (slot.data == nullptr && (slot.pixel_size != 0 || slot.coded_opacity_size >= 1)) {
        // Parts the slot claims but does not hold (a copy of a value without a pixel part
        // codes nothing and takes no memory).
        return false;
    } else if (slot.coded_opacity_size >= 1) {
        opacity = slot.data + slot.pixel_size;
        opacity_size = static_cast<std::uint32_t>(slot.coded_opacity_size);
    } else {
        opacity = raw_opacity_of(slot, opacity_size);
    }
    ravel::blob_t& pixels = raster.pixels();
    if (!pixels.resize(slot.pixel_size)) return false;
    if (slot.pixel_size != 0) std::memcpy(pixels.get_buffer(), pixel_part, slot.pixel_size);
    pixels.release_buffer();
    ravel::blob_t& alpha = raster.alpha();
    if (opacity_size != 0) {
        if (!alpha.resize(opacity_size)) return false;
        std::memcpy(alpha.get_buffer(), opacity, opacity_size);
        alpha.release_buffer();
    } else {
        alpha.clear();
    }
    return true;
}

void raster_build_pyramid_level(const raster_t& source, raster_t& output, std::int32_t k) {
    // A level built into its own source: the output's words and buffers are written while the
    // source's are still read (its height and coding, its mask), so it is built from a copy,
    // which shares the buffers until the output replaces them.
    if (&source == &output) {
        const raster_t copy = source;
        raster_build_pyramid_level(copy, output, k);
        return;
    }
    const std::int32_t side = source.width();
    const std::int32_t channels = source.channels();
    std::int32_t levels = 0;
    std::int32_t n = side;
    if (source.pixel_coding() == raster_t::wavelet_pixels) {
        if (channels < 1 || source.bits_per_pixel() % channels != 0) throw_engine_error("wavelet stream header");
        // The encoder codes samples of 8 or 16 bits only. Any other width would be decoded into
        // whole bytes (one for 9 to 15 bits, two for 17 to 23) under words still claiming it, so
        // the samples read back would be neither the stored ones nor sized as their words say.
        const std::int32_t sample_bits = source.bits_per_pixel() / channels;
        if (sample_bits != 8 && sample_bits != 16) throw_engine_error("wavelet stream header");
        const std::int32_t bytes_per_sample = sample_bits / 8;
        wavelet_stream_t stream;
        stream.read_header(source.pixels().data(), source.pixels().size());
        if (stream.side != side || source.height() != side) throw_engine_error("wavelet stream header");
        levels = stream.levels;
        k = std::clamp(k, 0, std::min(levels, wavelet_max_levels));
        n = side >> k;
        // Header words and stream header are untrusted: what the decoder cannot take is refused
        // before the pixels are sized by them.
        wavelet_check_decode(stream, n, channels, levels - k, bytes_per_sample);
        std::vector<std::uint8_t> pixels(std::size_t(channels) * std::size_t(bytes_per_sample) * std::size_t(n) * std::size_t(n));
        wavelet_decode(pixels.data(), n, channels, levels - k, stream, bytes_per_sample,
                       source.mode() == raster_t::colour_mode);
        output.pixels() = ravel::blob_t(pixels.data(), pixels.size());
    } else {
        // Raw pixels are handed on as they stand, so the header words that describe them must not
        // claim more than the bytes hold: the output's reader sizes its walk by them. Any coding
        // other than these two is damage.
        if (source.pixel_coding() != raster_t::raw_pixels) throw_engine_error("wavelet stream header");
        const std::int32_t bits = source.bits_per_pixel();
        const std::uint64_t count = std::uint64_t(std::max(0, side)) * std::uint64_t(std::max(0, source.height()));
        // bits * count / 8 rounded up must fit the bytes: bits * count <= 8 * bytes, without overflow.
        if (side < 0 || source.height() < 0 || bits < 0 ||
            (count != 0 && std::uint64_t(bits) > std::uint64_t(source.pixels().size()) * 8 / count))
            throw_engine_error("raster pixels smaller than their raster");
        k = 0;
        output.pixels() = source.pixels();
    }
    output.set_width(n);
    output.set_height(source.pixel_coding() == raster_t::wavelet_pixels ? n : source.height());
    output.set_channels(channels);
    output.set_bits_per_pixel(source.bits_per_pixel());
    output.set_pixel_coding(raster_t::raw_pixels);
    output.set_word7(source.word7());

    const ravel::blob_t& alpha = source.alpha();
    if (alpha.empty()) return;
    const std::int32_t height = source.height();
    const std::uint64_t mask_size = std::uint64_t(std::max(0, side)) * std::uint64_t(std::max(0, height));
    std::vector<std::uint8_t> mask;
    const std::uint8_t* full = alpha.data();
    // Header words are untrusted: a mask may not claim more pixels than the pixels hold (raw
    // pixels take at least one bit each: a bilevel image holds eight in a byte).
    const std::uint64_t pixel_count = source.pixel_coding() == raster_t::wavelet_pixels
                                          ? std::uint64_t(side) * std::uint64_t(side)
                                          : std::uint64_t{source.pixels().size()} * 8;
    if (mask_size > pixel_count || mask_size > largest_mask) throw_engine_error("raster opacity larger than its raster");
    if (alpha.size() != mask_size) {
        // A coded opacity: decoded into scratch memory, the source stays as it is.
        mask.resize(mask_size);
        opacity_decode(alpha.data(), alpha.size(), side, height, mask.data());
        full = mask.data();
    }
    const std::int32_t out_height = output.height();
    std::vector<std::uint8_t> reduced(std::size_t(n) * std::size_t(std::max(0, out_height)));
    for (std::int32_t y = 0; y < out_height; ++y)
        for (std::int32_t x = 0; x < n; ++x)
            reduced[std::size_t(y) * std::size_t(n) + std::size_t(x)] =
                full[(std::size_t(y) << k) * std::size_t(side) + (std::size_t(x) << k)];
    output.alpha() = ravel::blob_t(reduced.data(), reduced.size());
}

void install_raster_codec() {
    set_raster_encoder(&raster_encode_handle);
    set_raster_part_reader(&raster_read_parts);
    register_raster_compressors();
}

}  // namespace kvd
