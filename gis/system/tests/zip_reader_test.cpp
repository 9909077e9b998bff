/*
 * Checks ZipArchiveSource in two stages: Read scans a stream into a list of entries or refuses it
 * with null, and Open gives a stream for one entry or null. Hand-made archives from
 * zip_test_support.h come first, damaged one field at a time to show at which stage each fault is
 * caught. Further tests cover name decoding, seeking within an entry and the lifetime of streams.
 * The last tests read archives made by the zip tool and by Python, and are skipped where those are
 * not installed.
 */
#include "gis/system/zip_reader.h"

#include "gis/system/zip_writer.h"
#include "gis/system/zlib_adapter.h"
#include "gis/system/tests/zip_test_support.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Mirelon::System {
namespace {

using namespace ZipTest;
using namespace ZipFormat;

std::unique_ptr<ZipArchiveSource> ReadBytes(const Bytes& bytes, bool foldCase = false, bool strip = false) {
    // The stream owns a copy, so the source stands on its own.
    return ZipArchiveSource::Read(std::make_shared<MemoryReadStream>(u"test.zip", bytes), foldCase, strip);
}

// 77 characters with a repeated phrase. The damaged cases rely on it being longer than 10
// characters, as they take 10 off its declared size.
const std::string kText = "The quick brown fox jumps over the lazy dog. The quick brown fox jumps again.";

// ----- damaged and hostile archives -----

enum class Outcome { Refused, OpensNull };

// The archive is built by a function, so each is made just when its case runs. A case marked
// OpensNull must hold exactly one entry, named "a.txt", because the test loop opens that name.
struct HostileCase {
    const char* what;
    std::function<Bytes()> make;
    Outcome outcome;
};

// Refused means that Read itself returns null; OpensNull means that the entry is listed but cannot
// be opened. The name with a zero byte is built with its length, 12, since a plain literal would
// end at the zero.
const HostileCase kHostileCases[] = {
    {"name of 2000 bytes",
     [] { return Archive({Stored(std::string(2000, 'n'), kText)}); }, Outcome::Refused},
    {"name holding a zero byte",
     [] { return Archive({Stored(std::string("doc.kml\0.png", 12), kText)}); }, Outcome::Refused},
    {"data past the end",
     [] {
         LocalRecord r = Stored("a.txt", kText);
         // Both sizes agree, so the only fault is that they claim 100000 bytes where 77 follow.
         r.compressedSize = r.uncompressedSize = 100000;
         return Archive({r});
     }, Outcome::Refused},
    {"header pointing back (size -30 as a signed number)",
     [] {
         LocalRecord r = Stored("a.txt", "");
         // The data would start at 35 (30 header bytes and 5 of name). Adding the size as -30
         // would put the next header at 5, behind the current one, and a scan could go round
         // without end.
         r.compressedSize = r.uncompressedSize = 0xFFFFFFE2u;
         return Archive({r, Stored("b.txt", kText)});
     }, Outcome::Refused},
    {"compressed size 0xFFFFFFFF",
     [] {
         LocalRecord r = Stored("a.txt", kText);
         r.compressedSize = 0xFFFFFFFFu;
         return Archive({r});
     }, Outcome::Refused},
    {"uncompressed size 0xFFFFFFFF",
     [] {
         LocalRecord r = Deflated("a.txt", kText);
         // All ones is the ZIP64 mark for a size kept elsewhere, so it is refused while scanning.
         // One less, 0xFFFFFFFE, is an ordinary size and passes the scan in a later case.
         r.uncompressedSize = 0xFFFFFFFFu;
         return Archive({r});
     }, Outcome::Refused},
    {"sizes in a data descriptor without a central directory",
     [] {
         LocalRecord r = Stored("a.txt", kText);
         // The flag says that the true sizes follow the data. With zeros in the header and no
         // central directory, nothing tells where the data ends.
         r.flags = kFlagDataDescriptor;
         r.crc = r.compressedSize = r.uncompressedSize = 0;
         return Archive({r});
     }, Outcome::Refused},
    {"more than 65535 entries",
     [] {
         Bytes out;
         const LocalRecord r = Stored("e", "");
         // One more than 65535, the largest count that the end record's 16-bit field can hold.
         for (int i = 0; i < 65536; ++i) r.AppendTo(out);
         return out;
     }, Outcome::Refused},
    {"wrong CRC of a stored entry",
     [] {
         LocalRecord r = Stored("a.txt", kText);
         // One flipped bit is enough. The scan still lists the entry, so the CRC is compared on
         // opening, for stored entries too.
         r.crc ^= 1;
         return Archive({r});
     }, Outcome::OpensNull},
    {"wrong CRC of a deflated entry",
     [] {
         LocalRecord r = Deflated("a.txt", kText);
         r.crc ^= 0x80000000u;
         return Archive({r});
     }, Outcome::OpensNull},
    {"truncated deflate stream",
     [] {
         LocalRecord r = Deflated("a.txt", kText);
         r.data.resize(r.data.size() / 2);
         // The header is made to match the shortened data. Otherwise the record would run past the
         // end of the archive and be refused by the scan, and the decompressor would not be
         // tested.
         r.compressedSize = static_cast<uint32_t>(r.data.size());
         return Archive({r});
     }, Outcome::OpensNull},
    {"deflate stream longer than its declared size",
     [] {
         LocalRecord r = Deflated("a.txt", kText);
         // Declares 67 bytes for a stream that yields 77; the next case declares 87. The output
         // must match the declared size exactly, neither cut off nor padded.
         r.uncompressedSize -= 10;
         return Archive({r});
     }, Outcome::OpensNull},
    {"deflate stream shorter than its declared size",
     [] {
         LocalRecord r = Deflated("a.txt", kText);
         r.uncompressedSize += 10;
         return Archive({r});
     }, Outcome::OpensNull},
    {"garbage where the deflate stream should be",
     [] {
         LocalRecord r = Deflated("a.txt", kText);
         // A first byte of 0xFF selects block type 3, which deflate reserves, so decoding fails at
         // once.
         for (auto& b : r.data) b = 0xFF;
         return Archive({r});
     }, Outcome::OpensNull},
    {"declared size of 4 GiB",
     [] {
         LocalRecord r = Deflated("a.txt", kText);
         r.uncompressedSize = 0xFFFFFFFEu;
         return Archive({r});
     }, Outcome::OpensNull},
    {"encrypted flag",
     [] {
         LocalRecord r = Stored("a.txt", kText);
         // The data is still plain text: the flag alone must keep the entry from opening.
         r.flags = kFlagEncrypted;
         return Archive({r});
     }, Outcome::OpensNull},
    {"unknown method",
     [] {
         LocalRecord r = Stored("a.txt", kText);
         // Neither 0 (stored) nor 8 (deflate). An unsupported entry does not spoil the archive, it
         // just does not open.
         r.method = 12;
         return Archive({r});
     }, Outcome::OpensNull},
    {"stored entry whose two sizes differ",
     [] {
         LocalRecord r = Stored("a.txt", kText);
         // Stored data is not transformed, so 77 bytes in the archive cannot stand for 3 bytes of
         // content.
         r.uncompressedSize = 3;
         return Archive({r});
     }, Outcome::OpensNull},
};

TEST(ZipReader, RefusesOrOpensNothingFromHostileArchives) {
    for (const HostileCase& c : kHostileCases) {
        SCOPED_TRACE(c.what);
        auto archive = ReadBytes(c.make());
        if (c.outcome == Outcome::Refused) {
            EXPECT_EQ(archive, nullptr);
            continue;
        }
        ASSERT_NE(archive, nullptr);
        // The entry must be listed, or the null from Open below could merely mean that the name
        // was not found.
        ASSERT_EQ(archive->Entries().size(), 1u);
        EXPECT_EQ(archive->Open(u"a.txt"), nullptr);
    }
}

TEST(ZipReader, TruncatedLastHeaderEndsTheScanWithoutAnEntry) {
    const Bytes whole = Archive({Stored("a.txt", kText), Stored("b.txt", kText)});
    // 30 header bytes, 5 of name and 77 of data put the second header at 112, so the cuts fall at
    // 115, 132 and 144. The last leaves 2 of the 5 name bytes.
    const size_t secondHeader = kLocalHeaderSize + 5 + kText.size();
    // Cut inside the second header's fixed part, and inside its name.
    for (const size_t cut : {secondHeader + 3, secondHeader + 20, secondHeader + kLocalHeaderSize + 2}) {
        SCOPED_TRACE(cut);
        auto archive = ReadBytes(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        ASSERT_NE(archive, nullptr);
        ASSERT_EQ(archive->Entries().size(), 1u);
        EXPECT_EQ(archive->Entries()[0].fullName, u"a.txt");
    }
}

// An archive needs a readable local header or an end record. A cut header is forgiven after a good
// entry, as in the test above, but not when it is the first thing in the stream.
TEST(ZipReader, BytesThatAreNoArchiveAreRefusedAnEmptyArchiveIsNot) {
    Bytes endRecord;
    Put32(endRecord, kEndRecordSignature);
    // Growing the vector fills the rest with zeros, which are valid values for the fields of an
    // empty archive.
    endRecord.resize(kEndRecordSize);  // no disks, no entries, no directory, no comment
    Bytes centralAlone;
    Put32(centralAlone, kCentralHeaderSignature);
    centralAlone.resize(kCentralHeaderSize);
    const Bytes whole = Archive({Stored("a.txt", kText)});
    const struct {
        const char* what;
        Bytes bytes;
        bool archive;
    } cases[] = {
        {"the end record alone", endRecord, true},
        {"no bytes", {}, false},
        {"a text", ToBytes(kText), false},
        {"a first header cut short", Bytes(whole.begin(), whole.begin() + 20), false},
        {"a central header without its entry", centralAlone, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto archive = ReadBytes(c.bytes);
        EXPECT_EQ(archive != nullptr, c.archive);
        if (archive) {
            EXPECT_TRUE(archive->Entries().empty());
        }
    }
}

TEST(ZipReader, EmptyDeflatedEntryOpensEmpty) {
    // Even an empty text deflates to a few bytes, so the compressed size is above zero while the
    // uncompressed size is 0. Open must give an empty stream here, as null means failure.
    LocalRecord r = Deflated("empty.txt", "");
    auto archive = ReadBytes(Archive({r}));
    ASSERT_NE(archive, nullptr);
    auto stream = archive->Open(u"empty.txt");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->Size(), 0u);
}

TEST(ZipReader, NamesAreUtf8WhenFlaggedOrValidElseCodePage437) {
    LocalRecord flagged = Stored("\xC3\xA9t\xC3\xA9.txt", "1");  // "été.txt"
    flagged.flags = kFlagUtf8Name;
    const LocalRecord unflaggedUtf8 = Stored("\xD0\xBA.txt", "2");  // "к.txt", valid UTF-8
    // 0x82 is a UTF-8 continuation byte with no lead byte before it, so the name fails as UTF-8
    // and falls back to the code page.
    const LocalRecord oem = Stored("\x82t\x82.txt", "3");           // "été.txt" in code page 437
    const LocalRecord boxes = Stored("\xC9\xCD\xBB", "4");           // not UTF-8: three box lines
    auto archive = ReadBytes(Archive({flagged, unflaggedUtf8, oem, boxes}));
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(archive->Entries().size(), 4u);
    EXPECT_EQ(archive->Entries()[0].fullName, u"été.txt");
    EXPECT_EQ(archive->Entries()[1].fullName, u"к.txt");
    EXPECT_EQ(archive->Entries()[2].fullName, u"été.txt");
    EXPECT_EQ(archive->Entries()[3].fullName, u"╔═╗");
}

TEST(ZipReader, StoredEntryWindowsReadInterleavedAndStayInside) {
    auto archive = ReadBytes(Archive({Stored("one.txt", "0123456789"), Stored("two.txt", "abcdefghij")}));
    ASSERT_NE(archive, nullptr);
    auto one = archive->Open(u"one.txt");
    auto two = archive->Open(u"two.txt");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    std::string read;
    char c;
    // Reading in turns shows that each stream keeps its own position; a shared one would make each
    // read skip what the other took.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(one->Read(&c, 1), 1u);
        read += c;
        ASSERT_EQ(two->Read(&c, 1), 1u);
        read += c;
    }
    EXPECT_EQ(read, "0a1b2c3d4e5f6g7h8i9j");
    // The window ends after its 10 bytes. Without that limit the read would run on into the header
    // of "two.txt".
    EXPECT_EQ(one->Read(&c, 1), 0u);

    // With false the offset counts from the start of the window and is refused outside it; with
    // true it counts from the current position.
    EXPECT_FALSE(one->Seek(11, false));   // past the window
    EXPECT_FALSE(one->Seek(-1, false));
    EXPECT_TRUE(one->Seek(4, false));
    EXPECT_TRUE(one->Seek(100, true));    // relative moves are clamped to the window
    EXPECT_EQ(one->Tell(), 10u);
    EXPECT_TRUE(one->Seek(-100, true));
    EXPECT_EQ(one->Tell(), 0u);
    EXPECT_TRUE(one->Seek(3, true));
    // The position was clamped to 0 and then moved by 3, so reading resumes at the digit 3.
    EXPECT_EQ(ReadAll(*one), ToBytes("3456789"));
}

TEST(ZipReader, StreamsOutliveTheirSource) {
    auto archive = ReadBytes(Archive({Stored("a.txt", kText)}));
    ASSERT_NE(archive, nullptr);
    auto stream = archive->Open(u"a.txt");
    ASSERT_NE(stream, nullptr);
    // Destroys the source before anything is read: the stream must itself keep alive whatever it
    // reads from.
    archive.reset();
    EXPECT_EQ(ReadAll(*stream), ToBytes(kText));
}

// ----- archives made by other tools -----

TEST(ZipReader, ReadsArchivesOfTheZipTool) {
    const std::string zip = FindTool("zip");
    if (zip.empty()) GTEST_SKIP() << "zip is not installed";
    ScratchFolder folder;
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + " of a text that deflates\n";
    WriteWholeFile(folder.Path("long.txt"), ToBytes(text));
    WriteWholeFile(folder.Path("tiny.txt"), ToBytes("ab"));
    const std::string path = folder.Path("made.zip");
    // The option -j drops folder paths, so the entries are named "long.txt" and "tiny.txt", in the
    // order given here.
    ASSERT_EQ(platform::run_program(zip, {"-q", "-j", path, folder.Path("long.txt"), folder.Path("tiny.txt")}), 0);

    // Case folding is on, which lets "LONG.TXT" below find "long.txt".
    auto archive = ZipArchiveSource::Read(OpenFileStream(path.c_str()), true, true);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(archive->Entries().size(), 2u);
    EXPECT_EQ(archive->Entries()[0].method, kMethodDeflate);
    EXPECT_GT(archive->Entries()[0].extraLength, 0);  // the tool's time and owner fields are skipped
    auto longStream = archive->Open(u"LONG.TXT");
    auto tinyStream = archive->Open(u"tiny.txt");
    ASSERT_NE(longStream, nullptr);
    ASSERT_NE(tinyStream, nullptr);
    EXPECT_EQ(ReadAll(*longStream), ToBytes(text));
    EXPECT_EQ(ReadAll(*tinyStream), ToBytes("ab"));
}

// Python's zipfile writing to a stream it cannot seek (as to a pipe) puts sizes and CRC in data
// descriptors after each entry's data and sets flag bit 3.
constexpr char kPythonStreamingWriter[] = R"(
import sys, zipfile
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(sys.argv[1], 'wb') as f:
    with zipfile.ZipFile(Unseekable(f), 'w', zipfile.ZIP_DEFLATED) as z:
        with z.open('doc.kml', 'w') as e:
            e.write(b'<Placemark/>' * 100)
        with z.open('empty.txt', 'w') as e:
            pass
        z.writestr('pics/pin.png', b'\x89PNG stored', compress_type=zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo('pics/'), b'')
)";

