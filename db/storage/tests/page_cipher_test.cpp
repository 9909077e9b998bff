#include "db/storage/page_cipher.h"

#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using kvd::page_cipher_t;

using storage_test::raised_text;

TEST(PageCipher, Rc4MatchesTheKnownVector) {
    // RC4 with key "Key" turns "Plaintext" into BB F3 16 E8 D9 40 AF 0A D3.
    kvd::rc4_state_t state;
    kvd::rc4_init(reinterpret_cast<const uint8_t*>("Key"), 3, state);
    uint8_t text[] = {'P', 'l', 'a', 'i', 'n', 't', 'e', 'x', 't'};
    kvd::rc4_crypt(text, sizeof text, state);
    const uint8_t expected[] = {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3};
    EXPECT_EQ(0, std::memcmp(text, expected, sizeof text));

    // The state carries the stream on: two calls give what one call over both parts gives.
    kvd::rc4_init(reinterpret_cast<const uint8_t*>("Key"), 3, state);
    uint8_t split[] = {'P', 'l', 'a', 'i', 'n', 't', 'e', 'x', 't'};
    kvd::rc4_crypt(split, 4, state);
    kvd::rc4_crypt(split + 4, sizeof split - 4, state);
    EXPECT_EQ(0, std::memcmp(split, expected, sizeof split));
}

TEST(PageCipher, FingerprintAndPageKeystreamArePinned) {
    // Random value 0x12345678 and key bytes 00 01 .. 0F: the state is RC4 keyed with
    // 12 34 56 78 00 01 .. 0F. Its fingerprint (FNV-1a over the permutation's 64 little-endian
    // words) is 0x281387FF. Page 5 is keyed with 00 00 00 05 and the permutation's first 12 bytes;
    // its keystream starts 7F 43 81 46 0D A4 74 67, so a zeroed page enciphers to exactly that.
    page_cipher_t cipher;
    cipher.set_random_value(0x12345678u);
    uint8_t key[16];
    for (int k = 0; k < 16; ++k) key[k] = static_cast<uint8_t>(k);
    cipher.set_vendor_key(key, sizeof key);
    EXPECT_EQ(cipher.fingerprint(), 0x281387FFu);

    std::vector<uint8_t> page(64, 0);
    cipher.apply(5, page.data(), page.size());
    const uint8_t expected[] = {0x7F, 0x43, 0x81, 0x46, 0x0D, 0xA4, 0x74, 0x67};
    EXPECT_EQ(0, std::memcmp(page.data(), expected, sizeof expected));

    cipher.apply(5, page.data(), page.size());  // deciphering is the same operation
    EXPECT_EQ(page, std::vector<uint8_t>(64, 0));

    // The unkeyed identity permutation has fingerprint 0x88A6B7C5 (never 0).
    kvd::rc4_state_t identity;
    kvd::rc4_init(nullptr, 0, identity);
    EXPECT_EQ(kvd::key_fingerprint(identity), 0x88A6B7C5u);
}

TEST(PageCipher, EqualPagesEncipherDifferentlyAndPageZeroStaysClear) {
    page_cipher_t cipher;
    cipher.set_random_value(page_cipher_t::draw_random_value());
    const uint8_t key[] = "sixteen byte key";
    cipher.set_vendor_key(key, 16);
    std::vector<uint8_t> plain(8192);
    for (std::size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<uint8_t>(k * 7);

    std::vector<uint8_t> a = plain, b = plain, main_page = plain;
    cipher.apply(1, a.data(), a.size());
    cipher.apply(2, b.data(), b.size());
    cipher.apply(0, main_page.data(), main_page.size());
    EXPECT_NE(a, plain);
    EXPECT_NE(a, b);
    EXPECT_EQ(main_page, plain);
}

TEST(PageCipher, SameKeyWithOtherRandomValueGivesOtherFingerprint) {
    const uint8_t key[] = {1, 2, 3, 4};
    page_cipher_t first, second;
    first.set_random_value(1);
    second.set_random_value(2);
    first.set_vendor_key(key, sizeof key);
    second.set_vendor_key(key, sizeof key);
    EXPECT_NE(first.fingerprint(), second.fingerprint());
}

// A second opener's key is checked against the open storage's fingerprint, under its random value.
TEST(PageCipher, AcceptsOnlyTheKeyItWasKeyedWith) {
    const uint8_t key[] = {1, 2, 3, 4};
    const uint8_t other[] = {1, 2, 3, 5};
    page_cipher_t keyed;
    keyed.set_random_value(0x12345678);
    keyed.set_vendor_key(key, sizeof key);
    page_cipher_t plain;
    plain.set_random_value(0x12345678);
    plain.set_vendor_key(nullptr, 0);
    const struct {
        const char* name;
        const page_cipher_t& cipher;
        const uint8_t* key;
        std::size_t length;
        bool accepted;
    } cases[] = {
        {"its key", keyed, key, sizeof key, true},
        {"another key", keyed, other, sizeof other, false},
        {"no key", keyed, nullptr, 0, false},
        {"no key, none set", plain, nullptr, 0, true},
        {"a key, none set", plain, key, sizeof key, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cipher.accepts(c.key, c.length), c.accepted);
    }
}

TEST(PageCipher, KeyRules) {
    uint8_t key[49] = {};
    page_cipher_t no_key;
    no_key.set_vendor_key(nullptr, 0);
    EXPECT_FALSE(no_key.enabled());
    std::vector<uint8_t> page(32, 0xAB);
    no_key.apply(3, page.data(), page.size());
    EXPECT_EQ(page, std::vector<uint8_t>(32, 0xAB));

    page_cipher_t longest;
    longest.set_vendor_key(key, 48);
    EXPECT_TRUE(longest.enabled());
    EXPECT_EQ(raised_text([&] { longest.set_vendor_key(key, 16); }),
              "storage::vendor key has been already set");

    page_cipher_t too_long;
    EXPECT_EQ(raised_text([&] { too_long.set_vendor_key(key, 49); }),
              "storage::vendor it too int32_t (max 48 bytes)");
    EXPECT_FALSE(too_long.enabled());
}

TEST(PageCipher, RandomValuesDiffer) {
    // Two draws from the system source agreeing in all 32 bits is a one in four billion event;
    // three equal draws would mean the source is constant.
    const uint32_t a = page_cipher_t::draw_random_value();
    const uint32_t b = page_cipher_t::draw_random_value();
    const uint32_t c = page_cipher_t::draw_random_value();
    EXPECT_FALSE(a == b && b == c);
}

}  // namespace
