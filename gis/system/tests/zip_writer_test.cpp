#include "gis/system/zip_writer.h"

#include "gis/system/file_source.h"
#include "gis/system/zip_reader.h"
#include "gis/system/zlib_adapter.h"
#include "gis/system/tests/zip_test_support.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace Mirelon::System {
namespace {

using namespace ZipTest;

std::string Utf8(const std::u16string& text) { return ravel::str_t(text.c_str()).mb_str(); }

// ----- golden bytes, written field by field from the archive layout -----

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
    ScratchFolder folder;
    ZipWriter writer(folder.Path("empty.zip").c_str());
    ASSERT_TRUE(writer.IsOpen());
    ASSERT_TRUE(writer.Close());
    const Bytes expected = {
        0x50, 0x4B, 0x05, 0x06,  // end record signature
        0x00, 0x00, 0x00, 0x00,  // this disk 0, directory's disk 0
        0x00, 0x00, 0x00, 0x00,  // entries on this disk 0, total 0
        0x00, 0x00, 0x00, 0x00,  // directory size 0
        0x00, 0x00, 0x00, 0x00,  // directory offset 0
        0x00, 0x00,              // comment length 0
    };
    EXPECT_EQ(ReadWholeFile(folder.Path("empty.zip")), expected);
}

TEST(ZipWriter, StoredEntryMatchesTheLayoutByteForByte) {
    ScratchFolder folder;
    ZipWriter writer(folder.Path("hello.zip").c_str());
    ASSERT_TRUE(writer.AddFile(u"a.txt", "hello", 5, false));
    ASSERT_TRUE(writer.Close());
    const Bytes expected = {
        // local header at 0
        0x50, 0x4B, 0x03, 0x04,  // signature
        0x0A, 0x00,              // version needed 1.0
        0x00, 0x00,              // flags
        0x00, 0x00,              // method 0, stored
        0x00, 0x00, 0x00, 0x00,  // time, date
        0x86, 0xA6, 0x10, 0x36,  // CRC-32 of "hello", 0x3610A686
        0x05, 0x00, 0x00, 0x00,  // compressed size 5
        0x05, 0x00, 0x00, 0x00,  // uncompressed size 5
        0x05, 0x00, 0x00, 0x00,  // name length 5, extra length 0
        'a', '.', 't', 'x', 't',
        'h', 'e', 'l', 'l', 'o',
        // central directory header at 40
        0x50, 0x4B, 0x01, 0x02,  // signature
        0x1E, 0x00,              // made by 3.0
        0x0A, 0x00,              // version needed 1.0
        0x00, 0x00, 0x00, 0x00,  // flags, method
        0x00, 0x00, 0x00, 0x00,  // time, date
        0x86, 0xA6, 0x10, 0x36,  // CRC-32
        0x05, 0x00, 0x00, 0x00,  // compressed size
        0x05, 0x00, 0x00, 0x00,  // uncompressed size
        0x05, 0x00,              // name length
        0x00, 0x00, 0x00, 0x00,  // extra and comment lengths
        0x00, 0x00, 0x00, 0x00,  // disk number start, internal attributes
        0x00, 0x00, 0x00, 0x00,  // external attributes
        0x00, 0x00, 0x00, 0x00,  // local header offset 0
        'a', '.', 't', 'x', 't',
        // end record at 91
        0x50, 0x4B, 0x05, 0x06,
        0x00, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x01, 0x00,  // one entry
        0x33, 0x00, 0x00, 0x00,  // directory size 51
        0x28, 0x00, 0x00, 0x00,  // directory offset 40
        0x00, 0x00,
    };
    ASSERT_EQ(expected.size(), 113u);
    EXPECT_EQ(ReadWholeFile(folder.Path("hello.zip")), expected);
    EXPECT_EQ(Crc32(0, "hello", 5), 0x3610A686u);
}

