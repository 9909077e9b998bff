/*
 * Exercises the drawing steps common to all symbols and the reading of symbols from streams. A
 * probe symbol stands in for a real one: shapes drawn through Symbol::Draw reach its DrawShape at
 * once or, when it is buffered, wait until DrawFeatures replays them, and the tests compare what
 * the probe recorded. The persistence tests put sections together by hand to reach older, unknown,
 * nested and damaged layouts that the writer would not produce. Two pieces of state outlive a
 * single call and have to be restored: the process's clock and the reader's nesting depth on the
 * thread.
 */
#include "gis/map/identify_hit.h"
#include "gis/map/line_symbols.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/symbol.h"
#include "gis/map/tests/recording_canvas.h"
#include "gis/map/tests/symbol_test_support.h"
#include "gis/system/gis_exception.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace Mirelon::Mapping::test {
namespace {

using namespace System;

// Checked at compile time, without a test body. With its header included first in this file, the
// type's header also has to compile without help from other includes.
static_assert(std::is_default_constructible_v<IdentifyHit>);

// A symbol that counts its recomputations and records the shapes it draws.
class ProbeSymbol final : public Symbol {
public:
    // Only counts and leaves the dirty flag alone, so a probe that is clean after Prepare was not
    // cleaned by this override.
    void Recompute(const DrawContext&) override { ++recomputes; }
    int DrawShape(const DrawContext&, const PointF* points, const int32_t* counts,
                  int32_t partCount) override
    {
        // The points of all parts lie one after another, so their number is the sum of the counts:
        // {2, 3} gives 5. They are copied because the caller's buffer need not outlast the call.
        std::vector<PointF> shape;
        int64_t n = 0;
        for (int32_t i = 0; i < partCount; ++i)
            n += counts[i];
        shape.assign(points, points + n);
        drawn.push_back(shape);
        parts.push_back(partCount);
        sawCurrentShape.push_back(CurrentShape() != nullptr);
        return 0;
    }
    void GetDeviceBounds(const PointF*, const int32_t*, int32_t, const DrawContext&,
                         RectF&) override
    {
    }
    int recomputes = 0;
    // The three vectors grow together, one entry per DrawShape call, so the same index in each
    // refers to the same call.
    std::vector<std::vector<PointF>> drawn;
    std::vector<int32_t> parts;
    std::vector<bool> sawCurrentShape;
};

TEST(Symbol, PrepareRecomputesOnlyWhenSomethingThatMattersChanged)
{
    struct Case {
        const char* name;
        double dpiStep, scaleFactor, rotation;
        bool scaleDependent;
        int expected;  // recomputes after the second Prepare
        // Rows that leave this value out get 0 from the initialiser.
        double referenceScale = 0;  // set before the second Prepare
    } cases[] = {
        {"same transformation", 0, 1, 0, false, 1},
        {"dpi within the tolerance", 0.000005, 1, 0, false, 1},
        {"dpi beyond the tolerance", 0.00002, 1, 0, false, 2},
        {"scale, not scale dependent", 0, 2, 0, false, 1},
        {"scale, scale dependent", 0, 2, 0, true, 2},
        {"rotation", 0, 1, 10, false, 2},
        {"rotation, scale dependent", 0, 1, 10, true, 2},
        // A new reference scale changes every size of a scale-dependent symbol.
        {"reference scale, scale dependent", 0, 1, 0, true, 2, 5000},
        {"reference scale, not scale dependent", 0, 1, 0, false, 1, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        ProbeSymbol symbol;
        symbol.SetScaleDependent(c.scaleDependent);
        // A new symbol has never been computed, so this first call accounts for one recompute in
        // every row; an expected 1 means that the second Prepare added none.
        Symbol::Prepare(symbol, context);
        EXPECT_EQ(symbol.recomputes, 1);
        EXPECT_FALSE(symbol.IsDirty());
        // The context object stays the same and only values inside its transformation change.
        // Prepare must therefore compare remembered values, since comparing pointers would find no
        // difference.
        t->dpi += c.dpiStep;
        t->scale *= c.scaleFactor;
        t->rotation += c.rotation;
        t->referenceScale = c.referenceScale;
        Symbol::Prepare(symbol, context);
        EXPECT_EQ(symbol.recomputes, c.expected);
        // Holds for rows without a second recompute too. The symbol keeps the address, so a
        // context has to live as long as anything uses it through the symbol.
        EXPECT_EQ(symbol.LastContext(), &context);
    }
}

TEST(Symbol, DrawLeavesScratchKeysBalanced)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    // The keys are taken once, before any drawing, and both shapes share the transformation, so a
    // key left raised by the first shape would still show after the second.
    const int32_t pointKey = t->pointBufferKey, partKey = t->partBufferKey;
    // The first shape has no points and is never handed to DrawShape; that path must leave the
    // keys as it found them as well.
    const ravel::shp_t shapes[] = {MakeShape(ravel::shape_general_polyline, {}),
                                   Line({10, 10, 20, 20})};
    for (const ravel::shp_t& shape : shapes) {
        ProbeSymbol symbol;
        Symbol::Draw(symbol, context, shape);
        EXPECT_EQ(t->pointBufferKey, pointKey);
        EXPECT_EQ(t->partBufferKey, partKey);
        EXPECT_EQ(symbol.drawn.size(), shape.num_points() > 0 ? 1u : 0u);
    }
}

TEST(Symbol, ImmediateDrawSeesTheMapShape)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    ProbeSymbol symbol;
    Symbol::Draw(symbol, context, Line({10, 10, 20, 30}));
    ASSERT_EQ(symbol.drawn.size(), 1u);
    EXPECT_TRUE(symbol.sawCurrentShape[0]);
    // The map's y axis points up and the device's down: map (20, 30) on the 100 unit high device
    // lands at (20, 100 - 30).
    EXPECT_EQ(symbol.drawn[0][1], (PointF{20, 70}));
}

