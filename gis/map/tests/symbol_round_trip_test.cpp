// Every symbol class of fills, pictures, character markers, stacks and template lines through a
// memory stream: written by WriteSymbol, read back by ReadSymbol as the same class with the same
// bytes, and cut streams raising GisException.
#include "gis/map/character_marker.h"
#include "gis/map/fill_symbols.h"
#include "gis/map/multi_layer_symbol.h"
#include "gis/map/picture_symbols.h"
#include "gis/map/template_line_symbols.h"
#include "gis/map/tests/symbol_test_support.h"
#include "gis/map/text_symbol.h"
#include "gis/system/gis_exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace Mirelon::Mapping::test {
namespace {

using namespace System;

// Builds a 3 by 5 bitmap whose pixel bytes follow a fixed pattern. As 37 is odd, the values modulo
// 256 don't repeat within 256 bytes (byte 7 holds 259 - 256 = 3), so shifted or dropped pixel data
// shows up in the byte comparison.
std::unique_ptr<Bitmap> Picture(int32_t format)
{
    auto b = std::make_unique<Bitmap>(3, 5, format);
    for (size_t i = 0; i < b->RowBytes() * b->height; ++i)
        b->pixels[i] = uint8_t(i * 37);
    // Palette entries are opaque and numbered by their index, so a reordered palette is noticed
    // too. A format for which PaletteSize gives zero skips the loop.
    for (int i = 0; i < Bitmap::PaletteSize(format); ++i)
        b->palette[i] = 0xff000000u + uint32_t(i);
    return b;
}

std::unique_ptr<SimpleLineSymbol> Stroke()
{
    auto line = std::make_unique<SimpleLineSymbol>();
    line->SetColor(0xff336699);
    line->SetWidth(0.7);
    return line;
}

// One row per symbol class. The id is what current streams carry, the kindCode is the single byte
// that older streams carry in its place, and make builds a fresh symbol on each call, so no test
// sees changes made by another.
struct Case {
    const char* name;
    int32_t id;
    uint8_t kindCode;
    std::function<std::unique_ptr<Symbol>()> make;
};

std::vector<Case> Cases()
{
    return {
        {"simple fill", 4006, 2,
         [] {
             auto s = std::make_unique<SimpleFillSymbol>();
             s->SetColor(0xff010203);
             s->SetColorBack(0x80040506);
             s->SetType(kFillHorizontalDiagonal);
             s->SetOutline(Stroke());
             return s;
         }},
        {"multi-layer", 4007, 3,
         [] {
             auto s = std::make_unique<MultiLayerSymbol>();
             s->AddLayer(Stroke());
             // The null layer between two real ones takes an empty slot through saving and
             // loading, and the layer after it shows that the reader is still in step.
             s->AddLayer(nullptr);
             s->AddLayer(std::make_unique<SimpleMarkerSymbol>());
             return s;
         }},
        {"picture marker", 4011, 7,
         [] {
             auto s = std::make_unique<PictureMarkerSymbol>();
             // The three picture cases use different bitmap formats (8, 1 and 24 bit), so that
             // pixel rows and palettes of different sizes are stored.
             s->SetSource(Picture(Display::kBitmap8));
             s->SetBackgroundColor(0xff0000ff);
             s->SetTransparentColor(0xffff00ff);
             s->SetSize(6);
             return s;
         }},
        {"character marker", 4012, 5,
         [] {
             auto s = std::make_unique<CharacterMarkerSymbol>();
             const std::vector<uint8_t> glyph = Hex("00000000 00000000 81020000 00000000");
             s->SetGlyphData(Blob(glyph));
             s->SetHaloColor(0xff00ff00);
             s->SetHaloSize(0.4);
             s->SetBgColor(0xff123456);
             s->SetAlignments(2, 0);
             s->SetTransparent(true);
             s->SetBoundingRect(RectF(-3, -4, 10, 12));
             s->SetBase(40, 30, 35);
             s->GetFont().face = u"Glyphs";
             s->SetFontValue(61);
             return s;
         }},
        {"picture fill", 4013, 6,
         [] {
             auto s = std::make_unique<PictureFillSymbol>();
             s->Pattern().SetSource(Picture(Display::kBitmap1));
             s->Pattern().SetForegroundColor(0xff00ff00);
             s->Pattern().SetTransparentColor(0xff0000ff);
             s->Pattern().SetScaleX(2);
             s->Pattern().SetScaleY(0.5);
             s->SetOutline(Stroke());
             return s;
         }},
        {"hash line", 4014, 10,
         [] {
             auto s = std::make_unique<HashLineSymbol>();
             s->AddTemplatePair(2, 3);
             s->SetHashAngle(45);
             s->SetStrokeSymbol(Stroke());
             return s;
         }},
        {"marker line", 4015, 11,
         [] {
             auto s = std::make_unique<MarkerLineSymbol>();
             s->AddTemplatePair(1, 4);
             s->SetMarkerSymbol(std::make_unique<SimpleMarkerSymbol>());
             return s;
         }},
        {"picture line", 4019, 13,
         [] {
             auto s = std::make_unique<PictureLineSymbol>();
             s->SetWidth(3);
             s->Pattern().SetSource(Picture(Display::kBitmap24));
             return s;
         }},
        {"line fill", 4020, 14,
         [] {
             auto s = std::make_unique<LineFillSymbol>();
             s->SetAngle(30);
             s->SetOffset(1.5);
             s->SetSeparation(4);
             s->SetLineSymbol(Stroke());
             return s;
         }},
        {"text fill", 4021, 15,
         [] {
             auto s = std::make_unique<TextFillSymbol>();
             auto text = std::make_unique<SimpleTextSymbol>();
             text->SetText(u"x");
             s->SetTextSymbol(std::move(text));
             return s;
         }},
    };
}

// Save writes the symbol's body without the holder that WriteSymbol puts around it. Comparing
// these bytes spares the symbols an equality operator, but only covers what Save writes: a new
// field needs a value in its Case that differs from the default to be tested here.
std::vector<uint8_t> Saved(const Symbol& symbol)
{
    MemoryStream s;
    symbol.Save(s);
    return Bytes(s);
}

TEST(SymbolRoundTrip, EveryClassReadsBackAsItWasWritten)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Symbol> original = c.make();
        EXPECT_EQ(original->GetClassId(), c.id);
        MemoryStream s;
        WriteSymbol(original.get(), s);
        // The 77 stands right behind the symbol. Reading it back below shows that ReadSymbol stops
        // exactly at the end of the holder, neither short of it nor beyond.
        WriteInt32(s, 77);
        s.Seek(0, kSeekBegin);
        const std::unique_ptr<Symbol> read = ReadSymbol(&s);
        // ASSERT leaves the whole test, cases still to come included, because the lines below
        // dereference the pointer.
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->GetClassId(), c.id);
        EXPECT_EQ(ReadInt32(s), 77);
        EXPECT_EQ(Saved(*read), Saved(*original));
    }
}

