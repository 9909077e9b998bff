/*
 * Encodes square images of one or more channels into a wavelet bit stream and decodes them again,
 * also at a reduced size. Encoding imports samples into planes, transforms them, cuts the bands
 * into blocks, lets rate allocation choose how much of each block to keep, and writes the blocks
 * from the coarsest unit to the finest. Decoding follows the same unit, plane, band and block
 * order, because the presence bits carry no labels. The header must be read before wavelet_decode,
 * which takes its geometry and depth from the stream object and consumes its bits from the current
 * position.
 */
#include "db/compress/raster_stream.h"

#include "db/compress/raster_block_coder.h"
#include "db/compress/raster_rate.h"
#include "db/compress/raster_wavelet.h"
#include "db/runtime/error.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace kvd {
namespace {

[[noreturn]] void bad_header() { throw_engine_error("wavelet stream header"); }

// The sign test comes first because 0 would pass the bit test.
bool power_of_two(std::int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// With colour, planes 0 to 2 share group 0 and each later plane has its own: 5 channels make 3
// groups. Colour needs at least 3 channels, which wavelet_encode ensures before calling.
std::int32_t group_count(bool colour, std::int32_t channels) { return colour ? channels - 2 : channels; }
std::int32_t group_of(bool colour, std::int32_t plane) { return colour ? std::max(0, plane - 2) : plane; }

}  // namespace

std::size_t wavelet_stream_t::write_stream(std::vector<std::uint8_t>& out) const {
    // Despite its name this is used as a count of bytes, four to each word.
    const std::size_t bits = length();
    out.clear();
    out.push_back(2);
    out.push_back(static_cast<std::uint8_t>(side & 0xFF));
    out.push_back(static_cast<std::uint8_t>((side >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(levels));
    out.push_back(static_cast<std::uint8_t>(groups));
    out.push_back(static_cast<std::uint8_t>(depth_byte));
    // Positions take three bytes each, low byte first, ordered by unit and then by group. Entries
    // not recorded are written as 0, so the header size depends only on levels and groups.
    for (std::int32_t i = 0; i < levels * groups; ++i) {
        const std::uint32_t p = static_cast<std::size_t>(i) < level_positions.size() ? level_positions[static_cast<std::size_t>(i)] : 0;
        out.push_back(static_cast<std::uint8_t>(p & 0xFF));
        out.push_back(static_cast<std::uint8_t>((p >> 8) & 0xFF));
        out.push_back(static_cast<std::uint8_t>((p >> 16) & 0xFF));
    }
    const std::size_t header = out.size();
    out.resize(header + bits);
    // Takes the low byte of each word first, whatever the byte order of the machine.
    for (std::size_t i = 0; i < bits; ++i)
        out[header + i] = static_cast<std::uint8_t>(words_[i / 4] >> (8 * (i % 4)));
    return out.size();
}

// Accepts kinds 0 to 2, while write_stream writes kind 2. Each length test comes before the bytes
// it covers are read, and a short or unknown header ends in bad_header.
void wavelet_stream_t::read_header(const std::uint8_t* data, std::size_t length) {
    if (length < 4) bad_header();
    kind = data[0];
    if (kind > 2) bad_header();
    side = data[1] | (data[2] << 8);
    levels = data[3];
    std::size_t at = 4;
    // Defaults for kinds whose header lacks these fields: no groups in kind 0, and 8-bit samples
    // in kinds 0 and 1.
    groups = 0;
    depth_byte = 8;
    if (kind >= 1) {
        if (length < at + 1) bad_header();
        groups = data[at++];
    }
    if (kind == 2) {
        if (length < at + 1) bad_header();
        depth_byte = data[at++];
    }
    // Kind 0 has two bytes per level, which are stepped over and not stored. Kind 2 with 3 levels
    // and 2 groups has 18 bytes here, so its bits start at byte 24.
    const std::size_t skipped = kind == 0 ? 2 * static_cast<std::size_t>(levels)
                                          : 3 * static_cast<std::size_t>(levels) * static_cast<std::size_t>(groups);
    if (length < at + skipped) bad_header();
    level_positions.clear();
    if (kind >= 1)
        for (std::size_t i = 0; i < skipped; i += 3)
            level_positions.push_back(data[at + i] | (data[at + i + 1] << 8) | (data[at + i + 2] << 16));
    at += skipped;
    open_bits(data + at, length - at);
}

// Returns the size of the stream, or one of the wavelet_ codes when the input is refused; out is
// left untouched in that case.
std::int32_t wavelet_encode(const std::uint8_t* pixels, std::int32_t n, std::int32_t channels,
                            std::int32_t bits_per_sample, std::int32_t levels, double quality, bool colour,
                            std::vector<std::uint8_t>& out) {
    if (n <= 0) return wavelet_bad_side;
    if (!power_of_two(n)) return wavelet_not_power_of_two;
    // The range of levels is tested before it is used as a shift count. The last side tests make
    // the LL band fit a single block.
    if (n > wavelet_max_side || channels < 1 || channels > wavelet_max_channels || levels < 0 ||
        levels > wavelet_max_levels || (n >> levels) < 1 || (n >> levels) > wavelet_block_side ||
        (bits_per_sample != 8 && bits_per_sample != 16))
        return wavelet_unsupported;
    colour = colour && channels >= 3;
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    std::vector<std::int32_t> storage(count * static_cast<std::size_t>(channels));
    std::vector<std::int32_t*> planes(static_cast<std::size_t>(channels));
    for (std::int32_t c = 0; c < channels; ++c) planes[static_cast<std::size_t>(c)] = storage.data() + count * static_cast<std::size_t>(c);
    std::int32_t depth = 8;
    std::int32_t depth_byte = 8;
    if (bits_per_sample == 8) {
        wavelet_import_8bit(planes.data(), pixels, colour, n, channels);
    } else {
        // The copy gives aligned 16-bit samples whatever the alignment of pixels.
        std::vector<std::uint16_t> samples(count * static_cast<std::size_t>(channels));
        std::memcpy(samples.data(), pixels, samples.size() * 2);
        depth = wavelet_sample_bits(samples.data(), samples.size());
        // The high bit marks 16-bit samples and the low seven hold the depth, so 12 bits are
        // stored as 140. wavelet_check_decode tests both parts.
        depth_byte = depth + 128;
        wavelet_import_16bit(planes.data(), samples.data(), colour, n, channels, depth > 0 ? 1 << (depth - 1) : 0);
    }
    std::vector<std::int32_t> scratch(static_cast<std::size_t>(n));
    for (std::int32_t c = 0; c < channels; ++c) wavelet_forward(planes[static_cast<std::size_t>(c)], n, levels, scratch.data());
    // Magnitudes up to 32767 only: the decoder refuses anything larger, so -32768 (and what
    // requantising it at a coarse plane makes of it, up to 49152) would be stored undecodable.
    for (const std::int32_t v : storage)
        if (v < -32767 || v > 32767) return wavelet_out_of_range;

    // Blocks of every band of every plane.
    std::vector<std::unique_ptr<rate_block_t>> blocks;
    std::vector<std::int32_t> values;
    // Fills the shared values buffer, so a block must be used before the next call. The planes are
    // not changed, which lets the same block be copied again for estimation and for writing.
    auto copy_block = [&](const rate_block_t* block) {
        const std::int32_t bs = block->side;
        values.resize(static_cast<std::size_t>(bs) * static_cast<std::size_t>(bs));
        const std::int32_t* source = planes[static_cast<std::size_t>(block->plane)];
        for (std::int32_t y = 0; y < bs; ++y)
            std::memcpy(values.data() + y * bs, source + (block->y0 + y) * n + block->x0, static_cast<std::size_t>(bs) * 4);
    };
    auto add_band = [&](std::int32_t plane, std::int32_t level, std::int32_t band, std::int32_t x0, std::int32_t y0,
                        std::int32_t side) {
        // A band smaller than wavelet_block_side becomes one block of its own side.
        const std::int32_t bs = std::min(side, wavelet_block_side);
        for (std::int32_t by = 0; by < side; by += bs)
            for (std::int32_t bx = 0; bx < side; bx += bs) {
                auto block = std::make_unique<rate_block_t>();
                block->plane = plane;
                block->level = level;
                block->band = band;
                block->x0 = x0 + bx;
                block->y0 = y0 + by;
                block->side = bs;
                blocks.push_back(std::move(block));
            }
    };
    for (std::int32_t c = 0; c < channels; ++c) {
        add_band(c, levels, band_ll, 0, 0, n >> levels);
        for (std::int32_t level = levels; level >= 1; --level) {
            // Bands of a level sit around the coarser ones: for n = 256 at level 1, b is 128, HL
            // starts at (128, 0), LH at (0, 128) and HH at (128, 128).
            const std::int32_t b = n >> level;
            add_band(c, level, band_hl, b, 0, b);
            add_band(c, level, band_lh, 0, b, b);
            add_band(c, level, band_hh, b, b, b);
        }
    }
    const std::int32_t groups = group_count(colour, channels);
    // A group whose blocks fit its budget even at the estimator's largest byte counts keeps
    // every pass (the lossless case): the costly estimation could not change what is written.
    rate_estimator_t estimator;
    for (std::int32_t g = 0; g < groups; ++g) {
        std::vector<rate_block_t*> members;
        std::vector<std::int64_t> bounds;
        for (auto& block : blocks) {
            if (group_of(colour, block->plane) != g) continue;
            // members and bounds grow together, as rate_select_all_within pairs them by index.
            members.push_back(block.get());
            copy_block(block.get());
            bounds.push_back(rate_block_bound(values.data(), block->side));
        }
        // Each group has a budget of its own; bytes one group does not use are not passed on to
        // the next.
        const std::int64_t budget = rate_group_budget(n, colour && g == 0, colour, quality, depth);
        if (rate_select_all_within(members, bounds, budget)) continue;
        for (rate_block_t* block : members) {
            copy_block(block);
            block->hull = estimator.estimate_block(values.data(), block->side, block->band,
                                                   rate_block_weight(block->plane, colour, block->level, block->band, levels));
        }
        rate_select(members, budget);
    }

    // The units: blocks were added per plane as LL, then levels from the coarsest, bands HL,
    // LH, HH, so a plane's blocks of one unit are contiguous.
    wavelet_stream_t stream;
    stream.side = n;
    stream.levels = levels;
    stream.groups = groups;
    stream.depth_byte = depth_byte;
    auto sent = [](const rate_block_t* block) { return block->selected >= 0; };
    std::vector<std::vector<const rate_block_t*>> units(static_cast<std::size_t>(channels) * static_cast<std::size_t>(levels + 1));
    for (auto& block : blocks) {
        // Unit 0 is LL, then units run from coarse to fine: with 3 levels, level 3 is unit 1 and
        // level 1 is unit 3.
        const std::int32_t unit = block->band == band_ll ? 0 : levels + 1 - block->level;
        units[static_cast<std::size_t>(unit * channels + block->plane)].push_back(block.get());
    }
    // An unsent block costs one bit. For a sent one the values are copied afresh, because the
    // buffer still holds some other block, then rounded to the selected pass before coding.
    auto write_block = [&](const rate_block_t* block) {
        stream.put_bit(sent(block) ? 1 : 0);
        if (!sent(block)) return;
        const std::int32_t bs = block->side;
        copy_block(block);
        std::int32_t shift;
        bool full;
        rate_requantise(values.data(), bs, block->hull[static_cast<std::size_t>(block->selected)], shift, full);
        block_encode(bs, values.data(), shift, full, stream);
    };
    for (std::int32_t u = 0; u <= levels; ++u) {
        for (std::int32_t c = 0; c < channels; ++c) {
            const auto& unit = units[static_cast<std::size_t>(u * channels + c)];
            bool any = false;
            for (const rate_block_t* block : unit) any = any || sent(block);
            // Presence is nested: one bit for the plane's unit, one per band, one per block. A
            // unit with nothing sent costs a single bit, and the decoder leaves its coefficients
            // at zero.
            stream.put_bit(any ? 1 : 0);
            if (any) {
                for (std::int32_t band = u == 0 ? band_ll : band_hl; band <= (u == 0 ? band_ll : band_hh); ++band) {
                    bool band_sent = false;
                    for (const rate_block_t* block : unit) band_sent = band_sent || (block->band == band && sent(block));
                    stream.put_bit(band_sent ? 1 : 0);
                    if (!band_sent) continue;
                    for (const rate_block_t* block : unit)
                        if (block->band == band) write_block(block);
                }
            }
            const bool group_ends = c + 1 == channels || group_of(colour, c + 1) != group_of(colour, c);
            // Records the length at the end of each group in every unit but the last, giving
            // levels * groups entries as the header expects. With colour and 4 channels, entries
            // follow planes 2 and 3.
            if (u < levels && group_ends) stream.level_positions.push_back(static_cast<std::uint32_t>(stream.length()));
        }
    }
    stream.write_stream(out);
    return static_cast<std::int32_t>(out.size());
}

void wavelet_check_decode(const wavelet_stream_t& stream, std::int32_t n, std::int32_t channels, std::int32_t levels,
                          std::int32_t bytes_per_sample) {
    const std::int32_t side = stream.side;
    const std::int32_t total_levels = stream.levels;
    // The order matters, as the shifts rely on total_levels having been tested. n must be the side
    // left after dropping the finest levels: a 256 stream of 5 levels decoded with levels = 3
    // needs n = 64.
    if (!power_of_two(side) || side > wavelet_max_side || total_levels > wavelet_max_levels ||
        (side >> total_levels) < 1 || (side >> total_levels) > wavelet_block_side || channels < 1 ||
        channels > wavelet_max_channels || levels < 0 || levels > total_levels ||
        n != (side >> (total_levels - levels)) || (stream.depth_byte >= 128) != (bytes_per_sample == 2) ||
        (bytes_per_sample != 1 && bytes_per_sample != 2) || (stream.depth_byte & 0x7F) > 16)
        bad_header();
}

void wavelet_decode(std::uint8_t* out, std::int32_t n, std::int32_t channels, std::int32_t levels,
                    wavelet_stream_t& stream, std::int32_t bytes_per_sample, bool colour) {
    wavelet_check_decode(stream, n, channels, levels, bytes_per_sample);
    const std::int32_t side = stream.side;
    const std::int32_t total_levels = stream.levels;
    colour = colour && channels >= 3;
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    // Starts at zero, since blocks, bands and units not sent are skipped without writing.
    std::vector<std::int32_t> storage(count * static_cast<std::size_t>(channels), 0);
    std::vector<std::int32_t*> planes(static_cast<std::size_t>(channels));
    for (std::int32_t c = 0; c < channels; ++c) planes[static_cast<std::size_t>(c)] = storage.data() + count * static_cast<std::size_t>(c);
    std::vector<std::int32_t> block(static_cast<std::size_t>(wavelet_block_side) * wavelet_block_side);
    std::vector<std::int32_t> scratch(static_cast<std::size_t>(n));
    // Must tile a band exactly as add_band does in the encoder, for each presence bit is matched
    // to its block by order alone.
    auto read_band = [&](std::int32_t* plane, std::int32_t x0, std::int32_t y0, std::int32_t band_side) {
        const std::int32_t bs = std::min(band_side, wavelet_block_side);
        for (std::int32_t by = 0; by < band_side; by += bs)
            for (std::int32_t bx = 0; bx < band_side; bx += bs) {
                if (stream.get_bit() == 0) continue;
                block_decode(block.data(), bs, stream);
                for (std::int32_t y = 0; y < bs; ++y)
                    std::memcpy(plane + (y0 + by + y) * n + x0 + bx, block.data() + y * bs, static_cast<std::size_t>(bs) * 4);
            }
    };
    const std::int32_t ll = side >> total_levels;
    for (std::int32_t c = 0; c < channels; ++c) {
        if (stream.get_bit() == 0) continue;
        // LL is the single band of unit 0 but still has a band bit of its own after the unit bit.
        if (stream.get_bit() == 0) continue;
        read_band(planes[static_cast<std::size_t>(c)], 0, 0, ll);
    }
    // Stops after the requested levels, so finer units stay unread in a reduced decode.
    for (std::int32_t u = 1; u <= levels; ++u) {
        // Side of the bands in this unit, doubling each time: side 256 with 5 levels has ll = 8,
        // so b is 8, 16, 32 and three levels fill a 64 by 64 output.
        const std::int32_t b = ll << (u - 1);
        for (std::int32_t c = 0; c < channels; ++c) {
            std::int32_t* plane = planes[static_cast<std::size_t>(c)];
            if (stream.get_bit() != 0) {
                if (stream.get_bit() != 0) read_band(plane, b, 0, b);
                if (stream.get_bit() != 0) read_band(plane, 0, b, b);
                if (stream.get_bit() != 0) read_band(plane, b, b, b);
            }
            // Runs even if the unit was not sent, because the coarser image in the corner still
            // has to be expanded to the next size.
            wavelet_inverse_level(plane, n, b, scratch.data());
        }
    }
    if (bytes_per_sample == 1) {
        wavelet_export_8bit(channels, out, planes.data(), n, colour);
    } else {
        // Samples are built in an aligned buffer and copied, so out needs no 16-bit alignment.
        std::vector<std::uint16_t> samples(count * static_cast<std::size_t>(channels));
        wavelet_export_16bit(channels, samples.data(), planes.data(), n, colour, stream.depth_byte & 0x7F);
        std::memcpy(out, samples.data(), samples.size() * 2);
    }
}

}  // namespace kvd
