// The byte format of every serialised GIS object: saved model objects, property sets, number
// formats, coordinate systems and the serialised objects kept in blob columns. Writers and
// readers in serial_stream.h both use these constants.
//
// Every multi-byte number is little-endian (byte-swapped when the writing stream's swapBytes
// was set; no stream of the system sets it). Strings, byte blocks, shape bytes and GUIDs are
// never swapped.
//
//   section     tag:u8 (always 1; not checked by readers)
//               length:u32  -- counts the length field itself plus the payload, so an
//                              empty section stores 4; patched when the section ends
//               payload     -- sections nest: a derived class's section holds its base's
//
//   varuint     7-bit groups, least significant first; the high bit of a byte says another
//               byte follows.  0 -> 00, 127 -> 7F, 128 -> 80 01, 300 -> AC 02,
//               4294967295 -> FF FF FF FF 0F (values are 32-bit: at most 5 bytes)
//
//   string      count:varuint of UTF-16 units, then the units, 2 bytes each, low byte first;
//               no terminator. The empty string is the single byte 00.
//
//   byte block  count:varuint, then the bytes
//
//   scalars     int8 1 byte; int16 2; int32 4 (also floats and enumerations); int64 8;
//               double 8 (IEEE); date-time 8 (the 64-bit millisecond count); bool 1 byte,
//               written 0 or 1 and read as true only for 1
//
//   variant     type:u8, then the value:
//                 0 empty      nothing           6 string     string form
//                 1 int16      2 bytes           7 shape      byte block of the shape buffer
//                 2 int32      4 bytes           8 blob       byte block
//                 3 int64      8 bytes           9 GUID       16 bytes, never swapped
//                 4 float      4 bytes          10 date-time  8 bytes
//                 5 double     8 bytes          11 raster, 12 blob stream and any other type:
//                                                  the type byte alone; reads as empty
#pragma once

#include <cstddef>
#include <cstdint>

namespace Mirelon::System::SerialFormat {

// The tag every writer puts in front of a section.
inline constexpr uint8_t kSectionTag = 1;
// Bytes of a section header: the tag and the 32-bit length.
inline constexpr uint32_t kSectionHeaderBytes = 5;
// The smallest stored section length: the length field alone.
inline constexpr uint32_t kSectionLengthFieldBytes = 4;

// The longest unsigned varint of a 32-bit value.
inline constexpr int kVarUIntMaxBytes = 5;
inline constexpr uint8_t kVarUIntMore = 0x80;
inline constexpr uint8_t kVarUIntGroup = 0x7F;

inline constexpr size_t kGuidBytes = 16;

// Type bytes of a serialised variant.
enum VariantType : uint8_t {
    kVariantEmpty = 0,
    kVariantInt16 = 1,
    kVariantInt32 = 2,
    kVariantInt64 = 3,
    kVariantFloat = 4,
    kVariantDouble = 5,
    kVariantString = 6,
    kVariantShape = 7,
    kVariantBlob = 8,
    kVariantGuid = 9,
    kVariantDateTime = 10,
    kVariantRaster = 11,      // not serialised: the type byte alone
    kVariantBlobStream = 12,  // not serialised: the type byte alone
};

}  // namespace Mirelon::System::SerialFormat
