/*
 * Pins down the saved bytes of a PropertySet, its lookup and comparison rules, and what loading
 * does to a set that already holds properties. Saved and Loaded carry sets to bytes and back
 * through memory streams, and the damage tests cut or alter those bytes before loading them. The
 * last tests read through BlobStreamReader, which serves the same Load from a database blob and
 * can only be read and repositioned, not written.
 */
#include "gis/system/property_set.h"

#include "gis/system/blob_stream_reader.h"
#include "gis/system/gis_exception.h"
#include "gis/system/serial_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Mirelon::System;
using Bytes = std::vector<uint8_t>;

// Copies the bytes out, since the stream that owns them ends with this function.
Bytes Saved(const PropertySet& set)
{
    MemoryStream stream;
    set.Save(stream);
    return Bytes(stream.Data(), stream.Data() + stream.Length());
}

// Takes the target by value and returns it after the load, so the caller's own set stays unchanged
// whether Load succeeds or throws.
PropertySet Loaded(const Bytes& bytes, PropertySet set = PropertySet())
{
    MemoryStream stream(ravel::blob_t(bytes.data(), bytes.size()));
    set.Load(stream);
    return set;
}

TEST(PropertySet, EmptySetSavesSectionWithZeroCount)
{
    // Tag 0x01, then a four-byte little-endian length that counts itself: 5 = 4 + 1 byte for the
    // count of zero.
    EXPECT_EQ(Saved(PropertySet()), (Bytes{0x01, 0x05, 0x00, 0x00, 0x00, 0x00}));
}

TEST(PropertySet, SavesInCodeUnitOrderAndLoadsBack)
{
    PropertySet set;
    // Added as "b" before "A", so the order in the expected bytes comes from the set and not from
    // the order of the calls.
    set.Set(u"b", kvd_variant_t(int32_t{1}));
    set.Set(u"A", kvd_variant_t(ravel::str_t(u"x")));
    const Bytes expected = {
        0x01, 0x14, 0x00, 0x00, 0x00,  // section, length 20 = 4 + 16
        0x02,                          // two properties
        0x01, 0x41, 0x00,              // "A"
        0x06, 0x01, 0x78, 0x00,        // string "x"
        0x01, 0x62, 0x00,              // "b"
        0x02, 0x01, 0x00, 0x00, 0x00,  // int 1
    };
    EXPECT_EQ(Saved(set), expected);
    const PropertySet back = Loaded(expected);
    EXPECT_EQ(back.Count(), 2u);
    EXPECT_EQ(back.Get(u"b").Get<int32_t>(), 1);
    EXPECT_TRUE(back.Get(u"A").Get<ravel::str_t>() == u"x");
    EXPECT_TRUE(SerialisedEqual(back, set));
}

TEST(PropertySet, NamesDifferingInCaseAreTwoPropertiesUpperCaseFirst)
{
    PropertySet set;
    set.Set(u"Name", kvd_variant_t(int16_t{1}));
    set.Set(u"NAME", kvd_variant_t(int16_t{2}));
    ASSERT_EQ(set.Count(), 2u);
    // "NAME" comes first because the names part at the second character, where "A" (0x41) is below
    // "a" (0x61).
    EXPECT_TRUE(set.Properties().begin()->first == u"NAME");
    EXPECT_EQ(set.Get(u"Name").Get<int16_t>(), 1);
}

TEST(PropertySet, LoadKeepsPropertiesNotInTheStream)
{
    PropertySet saved;
    saved.Set(u"shared", kvd_variant_t(2.5));
    PropertySet target;
    target.Set(u"kept", kvd_variant_t(int32_t{7}));
    target.Set(u"shared", kvd_variant_t(ravel::str_t(u"old")));
    // "shared" is a string in the target and a double in the stream: loading replaces the type
    // along with the value.
    const PropertySet result = Loaded(Saved(saved), target);
    EXPECT_EQ(result.Count(), 2u);
    EXPECT_EQ(result.Get(u"kept").Get<int32_t>(), 7);
    EXPECT_EQ(result.Get(u"shared").Get<double>(), 2.5);
}