TEST(ZipWriter, DirectoryEntryHasNoDataAndZeroSizes) {
    ScratchFolder folder;
    ZipWriter writer(folder.Path("dir.zip").c_str());
    ASSERT_TRUE(writer.AddFile(u"images/", "ignored", 7, true));
    ASSERT_TRUE(writer.Close());
    const Bytes expected = {
        // local header at 0
        0x50, 0x4B, 0x03, 0x04, 0x0A, 0x00,
        0x00, 0x00, 0x00, 0x00,  // flags 0, method 0 (also when compression was asked for)
        0x00, 0x00, 0x00, 0x00,  // time, date
        0x00, 0x00, 0x00, 0x00,  // CRC 0
        0x00, 0x00, 0x00, 0x00,  // compressed size 0
        0x00, 0x00, 0x00, 0x00,  // uncompressed size 0
        0x07, 0x00, 0x00, 0x00,  // name length 7, extra 0
        'i', 'm', 'a', 'g', 'e', 's', '/',
        // central directory header at 37
        0x50, 0x4B, 0x01, 0x02, 0x1E, 0x00, 0x0A, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,  // external attributes
        0x00, 0x00, 0x00, 0x00,  // local header offset 0
        'i', 'm', 'a', 'g', 'e', 's', '/',
        // end record at 90
        0x50, 0x4B, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
        0x35, 0x00, 0x00, 0x00,  // directory size 53
        0x25, 0x00, 0x00, 0x00,  // directory offset 37
        0x00, 0x00,
    };
    EXPECT_EQ(ReadWholeFile(folder.Path("dir.zip")), expected);
}

TEST(ZipWriter, NonAsciiNameIsUtf8WithItsFlag) {
    ScratchFolder folder;
    ZipWriter writer(folder.Path("name.zip").c_str());
    ASSERT_TRUE(writer.AddFile(u"é/", nullptr, 0, false));
    ASSERT_TRUE(writer.Close());
    const Bytes bytes = ReadWholeFile(folder.Path("name.zip"));
    ASSERT_GE(bytes.size(), 33u);
    EXPECT_EQ(bytes[6], 0x00);  // flags: bit 11, UTF-8 name
    EXPECT_EQ(bytes[7], 0x08);
    EXPECT_EQ(bytes[26], 3);    // name length: C3 A9 2F
    EXPECT_EQ(Bytes(bytes.begin() + 30, bytes.begin() + 33), (Bytes{0xC3, 0xA9, '/'}));
}

// ----- refusals -----

TEST(ZipWriter, RefusesEntriesItCannotWrite) {
    ScratchFolder folder;
    ZipWriter writer(folder.Path("refused.zip").c_str());
    const char data[] = "x";
    EXPECT_FALSE(writer.AddFile(u"a.txt", nullptr, 1, false));       // no data
    EXPECT_FALSE(writer.AddFile(u"a.txt", data, 0, false));          // empty file
    EXPECT_FALSE(writer.AddFile(u"", data, 1, false));               // no name
    EXPECT_FALSE(writer.AddFile(ravel::str_t(std::u16string(1025, u'n').c_str()), data, 1, false));
    // Past 32-bit sizes: refused before a byte of data is read.
    EXPECT_FALSE(writer.AddFile(u"big.bin", data, size_t{1} << 32, false));
    ASSERT_TRUE(writer.Close());
    EXPECT_EQ(ReadWholeFile(folder.Path("refused.zip")).size(), 22u);  // nothing was written
    EXPECT_FALSE(writer.AddFile(u"late.txt", data, 1, false));          // after Close
}

TEST(ZipWriter, RefusesNamesThatLeaveTheArchiveFolder) {
    // Names are relative paths of '/'-separated parts, so that whatever unpacks the archive
    // puts every entry inside the folder it unpacks into.
    const char16_t* const refused[] = {
        u"../doc.kml",   u"images/../../doc.kml", u"images/..",  u"../",     u"..",
        u"./doc.kml",    u"images/./a.png",       u"/doc.kml",   u"/images/", u"/",
        u"images//a.png", u"images\\a.png",       u"..\\doc.kml", u"C:/doc.kml", u"c:doc.kml",
        u"C:/",          u"z:",
    };
    const char16_t* const accepted[] = {
        u"doc.kml", u"images/", u"images/a.png", u"a..b.kml", u"..a", u"a.", u"images/x:y.png",
    };
    ScratchFolder folder;
    ZipWriter writer(folder.Path("names.zip").c_str());
    for (const char16_t* name : refused) {
        EXPECT_FALSE(writer.AddFile(name, "x", 1, false)) << Utf8(name);
        EXPECT_FALSE(writer.AddFile(name, "x", 1, true)) << Utf8(name);
    }
    for (const char16_t* name : accepted) EXPECT_TRUE(writer.AddFile(name, "x", 1, false)) << Utf8(name);
    ASSERT_TRUE(writer.Close());
    auto archive = ZipArchiveSource::Read(OpenFileStream(folder.Path("names.zip").c_str()), false, false);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(archive->Entries().size(), std::size(accepted));
    for (size_t i = 0; i < std::size(accepted); ++i) EXPECT_EQ(archive->Entries()[i].fullName, accepted[i]);
}