TEST(Symbol, BufferedDrawingIsReplayedOnceInOrder)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    ProbeSymbol symbol;
    symbol.SetBuffered(true);
    Symbol::Draw(symbol, context, Line({1, 1, 2, 2}));
    Symbol::Draw(symbol, context,
                 MakeShape(ravel::shape_general_polyline, {{3, 3, 4, 4}, {5, 5, 6, 6, 7, 7}}));
    // A point shape is made without parts, yet it must reach DrawShape as one part, which is the
    // last 1 in the parts expected below.
    Symbol::Draw(symbol, context, Point(8, 8));
    EXPECT_TRUE(symbol.drawn.empty());
    EXPECT_EQ(symbol.BufferedRecords(), 3);
    EXPECT_EQ(symbol.DrawFeatures(context, nullptr), 0);
    ASSERT_EQ(symbol.drawn.size(), 3u);
    EXPECT_EQ(symbol.parts, (std::vector<int32_t>{1, 2, 1}));
    EXPECT_EQ(symbol.drawn[0][0], (PointF{1, 99}));
    EXPECT_EQ(symbol.drawn[1].size(), 5u);
    EXPECT_EQ(symbol.drawn[1][4], (PointF{7, 93}));
    EXPECT_EQ(symbol.drawn[2][0], (PointF{8, 92}));
    // The replay works from the stored device points, so no map shape is at hand. A symbol that
    // needs CurrentShape cannot count on it when buffered.
    EXPECT_FALSE(symbol.sawCurrentShape[0]);
    EXPECT_EQ(symbol.BufferedRecords(), 0);
    // The first replay emptied the buffer, so a second one draws nothing more.
    symbol.DrawFeatures(context, nullptr);
    EXPECT_EQ(symbol.drawn.size(), 3u);
}

