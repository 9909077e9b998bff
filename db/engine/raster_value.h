// kvd::raster_t: the value of raster columns and of raster variants. Eight 32-bit header words
// and two byte buffers, the pixels and the per-pixel opacity.
//
//   word 0 width            pixels per row
//   word 1 height           rows
//   word 2 channels         samples per pixel (3 for a colour raster)
//   word 3 bits per pixel   all samples of a pixel (24 for 8-bit colour); per sample: / channels
//   word 4                  carried unchanged between a raster and its column slot
//   word 5 mode             1 = colour: channels 0 to 2 are coded as one colour group; else
//                           every channel separately. 1 for a new raster
//   word 6 pixel coding     0 = the pixel buffer holds raw samples (row order, the samples of a
//                           pixel together, bits per sample / 8 bytes each); 2 = a wavelet stream
//   word 7                  carried unchanged, also into reduced levels made from the raster
//
// Opacity: one byte per pixel, 0 transparent to 255 opaque; an empty buffer means the whole
// raster is opaque. Read back from the database it may hold the coded opacity stream instead.
//
// Both buffers are copy-on-write byte buffers: copies of a raster share them, and writing
// through a buffer's get_buffer changes only the raster written to.
#pragma once

#include "core/blob.h"

#include <array>
#include <cstdint>

namespace kvd {

class raster_t {
public:
    static constexpr int word_count = 8;

    // Header word indices.
    enum word_t : int {
        word_width = 0,
        word_height = 1,
        word_channels = 2,
        word_bits_per_pixel = 3,
        word_4 = 4,
        word_mode = 5,
        word_pixel_coding = 6,
        word_7 = 7,
    };

    static constexpr int32_t colour_mode = 1;
    static constexpr int32_t raw_pixels = 0;
    static constexpr int32_t wavelet_pixels = 2;
    static constexpr uint8_t opaque = 255;

    // Mode 1, every other word 0, both buffers empty.
    raster_t();
    raster_t(const raster_t& other);
    raster_t& operator=(const raster_t& other);
    // Releases the opacity buffer, then the pixels.
    ~raster_t();

    int32_t width() const { return words_[word_width]; }
    void set_width(int32_t v) { words_[word_width] = v; }
    int32_t height() const { return words_[word_height]; }
    void set_height(int32_t v) { words_[word_height] = v; }
    int32_t channels() const { return words_[word_channels]; }
    void set_channels(int32_t v) { words_[word_channels] = v; }
    int32_t bits_per_pixel() const { return words_[word_bits_per_pixel]; }
    void set_bits_per_pixel(int32_t v) { words_[word_bits_per_pixel] = v; }
    int32_t word4() const { return words_[word_4]; }
    void set_word4(int32_t v) { words_[word_4] = v; }
    int32_t mode() const { return words_[word_mode]; }
    void set_mode(int32_t v) { words_[word_mode] = v; }
    int32_t pixel_coding() const { return words_[word_pixel_coding]; }
    void set_pixel_coding(int32_t v) { words_[word_pixel_coding] = v; }
    int32_t word7() const { return words_[word_7]; }
    void set_word7(int32_t v) { words_[word_7] = v; }

    // All eight words in order, as a column slot keeps them.
    const std::array<int32_t, word_count>& words() const { return words_; }
    void set_words(const std::array<int32_t, word_count>& words) { words_ = words; }

    // The buffers themselves, for reading and for writing in place.
    ravel::blob_t& pixels() { return pixels_; }
    const ravel::blob_t& pixels() const { return pixels_; }
    ravel::blob_t& alpha() { return alpha_; }
    const ravel::blob_t& alpha() const { return alpha_; }

    // The opacity of pixel i (row-major): 255 when the opacity buffer is empty, 0 for a pixel
    // the buffer does not reach.
    uint8_t opacity_at(size_t i) const;

    // Same words and same bytes in both buffers.
    friend bool operator==(const raster_t& a, const raster_t& b);

private:
    std::array<int32_t, word_count> words_;
    // Declared in this order so that the opacity buffer is released before the pixels.
    ravel::blob_t pixels_;
    ravel::blob_t alpha_;
};

}  // namespace kvd