TEST(ZipWriter, NameIsWrittenExactlyOrRefused) {
    // A lone surrogate has no UTF-8 form: written, it would come back as another character.
    const std::u16string refused[] = {u"a\xD800.kml", u"a\xDC00.kml", u"\xDE00\xD83D.kml", u"images/\xD83D",
                                     u"\xD83D\xD83D.kml"};
    const std::u16string accepted = u"pin \U0001F600.kml";  // a pair: one character outside the BMP
    ScratchFolder folder;
    ZipWriter writer(folder.Path("surrogates.zip").c_str());
    for (const std::u16string& name : refused)
        EXPECT_FALSE(writer.AddFile(ravel::str_t(name.c_str(), static_cast<int>(name.size())), "x", 1, false));
    EXPECT_TRUE(writer.AddFile(accepted.c_str(), "x", 1, false));
    ASSERT_TRUE(writer.Close());
    auto archive = ZipArchiveSource::Read(OpenFileStream(folder.Path("surrogates.zip").c_str()), false, false);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(archive->Entries().size(), 1u);
    EXPECT_EQ(archive->Entries()[0].fullName, accepted.c_str());
}

TEST(ZipWriter, RefusesASecondEntryOfAName) {
    // Readers open the first entry of a name, folding case when asked: a second one, even in
    // other letter case, could never be opened. Names in other folders are other names.
    struct Case {
        const char16_t* name;
        bool compress;
        bool added;
    };
    const Case cases[] = {
        {u"doc.kml", false, true},        {u"images/", false, true},       {u"images/a.png", true, true},
        {u"doc.kml", false, false},       {u"doc.kml", true, false},       {u"DOC.kml", false, false},
        {u"images/", false, false},       {u"Images/", false, false},      {u"images/A.PNG", false, false},
        {u"\u00c9t\u00e9.kml", false, true}, {u"\u00e9T\u00c9.kml", false, false},
        {u"other/a.png", false, true},    {u"doc.kml/", false, true},      {u"doc.kmz", false, true},
    };
    ScratchFolder folder;
    const std::string path = folder.Path("twice.zip");
    ZipWriter writer(path.c_str());
    std::vector<std::u16string> added;
    for (const Case& c : cases) {
        const std::string data = "first " + Utf8(c.name);
        EXPECT_EQ(writer.AddFile(c.name, data.data(), data.size(), c.compress), c.added) << Utf8(c.name);
        if (c.added) added.push_back(c.name);
    }
    ASSERT_TRUE(writer.Close());
    auto archive = ZipArchiveSource::Read(OpenFileStream(path.c_str()), false, false);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(archive->Entries().size(), added.size());
    for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(archive->Entries()[i].fullName, added[i].c_str());
    auto stream = archive->Open(u"doc.kml");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadAll(*stream), ToBytes("first doc.kml"));
}

TEST(ZipWriter, FailedArchiveIsNotLeftBehind) {
    // "a.txt" with 100 stored bytes ends at 135; its central record would end at 186.
    const std::string data(100, 'd');
    struct failure_case_t {
        rlim_t limit;
        bool added;  // whether the entry itself was written
    };
    for (const failure_case_t& c : {failure_case_t{120, false}, failure_case_t{150, true}}) {
        ScratchFolder folder;
        const std::string path = folder.Path("partial.kmz");
        bool added = false, closed = true;
        WithFileSizeLimit(c.limit, [&] {
            ZipWriter writer(path.c_str());
            ASSERT_TRUE(writer.IsOpen());
            added = writer.AddFile(u"a.txt", data.data(), data.size(), false);
            closed = writer.Close();
        });
        EXPECT_EQ(added, c.added) << c.limit;
        EXPECT_FALSE(closed) << c.limit;
        EXPECT_FALSE(platform::path_exists(path)) << c.limit;
    }
}