struct CallbackCount {
    int calls = 0;
    // Static, so that it fits a plain function pointer. The user pointer must be the address of a
    // CallbackCount, as the cast is not checked.
    static void Hit(void* user) { ++static_cast<CallbackCount*>(user)->calls; }
};

TEST(Symbol, ProgressChecksOnAManualClock)
{
    // 25 buffered records are checked at 0, 10 and 20; the clock stands at 5000 throughout.
    struct Case {
        const char* name;
        uint8_t continueDrawing;
        uint32_t lastTick;
        int calls;
        size_t drawn;
    } cases[] = {
        {"cancelled at record 0, interval passed", 0, 3000, 1, 0},
        {"running, interval not passed", 1, 4500, 0, 25},
        {"running, interval passed once", 1, 3000, 1, 25},
    };
    platform::ManualClock clock(5000);
    // The clock is shared by the whole process and this one is a local variable. The loop uses
    // EXPECT rather than ASSERT, so no early return can skip the reset at the end and leave a
    // dangling pointer behind.
    platform::SetClock(&clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        ProbeSymbol symbol;
        symbol.SetBuffered(true);
        for (int i = 0; i < 25; ++i)
            Symbol::Draw(symbol, context, Point(i, i));
        CallbackCount count;
        // With an interval of 1000, a last tick of 3000 is 2000 ago and the callback runs at
        // record 0. The last tick then moves to 5000, so the checks at records 10 and 20 find no
        // time passed and the count stays 1. A last tick of 4500 is only 500 ago and gives no
        // call.
        DrawProgress progress{c.continueDrawing, &count, &CallbackCount::Hit, 1000, c.lastTick};
        symbol.DrawFeatures(context, &progress);
        EXPECT_EQ(count.calls, c.calls);
        EXPECT_EQ(symbol.drawn.size(), c.drawn);
        // The buffer is empty after a cancelled run too: records not drawn are dropped, not kept
        // for the next DrawFeatures.
        EXPECT_EQ(symbol.BufferedRecords(), 0);
    }
    // Has to come before the local clock goes out of scope.
    platform::SetClock(nullptr);
}

TEST(Symbol, CanvasLockIsReleasedEveryHundredRecords)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    ProbeSymbol symbol;
    symbol.SetBuffered(true);
    // The remainder keeps x within the 100 unit wide map.
    for (int i = 0; i < 250; ++i)
        Symbol::Draw(symbol, context, Point(i % 100, 1));
    symbol.DrawFeatures(context, nullptr);
    // Taken once, retaken after records 0, 100 and 200, released at the end.
    EXPECT_EQ(canvas.locks, 4);
    EXPECT_EQ(canvas.unlocks, 4);
    // Giving the lock up midway must neither lose nor repeat a record.
    EXPECT_EQ(symbol.drawn.size(), 250u);
}

TEST(Symbol, RandomColoursUseEachChannelOnce)
{
    // The order of the channels is random, so many draws are checked by properties that hold for
    // every order. A sum of 6 together with a product of 6 is met by 1, 2 and 3 alone, each used
    // once.
    for (int i = 0; i < 50; ++i) {
        const Colour c = RandomSymbolColor(1, 2, 3);
        EXPECT_EQ(c >> 24, 0xffu);
        const uint32_t r = c & 0xff, g = c >> 8 & 0xff, b = c >> 16 & 0xff;
        EXPECT_EQ(r + g + b, 6u);
        EXPECT_EQ(r * g * b, 6u);
    }
}

// ----- persistence -----

TEST(ReadSymbol, NullIsWrittenAndReadAsNull)
{
    MemoryStream s;
    WriteSymbol(nullptr, s);
    // Holder tag 5, length 8 (field + id), class id 0.
    EXPECT_EQ(Bytes(s), Hex("05 08000000 00000000"));
    s.Seek(0, kSeekBegin);
    EXPECT_EQ(ReadSymbol(&s), nullptr);
    // All nine bytes are consumed, so a null symbol does not disturb what follows it in a stream.
    EXPECT_EQ(s.Remaining(), 0u);
    EXPECT_EQ(ReadSymbol(nullptr), nullptr);
}

