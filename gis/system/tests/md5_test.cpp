/*
 * Checks MD5 digests made in one call, in pieces through Md5Context, and from the UTF-16 units of
 * a string. Digests are compared as lower-case hexadecimal text through Hex. A context takes any
 * number of Update calls and then one Finish, which writes the digest.
 */
#include "gis/system/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/str.h"

namespace Mirelon {
namespace {

std::string Hex(const uint8_t digest[kMd5DigestSize]) {
    std::string out;
    // Two digits and the terminating zero. The padding in %02x keeps the leading zero of small
    // bytes, so 0x0c gives "0c" and 16 bytes give 32 characters.
    char byte[3];
    for (int i = 0; i < kMd5DigestSize; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        out += byte;
    }
    return out;
}

struct DigestCase {
    std::string message;
    const char* digest;
};

// The RFC 1321 test suite, then messages of 'a' around the 56-byte padding limit and the 64-byte
// block (reference digests from the system's md5sum).
const DigestCase kCases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    // The padding of a second block: 119 bytes leave room for the length, 120 do not.
    {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
    {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
    {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
};

// Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 just fills a block, while 56 bytes
// spill into a second.
TEST(Md5Digest, MatchesReferenceDigests) {
    for (const DigestCase& c : kCases) {
        uint8_t digest[kMd5DigestSize];
        Md5Digest(c.message.data(), long(c.message.size()), digest);
        EXPECT_EQ(Hex(digest), c.digest) << c.message.size() << " bytes";
    }
}

TEST(Md5Digest, FeedingInPiecesGivesTheSameDigest) {
    const std::string message(200, 'a');
    // Sizes 1 and 7 fill a block over many calls, 64 hits its edge, and 65 leaves a byte over each
    // time. The last piece is shorter where 200 does not divide evenly: 65 three times, then 5.
    for (size_t piece : {1u, 7u, 55u, 64u, 65u}) {
        Md5Context context;
        for (size_t at = 0; at < message.size(); at += piece)
            context.Update(message.data() + at, std::min(piece, message.size() - at));
        uint8_t pieces[kMd5DigestSize], whole[kMd5DigestSize];
        context.Finish(pieces);
        Md5Digest(message.data(), long(message.size()), whole);
        EXPECT_EQ(Hex(pieces), Hex(whole)) << piece;
    }
}

TEST(Md5Digest, NonPositiveLengthDigestsTheEmptyMessage) {
    uint8_t digest[kMd5DigestSize];
    // A negative length must not be taken as a huge unsigned one; the text is not read.
    Md5Digest("ignored", -5, digest);
    EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5OfString, DigestsTheUtf16UnitsLowByteFirst) {
    uint8_t digest[kMd5DigestSize];
    // abc as 61 00 62 00 63 00.
    Md5OfString(ravel::str_t(u"abc"), digest);
    // Differs from the digest of "abc" in the table, because the zero high bytes are digested too.
    EXPECT_EQ(Hex(digest), "ce1473cf80c6b3fda8e3dfc006adc315");
    // Cyrillic B (U+0412) then 0 (U+0030): 12 04 30 00.
    Md5OfString(ravel::str_t(u"\u04120"), digest);
    EXPECT_EQ(Hex(digest), "ad72d267e9ecb72bc6e5f39927a59d6e");
}

TEST(Md5OfString, EmptyStringGivesZeroBytes) {
    uint8_t digest[kMd5DigestSize];
    // Filled with another value first, to show that all 16 bytes are written. The result is zeros
    // and not the digest of an empty message, unlike Md5Digest with length 0.
    std::fill(digest, digest + kMd5DigestSize, uint8_t(0xAA));
    Md5OfString(ravel::str_t(), digest);
    EXPECT_EQ(Hex(digest), std::string(32, '0'));
}

}  // namespace
}  // namespace Mirelon