TEST(ZipWriter, FailedArchiveWrittenThroughALinkKeepsTheLink) {
    // Only a regular file under the name given is removed: a link the writer followed is the
    // user's, and stays (with the partial archive in the file it names).
    ScratchFolder folder;
    const std::string target = folder.Path("target.kmz"), link = folder.Path("link.kmz");
    std::filesystem::create_symlink(target, link);
    const std::string data(100, 'd');
    bool closed = true;
    WithFileSizeLimit(120, [&] {
        ZipWriter writer(link.c_str());
        ASSERT_TRUE(writer.IsOpen());
        EXPECT_FALSE(writer.AddFile(u"a.txt", data.data(), data.size(), false));
        closed = writer.Close();
    });
    EXPECT_FALSE(closed);
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(link)));
}

TEST(ZipWriter, RefusesTheEntryPastTheCountLimit) {
    if (!platform::path_exists("/dev/null")) GTEST_SKIP() << "no /dev/null";
    ZipWriter writer(u"/dev/null");
    ASSERT_TRUE(writer.IsOpen());
    // Every name differs, as a name may appear once: four letters a to p spell the index.
    for (int i = 0; i < 65535; ++i) {
        const auto letter = [i](int shift) { return char16_t(u'a' + (i >> shift & 15)); };
        const char16_t name[] = {u'd', letter(12), letter(8), letter(4), letter(0), u'/', 0};
        ASSERT_TRUE(writer.AddFile(name, nullptr, 0, false)) << i;
    }
    EXPECT_FALSE(writer.AddFile(u"e/", nullptr, 0, false));
    EXPECT_TRUE(writer.Close());
}