TEST(PropertySet, SetOfAnotherTypeRetypesTheValue)
{
    PropertySet set;
    set.Set(u"v", kvd_variant_t(ravel::str_t(u"text")));
    set.Set(u"v", kvd_variant_t(int32_t{3}));
    EXPECT_EQ(set.Get(u"v").type(), kvd_int);
    EXPECT_EQ(set.Get(u"v").Get<int32_t>(), 3);
}

TEST(PropertySet, GetOfMissingNameThrowsNotExists)
{
    PropertySet set;
    // A property holding a default-constructed variant still counts as present.
    set.Set(u"here", kvd_variant_t());
    EXPECT_TRUE(set.Has(u"here"));
    EXPECT_FALSE(set.Has(u"HERE"));
    try {
        set.Get(u"missing");
        FAIL() << "no exception";
    } catch (const Mirelon::GisNotExistsException& e) {
        EXPECT_STREQ(e.what(), "Not exists");
    }
}

TEST(PropertySet, ExtTypeComparesTypeAndValue)
{
    PropertySet set;
    // Without an EXTTYPE property the answer is false, whereas Get would throw for the missing
    // name.
    EXPECT_FALSE(set.ExtTypeIs(kvd_variant_t(int32_t{5})));
    set.Set(u"EXTTYPE", kvd_variant_t(int16_t{5}));
    EXPECT_TRUE(set.ExtTypeIs(kvd_variant_t(int16_t{5})));
    EXPECT_FALSE(set.ExtTypeIs(kvd_variant_t(int32_t{5})));  // same number, other type
    EXPECT_FALSE(set.ExtTypeIs(kvd_variant_t(int16_t{6})));
}

TEST(PropertySet, CopiesAndComparesThroughSerialisation)
{
    PropertySet set;
    set.Set(u"a", kvd_variant_t(1.0));
    PropertySet copy = set;
    EXPECT_TRUE(SerialisedEqual(set, copy));
    // Changing the copy must not reach the first set, which still holds 1.0 below.
    copy.Set(u"a", kvd_variant_t(2.0));
    EXPECT_FALSE(SerialisedEqual(set, copy));
    EXPECT_EQ(set.Get(u"a").Get<double>(), 1.0);
    const std::unique_ptr<PropertySet> clone = CloneBySerialisation(set);
    EXPECT_TRUE(SerialisedEqual(set, *clone));
    EXPECT_EQ(clone->Get(u"a").Get<double>(), 1.0);
    EXPECT_EQ(set.GetClassId(), 1002);
    // The class's own id gives back the object as its StreamSerialize base; another id gives null,
    // so callers have to test the result.
    EXPECT_EQ(set.CastTo(1002), static_cast<StreamSerialize*>(&set));
    EXPECT_EQ(set.CastTo(1003), nullptr);
}

TEST(PropertySet, DamagedStreamThrows)
{
    PropertySet set;
    set.Set(u"name", kvd_variant_t(ravel::str_t(u"value")));
    const Bytes good = Saved(set);
    // Tries each proper prefix, from no bytes at all to one byte short, so a cut inside the tag,
    // length, count, name or value has to throw.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        PropertySet target;
        EXPECT_THROW(Loaded(Bytes(good.begin(), good.begin() + cut), target), Mirelon::GisException) << cut;
    }
    // A count that the section cannot hold.
    EXPECT_THROW(Loaded({0x01, 0x09, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x0F}), Mirelon::GisException);
}

