/*
 * Encrypts and decrypts page images with an RC4 keystream. A random value and the vendor key are
 * scheduled into one base permutation, whose fingerprint doubles as the "key is set" mark. For
 * each page, apply derives a fresh key from the page number and the start of that permutation, so
 * pages can be processed in any order. The random value must be in place before the key is set,
 * because it is mixed in at that moment.
 */
#include "db/storage/page_cipher.h"

#include "db/runtime/error.h"

#include <atomic>
#include <cstring>
#include <random>
#include <utility>

namespace kvd {

void rc4_init(const uint8_t* key, std::size_t length, rc4_state_t& state) {
    for (int k = 0; k < 256; ++k) state.perm[k] = static_cast<uint8_t>(k);
    state.i = 0;
    state.j = 0;
    // Without a key the identity permutation stays, which is the state clear_key relies on.
    if (key == nullptr || length == 0) return;
    uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
        j = static_cast<uint8_t>(j + state.perm[k] + key[k % length]);
        std::swap(state.perm[k], state.perm[j]);
    }
}

// XOR makes this its own inverse: the same starting state restores the bytes. The indices are
// saved at the end, so a further call continues the keystream.
void rc4_crypt(uint8_t* buffer, std::size_t length, rc4_state_t& state) {
    uint8_t i = state.i;
    uint8_t j = state.j;
    for (std::size_t n = 0; n < length; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + state.perm[i]);
        std::swap(state.perm[i], state.perm[j]);
        buffer[n] ^= state.perm[static_cast<uint8_t>(state.perm[i] + state.perm[j])];
    }
    state.i = i;
    state.j = j;
}

uint32_t key_fingerprint(const rc4_state_t& state) {
    uint32_t h = 0x811C9DC5u;
    for (int k = 0; k < 256; k += 4) {
        const uint32_t word = uint32_t{state.perm[k]} | uint32_t{state.perm[k + 1]} << 8 |
                              uint32_t{state.perm[k + 2]} << 16 | uint32_t{state.perm[k + 3]} << 24;
        h = (h ^ word) * 0x01000193u;
    }
    // 0 is reserved for "no key", so a hash of 0 becomes 1.
    return h == 0 ? 1 : h;
}

page_cipher_t::page_cipher_t() { rc4_init(nullptr, 0, state_); }

void page_cipher_t::set_vendor_key(const uint8_t* key, std::size_t length) {
    if (fingerprint_ != 0) throw_engine_error("storage::vendor key has been already set");
    if (key == nullptr || length == 0) {
        clear_key();
        return;
    }
    if (length > max_key_length) {
        clear_key();
        check_key_length(key, length);
    }
    uint8_t material[4 + max_key_length];
    // High byte first whatever the host order: 0x01020304 gives 1, 2, 3, 4.
    material[0] = static_cast<uint8_t>(random_value_ >> 24);
    material[1] = static_cast<uint8_t>(random_value_ >> 16);
    material[2] = static_cast<uint8_t>(random_value_ >> 8);
    material[3] = static_cast<uint8_t>(random_value_);
    std::memcpy(material + 4, key, length);
    rc4_init(material, length + 4, state_);
    fingerprint_ = key_fingerprint(state_);
}

void page_cipher_t::check_key_length(const uint8_t* key, std::size_t length) {
    if (key != nullptr && length > max_key_length) throw_engine_error("storage::vendor it too int32_t (max 48 bytes)");
}

// Repeats the key setup on a probe with the same random value and compares fingerprints. An
// overlong key raises instead of returning false.
bool page_cipher_t::accepts(const uint8_t* key, std::size_t length) const {
    page_cipher_t probe;
    probe.set_random_value(random_value_);
    probe.set_vendor_key(key, length);
    return probe.fingerprint() == fingerprint_;
}

void page_cipher_t::clear_key() {
    rc4_init(nullptr, 0, state_);
    fingerprint_ = 0;
}

void page_cipher_t::apply(uint32_t page_number, uint8_t* image, std::size_t length) const {
    if (page_number == 0 || fingerprint_ == 0) return;
    uint8_t page_key[16];
    page_key[0] = static_cast<uint8_t>(page_number >> 24);
    page_key[1] = static_cast<uint8_t>(page_number >> 16);
    page_key[2] = static_cast<uint8_t>(page_number >> 8);
    page_key[3] = static_cast<uint8_t>(page_number);
    // Four number bytes plus twelve permutation bytes fill the 16-byte page key; state_ itself is
    // never advanced.
    std::memcpy(page_key + 4, state_.perm, 12);
    rc4_state_t page_state;
    rc4_init(page_key, sizeof page_key, page_state);
    rc4_crypt(image, length, page_state);
}

namespace {
// Bit 32 set: the fixed value in the low 32 bits; 0: none fixed.
std::atomic<uint64_t> fixed_random_value{0};
}  // namespace

void page_cipher_t::fix_random_value(const uint32_t* value) {
    // Bit 32 keeps a fixed value of 0 distinct from none fixed.
    fixed_random_value.store(value != nullptr ? (uint64_t{1} << 32) | *value : 0);
}

uint32_t page_cipher_t::draw_random_value() {
    if (const uint64_t fixed = fixed_random_value.load(); fixed != 0) return static_cast<uint32_t>(fixed);
    std::random_device source;
    const uint32_t high = source() & 0xFFFFu;
    const uint32_t low = source() & 0xFFFFu;
    return (high << 16) + low;
}

}  // namespace kvd