TEST(ZipReader, ReadsStreamedArchivesWithDataDescriptors) {
    const std::string python = FindTool("python3");
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    ScratchFolder folder;
    const std::string path = folder.Path("streamed.zip");
    // Python passes the argument after the -c script as sys.argv[1], the path that the script
    // writes to.
    ASSERT_EQ(platform::run_program(python, {"-c", kPythonStreamingWriter, path}), 0);

    // Unlike the hand-made descriptor case, this archive can be read: zipfile ends it with a
    // central directory, which holds the sizes that were unknown when the local headers were
    // written.
    auto archive = ZipArchiveSource::Read(OpenFileStream(path.c_str()), false, false);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(archive->Entries().size(), 4u);
    EXPECT_NE(archive->Entries()[0].flags & kFlagDataDescriptor, 0);
    std::string kml;
    for (int i = 0; i < 100; ++i) kml += "<Placemark/>";
    auto doc = archive->Open(u"doc.kml");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(ReadAll(*doc), ToBytes(kml));
    auto empty = archive->Open(u"empty.txt");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Size(), 0u);
    auto pin = archive->Open(u"pics/pin.png");
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(ReadAll(*pin), ToBytes("\x89PNG stored"));
    // A folder is listed like other entries, in archive order and with its closing slash.
    EXPECT_EQ(archive->Entries()[3].fullName, u"pics/");
}

}  // namespace
}  // namespace Mirelon::System