TEST(ReadSymbol, OlderStreamsNameTheKindByCode)
{
    SimpleMarkerSymbol marker;
    marker.SetSize(4);
    // The body is saved to a stream of its own and then copied in behind the kind code, which
    // shows that both layouts share the same body and differ only in how the class is named.
    MemoryStream body;
    marker.Save(body);
    MemoryStream s;
    {
        SectionWriter section(s, 3);
        WriteByte(s, 8);  // kind code of the simple marker
        s.Write(body.Data(), body.Length());
    }
    WriteInt32(s, 77);  // what follows the section
    s.Seek(0, kSeekBegin);
    std::unique_ptr<Symbol> read = ReadSymbol(&s);
    ASSERT_NE(read, nullptr);
    auto* m = ClassCast<SimpleMarkerSymbol>(read.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Size(), 4);
    EXPECT_EQ(ReadInt32(s), 77);
}

TEST(ReadSymbol, UnknownIdsAreSkipped)
{
    for (int32_t id : {4016, 4001, 9999}) {
        SCOPED_TRACE(id);
        MemoryStream s;
        {
            SectionWriter section(s, 5);
            WriteInt32(s, id);
            WriteDouble(s, 1.5);  // a body nobody reads
        }
        WriteInt32(s, 77);
        s.Seek(0, kSeekBegin);
        // An id without a class gives null instead of an exception. The reader gets past the
        // unread body by the section's length: 4 for itself, 4 for the id and 8 for the double
        // make 16 bytes after the tag.
        EXPECT_EQ(ReadSymbol(&s), nullptr);
        EXPECT_EQ(ReadInt32(s), 77);
    }
}

// A stream of simple lines each holding the next one as its decoration's only entry, `depth`
// symbols deep, the innermost entry null.
MemoryStream NestedLines(int depth)
{
    MemoryStream s;
    // Works as a stack: each level opens six sections, and the second loop closes them innermost
    // first, as each length is only known once everything inside is written. Loops instead of
    // recursion allow 10000 levels without using up the call stack.
    std::vector<Section> open;
    for (int i = 0; i < depth; ++i) {
        open.push_back(BeginSection(5, s));
        WriteInt32(s, SymbolClassIds::SimpleLineSymbol);
        open.push_back(BeginSection(1, s));  // simple line
        open.push_back(BeginSection(1, s));  // stroke line
        open.push_back(BeginSection(1, s));  // line
        // The qualified call writes the Symbol part alone; an ordinary call would write a complete
        // simple line with its own nested sections.
        SimpleLineSymbol().Symbol::Save(s);
        WriteInt32(s, int32_t(0xff000000));
        WriteDouble(s, 0.5);
        open.push_back(BeginSection(1, s));  // decoration
        open.push_back(BeginSection(1, s));  // decoration base
        // Announces one entry. That entry is the holder opened by the next pass of the loop or, at
        // the deepest level, the null symbol written after it.
        WriteVarUInt(s, 1);
    }
    WriteSymbol(nullptr, s);
    for (int i = 0; i < depth; ++i) {
        EndSection(open.back());  // base
        open.pop_back();
        // These fields follow the entry in the layout, so they can only be written on the way out,
        // after the nested symbol is finished.
        WriteVarUInt(s, 0);  // positions of the entry
        WriteByte(s, 0);
        WriteByte(s, 0);
        EndSection(open.back());  // decoration
        open.pop_back();
        EndSection(open.back());  // line
        open.pop_back();
        WriteByte(s, 0);  // cap
        WriteByte(s, 0);  // join
        EndSection(open.back());
        open.pop_back();
        WriteByte(s, 0);  // type
        EndSection(open.back());
        open.pop_back();
        EndSection(open.back());  // holder
        open.pop_back();
    }
    s.Seek(0, kSeekBegin);
    return s;
}

