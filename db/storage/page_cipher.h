// The page cipher of a storage: RC4 over whole page images, keyed per page.
//
// This is part of the stored format, not protection: RC4 with a key derived from a 32-bit page
// number and a fixed per-storage prefix is readable by anyone who wants to. It only keeps pages
// of a keyed storage from being read without the key by accident.
//
// Per-page key (16 bytes): the page number as 4 bytes big-endian, then the first 12 bytes of the
// storage's keyed permutation. The storage's keyed state is RC4 keyed with its 32-bit random
// value (4 bytes big-endian) followed by the vendor key bytes. Page 0, the main page, is never
// enciphered, so its fingerprint and random value can be read before the key is checked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvd {

// RC4 state: the 256-byte permutation, then the two index bytes.
struct rc4_state_t {
    uint8_t perm[256];
    uint8_t i;
    uint8_t j;
};

// RC4 key schedule; the key is used cyclically; i and j start at 0. An empty key leaves the
// identity permutation.
void rc4_init(const uint8_t* key, std::size_t length, rc4_state_t& state);

// XORs the buffer with the keystream, continuing from the state's i and j and storing them back.
void rc4_crypt(uint8_t* buffer, std::size_t length, rc4_state_t& state);

// Check value of a keyed permutation, only used to tell whether an opener's key is the one the
// storage was made with. The permutation is read as 64 little-endian 32-bit words w[0..63] and
// folded FNV-1a style over words: h = 0x811C9DC5; for each word, h = (h ^ w) * 0x01000193 (mod
// 2^32). A result of 0 becomes 1, because fingerprint 0 means "no cipher" in the main page.
uint32_t key_fingerprint(const rc4_state_t& state);

class page_cipher_t {
public:
    // Longest vendor key, in bytes.
    static constexpr std::size_t max_key_length = 48;

    page_cipher_t();

    // Keys the cipher: raises "storage::vendor key has been already set" when a key is set
    // already, "storage::vendor it too int32_t (max 48 bytes)" for a key above 48 bytes. A null
    // or empty key leaves the cipher off (fingerprint 0).
    void set_vendor_key(const uint8_t* key, std::size_t length);
    // Raises "storage::vendor it too int32_t (max 48 bytes)" for a key set_vendor_key would
    // refuse for its length, so that a storage can refuse it before making its file.
    static void check_key_length(const uint8_t* key, std::size_t length);
    // Whether `key` is the one this cipher was keyed with (no key for a cipher that is off).
    // Raises as set_vendor_key does for a key too long.
    bool accepts(const uint8_t* key, std::size_t length) const;
    // Forgets the key (fingerprint 0), so that set_vendor_key may be called again.
    void clear_key();

    uint32_t fingerprint() const { return fingerprint_; }
    bool enabled() const { return fingerprint_ != 0; }
    uint32_t random_value() const { return random_value_; }
    void set_random_value(uint32_t value) { random_value_ = value; }

    // Enciphers or deciphers (the same operation) one page image of `length` bytes. Nothing
    // happens for page 0 or when no key is set.
    void apply(uint32_t page_number, uint8_t* image, std::size_t length) const;

    // A fresh per-storage random value from the system's random source: the first 16-bit draw
    // shifted left by 16, plus the second.
    static uint32_t draw_random_value();
    // Makes draw_random_value answer `value` from now on, for files written twice to come out
    // byte for byte the same (the map writer); null goes back to the system's random source.
    static void fix_random_value(const uint32_t* value);

private:
    rc4_state_t state_;
    uint32_t fingerprint_ = 0;
    uint32_t random_value_ = 0;
};

}  // namespace kvd