TEST(PropertySet, FailedLoadLeavesTheSetAsItWas)
{
    // "a" loads whole before the value of "b" is found damaged; neither may reach the set.
    PropertySet saved;
    saved.Set(u"a", kvd_variant_t(int32_t{1}));
    saved.Set(u"b", kvd_variant_t(ravel::str_t(u"new")));
    Bytes damaged = Saved(saved);
    // tag, length, count 2; "a" (3 bytes), int32 type and value; "b" (3 bytes), string type,
    // then the string's unit count, made larger than the bytes left.
    ASSERT_EQ(damaged.size(), 25u);
    // Offset 18 is 6 bytes of header, 8 for "a" with its value, 3 for the name "b" and 1 for its
    // type; the 3 found there is the length of "new".
    ASSERT_EQ(damaged[18], 3);
    // 127 units would take 254 bytes, but only 6 follow.
    damaged[18] = 0x7F;
    PropertySet target;
    // The target's "a" is a string while the stream's is an int32, so a half-applied load would
    // show up as a changed type.
    target.Set(u"a", kvd_variant_t(ravel::str_t(u"old")));
    target.Set(u"kept", kvd_variant_t(int32_t{7}));
    // Loads straight into the target, because Loaded works on a copy and would hide a partial
    // change.
    MemoryStream stream(ravel::blob_t(damaged.data(), damaged.size()));
    EXPECT_THROW(target.Load(stream), Mirelon::GisException);
    ASSERT_EQ(target.Count(), 2u);
    const kvd_variant_t old(ravel::str_t(u"old"));
    ASSERT_EQ(target.Get(u"a").type(), old.type());
    EXPECT_EQ(target.Get(u"a").Compare(old), 0);
    EXPECT_EQ(target.Get(u"kept").Get<int32_t>(), 7);
}

// ----- reading from a database blob -----

TEST(BlobStreamReader, ReadsSavedObjectFromBlobStream)
{
    PropertySet set;
    set.Set(u"EXTTYPE", kvd_variant_t(int32_t{4}));
    const Bytes bytes = Saved(set);
    kvd_variant_t value(kvd::blob_io_t(ravel::blob_t(bytes.data(), bytes.size())));
    BlobStreamReader reader(value);
    EXPECT_EQ(reader.GetClassId(), 1000);
    PropertySet loaded;
    loaded.Load(reader);
    EXPECT_TRUE(loaded.ExtTypeIs(kvd_variant_t(int32_t{4})));
    // Load must consume exactly the bytes Save wrote, so that whatever follows in a stream would
    // start at the right place.
    EXPECT_EQ(reader.Tell(), bytes.size());
}

TEST(BlobStreamReader, SeeksForwardAndBackButNotFromTheEnd)
{
    const Bytes bytes = {10, 11, 12, 13, 14, 15};
    kvd::blob_io_t blob(ravel::blob_t(bytes.data(), bytes.size()));
    BlobStreamReader reader(blob);
    reader.Seek(3, kSeekBegin);
    EXPECT_EQ(ReadByte(reader), 13);
    // Reading moved the position from 3 to 4, so three back is 1.
    reader.Seek(-3, kSeekCurrent);  // back: reread from the start
    EXPECT_EQ(reader.Tell(), 1u);
    EXPECT_EQ(ReadByte(reader), 11);
    // The read at 1 left the position at 2, and two further on is 4, where 14 stands.
    reader.Seek(2, kSeekCurrent);
    EXPECT_EQ(ReadByte(reader), 14);
    EXPECT_THROW(reader.Seek(0, kSeekEnd), Mirelon::GisNotImplementedException);
    // The blob has 6 bytes, so a target of 10 lies beyond its end.
    EXPECT_THROW(reader.Seek(10, kSeekBegin), Mirelon::GisException);
    EXPECT_THROW(WriteByte(reader, 1), Mirelon::GisNotImplementedException);
    // The reader stays usable after the refused calls: an absolute seek reaches the last byte, and
    // only the read after it fails.
    reader.Seek(5, kSeekBegin);
    EXPECT_EQ(ReadByte(reader), 15);
    EXPECT_THROW(ReadByte(reader), Mirelon::GisException);
}

}  // namespace