TEST(ReadSymbol, NestingIsBounded)
{
    // Every holder counts, the innermost null one too.
    {
        // One line fewer than the limit plus the null holder makes exactly kMaxSymbolDepth
        // holders, the deepest stream that still reads. With kMaxSymbolDepth lines the null holder
        // is one too many.
        MemoryStream s = NestedLines(kMaxSymbolDepth - 1);
        std::unique_ptr<Symbol> top = ReadSymbol(&s);
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(top->GetDecoration()->EntryCount(), 1u);
    }
    for (int depth : {kMaxSymbolDepth, 10000}) {
        SCOPED_TRACE(depth);
        MemoryStream s = NestedLines(depth);
        EXPECT_THROW(ReadSymbol(&s), GisException);
        // The depth count recovers: a later read on this thread works.
        MemoryStream ok = NestedLines(2);
        EXPECT_NE(ReadSymbol(&ok), nullptr);
    }
}

TEST(ReadSymbol, DamagedStreamsThrow)
{
    CartographicLineSymbol line;
    line.AddTemplatePair(2, 1);
    MemoryStream s;
    WriteSymbol(&line, s);
    const std::vector<uint8_t> good = Bytes(s);
    // Truncated at every length: never a crash, always an exception.
    for (size_t n = 1; n < good.size(); ++n) {
        // Unlike a cut with a patched length, the holder here still claims its full size, so the
        // reader must notice that the bytes end early.
        MemoryStream cut(Blob({good.begin(), good.begin() + n}));
        EXPECT_THROW(ReadSymbol(&cut), GisException) << n;
    }
    // The template count claims more pairs than the section holds. The count byte sits after the
    // holder (9), the three nested headers (15), the symbol section (7), colour (4), width (8),
    // the empty decoration (5 + 5 + 1) and cap and join (2).
    std::vector<uint8_t> bad = good;
    // The terms add up to 56 and follow the layout described above; a change to what a line saves
    // moves the count byte.
    const size_t countAt = 9 + 5 + 5 + 5 + 7 + 4 + 8 + 11 + 2;
    // Guards the offset: the one template pair must be found here, otherwise the next line would
    // damage some other field and the test would prove something else.
    ASSERT_EQ(bad[countAt], 1);
    // Claims 127 pairs where the section holds one. Only this byte changes, so all section lengths
    // remain correct and the count alone has to cause the exception.
    bad[countAt] = 0x7f;
    MemoryStream damaged(Blob(bad));
    EXPECT_THROW(ReadSymbol(&damaged), GisException);
}

TEST(SymbolPersistence, MissingFieldsKeepTheirDefaults)
{
    // A marker section of the first version (tag 1) lacks the map-rotation flag.
    MemoryStream s;
    {
        SectionWriter section(s, 1);
        SimpleMarkerSymbol().Symbol::Save(s);
        WriteDouble(s, 30);
        WriteInt32(s, int32_t(0xff00ff00));
        WriteDouble(s, 5);
        WriteDouble(s, 0);
        WriteDouble(s, 0);
    }
    s.Seek(0, kSeekBegin);
    // Any concrete marker will do as the target, since the qualified Load below reads only the
    // MarkerSymbol part and expects no arrow section.
    ArrowMarkerSymbol probe;
    // Set to true beforehand, so that false after loading proves Load puts the default in place of
    // the missing flag rather than leaving the old value.
    probe.SetIgnoreMapRotation(true);
    probe.MarkerSymbol::Load(s);
    EXPECT_FALSE(probe.IgnoreMapRotation());
    EXPECT_EQ(probe.Angle(), 30);
    EXPECT_EQ(probe.Size(), 5);
}

}  // namespace
}  // namespace Mirelon::Mapping::test