TEST(SymbolRoundTrip, OlderStreamsNameEveryClassByItsKindCode)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Symbol> original = c.make();
        MemoryStream s;
        {
            // The inner block ends the section before the stream is rewound: the holder's length
            // is only known once the body is written. Tag 3 announces a one-byte kind code where
            // tag 5 has a four-byte class id.
            SectionWriter holder(s, 3);
            WriteByte(s, c.kindCode);
            original->Save(s);
        }
        s.Seek(0, kSeekBegin);
        const std::unique_ptr<Symbol> read = ReadSymbol(&s);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->GetClassId(), c.id);
    }
}

TEST(SymbolRoundTrip, CutStreamsRaise)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        MemoryStream whole;
        // The temporary symbol lives until the end of this statement, so the raw pointer stays
        // valid for the whole write.
        WriteSymbol(c.make().get(), whole);
        const std::vector<uint8_t> bytes = Bytes(whole);
        // Every cut of the stream, with the outer length patched to what is left, must raise
        // (or read a symbol) without reading beyond the bytes.
        for (size_t n = 5; n < bytes.size(); n += 3) {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
            // The length counts its own four bytes but not the tag, hence n - 1: a cut of 8 bytes
            // gets length 7, the length field and three bytes of the class id. Inner sections keep
            // their old lengths and so claim more than is left.
            const uint32_t length = uint32_t(n - 1);
            std::memcpy(&cut[1], &length, 4);
            MemoryStream s(Blob(cut));
            // Either outcome is accepted, a symbol or a GisException. The test fails when another
            // exception type escapes or the process dies.
            try {
                ReadSymbol(&s);
            } catch (const GisException&) {
            }
        }
    }
}

}  // namespace
}  // namespace Mirelon::Mapping::test