TEST(ZipWriter, WriteErrorsMakeAddFileOrCloseFalse) {
    if (!platform::path_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::vector<uint8_t> data(1000, 'k');
    {
        ZipWriter writer(u"/dev/full");
        ASSERT_TRUE(writer.IsOpen());
        EXPECT_FALSE(writer.AddFile(u"doc.kml", data.data(), data.size(), true));
        EXPECT_FALSE(writer.AddFile(u"doc2.kml", data.data(), data.size(), false));
        EXPECT_FALSE(writer.Close());
    }
    {
        ZipWriter writer(u"/dev/full");  // an empty archive fails at its end record
        EXPECT_FALSE(writer.Close());
    }
    EXPECT_TRUE(platform::path_exists("/dev/full"));  // a device is never removed
}

TEST(ZipWriter, WriterWhoseFileDidNotOpenWritesNothing) {
    ScratchFolder folder;
    ZipWriter writer(folder.Path("missing/x.zip").c_str());
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_FALSE(writer.AddFile(u"a.txt", "a", 1, false));
    EXPECT_FALSE(writer.Close());
}

// ----- written archives read back, here and by other tools -----

struct RoundTripEntry {
    std::u16string name;
    std::string data;  // empty for a directory
    bool compress;
};

class ZipRoundTrip : public testing::Test {
protected:
    // A text that deflates well, and bytes that do not.
    static std::string Compressible() {
        std::string text;
        for (int i = 0; i < 200; ++i) text += "<Placemark><name>pin " + std::to_string(i) + "</name></Placemark>\n";
        return text;
    }
    static std::string Noise() {
        std::string bytes;
        uint32_t state = 12345;
        for (int i = 0; i < 3000; ++i) {
            state = state * 1103515245u + 12345u;
            bytes += static_cast<char>(state >> 24);
        }
        return bytes;
    }

    std::vector<RoundTripEntry> Entries() const {
        return {
            {u"doc.kml", Compressible(), true},
            {u"files/", "", false},
            {u"files/noise.bin", Noise(), true},
            {u"files/stored.txt", "stored as it is", false},
            {u"files/карта.png", "\x89PNG\r\n", false},
            {u"café/Ünïcödé.kml", Compressible(), true},
        };
    }

    std::string WriteArchive() {
        const std::string path = folder_.Path("round.zip");
        ZipWriter writer(path.c_str());
        for (const auto& e : Entries()) {
            const bool ok = writer.AddFile(e.name.c_str(), e.data.data(), e.data.size(), e.compress);
            EXPECT_TRUE(ok) << Utf8(e.name);
        }
        EXPECT_TRUE(writer.Close());
        return path;
    }

    ScratchFolder folder_;
};

TEST_F(ZipRoundTrip, ReaderGivesBackEveryEntryInOrder) {
    const std::string path = WriteArchive();
    auto archive = ZipArchiveSource::Read(OpenFileStream(path.c_str()), false, false);
    ASSERT_NE(archive, nullptr);
    const auto expected = Entries();
    ASSERT_EQ(archive->Entries().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const ZipEntry& entry = archive->Entries()[i];
        EXPECT_EQ(entry.fullName, expected[i].name.c_str());
        const bool directory = expected[i].data.empty();
        const bool deflated = expected[i].compress && !directory;
        EXPECT_EQ(entry.method, deflated ? 8 : 0) << Utf8(expected[i].name);
        if (directory) continue;
        auto stream = archive->Open(expected[i].name.c_str());
        ASSERT_NE(stream, nullptr) << Utf8(expected[i].name);
        EXPECT_EQ(stream->Size(), expected[i].data.size());
        EXPECT_EQ(ReadAll(*stream), ToBytes(expected[i].data)) << Utf8(expected[i].name);
    }
    // The noise did not shrink, yet it was deflated as asked.
    EXPECT_GT(archive->Entries()[2].compressedSize, archive->Entries()[2].uncompressedSize);
    EXPECT_LT(archive->Entries()[0].compressedSize, archive->Entries()[0].uncompressedSize / 4);
}

TEST_F(ZipRoundTrip, PythonZipfileTestsTheArchiveAndListsUtf8Names) {
    const std::string python = FindTool("python3");
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    const std::string path = WriteArchive();
    // The tool answers 0 also for a corrupted entry; only its report tells.
    EXPECT_EQ(platform::run_program(python, {"-m", "zipfile", "-t", path}, folder_.Path("test.out")), 0);
    EXPECT_EQ(ReadWholeFile(folder_.Path("test.out")), ToBytes("Done testing\n"));
    ASSERT_EQ(platform::run_program(python, {"-m", "zipfile", "-l", path}, folder_.Path("list.out")), 0);
    const Bytes listing = ReadWholeFile(folder_.Path("list.out"));
    const std::string text(listing.begin(), listing.end());
    for (const auto& e : Entries()) EXPECT_NE(text.find(Utf8(e.name)), std::string::npos) << Utf8(e.name);
}

TEST_F(ZipRoundTrip, UnzipTestsTheArchive) {
    const std::string unzip = FindTool("unzip");
    if (unzip.empty()) GTEST_SKIP() << "unzip is not installed";
    const std::string path = WriteArchive();
    EXPECT_EQ(platform::run_program(unzip, {"-t", "-q", path}, folder_.Path("unzip.out")), 0);
}

TEST_F(ZipRoundTrip, OtherToolsAcceptTheEmptyArchive) {
    const std::string python = FindTool("python3");
    const std::string unzip = FindTool("unzip");
    if (python.empty() || unzip.empty()) GTEST_SKIP() << "python3 or unzip is not installed";
    const std::string path = folder_.Path("empty.zip");
    ASSERT_TRUE(ZipWriter(path.c_str()).Close());
    EXPECT_EQ(platform::run_program(python, {"-m", "zipfile", "-t", path}, folder_.Path("p.out")), 0);
    EXPECT_EQ(ReadWholeFile(folder_.Path("p.out")), ToBytes("Done testing\n"));
    // unzip answers 1 ("warning: zipfile is empty") for an archive without entries.
    const int status = platform::run_program(unzip, {"-t", "-q", path}, folder_.Path("u.out"));
    EXPECT_TRUE(status == 0 || status == 1) << status;
}

}  // namespace
}  // namespace Mirelon::System
