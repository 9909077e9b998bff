/*
 * Checks how files are found and read by name in ZIP archives, in folders and on disk. The lookup
 * tests build a small archive in memory, read it into a ZipArchiveSource or a FileSourceManager,
 * and compare what Find, Exists and Open say about a name. The manager tests share a fixture that
 * writes two archives, a folder tree and a plain file to a scratch folder; each test then adds the
 * sources it needs, because the order of adding is part of what is tested. Contents are compared
 * through Text, which also turns a failed open into a comparable string.
 */
#include "gis/system/file_source.h"

#include "gis/system/tests/zip_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace Mirelon::System {
namespace {

using namespace ZipTest;

// A null stream gives "<null>", so one EXPECT_EQ covers both the content of a found entry and the
// miss of an absent one.
std::string Text(const std::unique_ptr<ReadStream>& stream) {
    if (!stream) return "<null>";
    const Bytes bytes = ReadAll(*stream);
    return std::string(bytes.begin(), bytes.end());
}

// ----- lookup by name -----

struct LookupCase {
    // The name as stored in the archive; the test gives each such entry the content "png".
    const char* entry;
    bool foldCase;
    // When set, folders are dropped from the stored name and from the name asked for, so x/PIN.png
    // can find Images/Pin.PNG.
    bool strip;
    const char16_t* name;
    bool found;
};

// With both flags set, Images/Pin.PNG is looked up as pin.png, and x\Pin.png is cut at its
// backslash and folded to the same text. Without stripping the whole name has to match, so neither
// pin.png nor x/images/pin.png finds images/pin.png.
const LookupCase kLookupCases[] = {
    {"Images/Pin.PNG", true, true, u"pin.png", true},
    {"Images/Pin.PNG", true, true, u"x/PIN.png", true},
    {"Images/Pin.PNG", true, true, u"x\\Pin.png", true},
    {"Images/Pin.PNG", true, true, u"images/pin.png", true},
    {"Images/Pin.PNG", true, true, u"pin.jpg", false},
    {"Images/Pin.PNG", false, true, u"pin.png", false},  // case kept
    {"Images/Pin.PNG", false, true, u"other/Pin.PNG", true},
    {"images/pin.png", true, false, u"images/pin.png", true},
    {"images/pin.png", true, false, u"Images/Pin.png", true},
    {"images/pin.png", true, false, u"pin.png", false},
    {"images/pin.png", true, false, u"x/images/pin.png", false},
    {"images/pin.png", true, false, u"images\\pin.png", false},  // only '/' is in the stored name
};

TEST(FileSource, FindsArchiveEntriesByFoldedAndStrippedNames) {
    for (const LookupCase& c : kLookupCases) {
        SCOPED_TRACE(std::string(c.entry) + " <- " + ravel::str_t(c.name).mb_str());
        auto archive = ZipArchiveSource::Read(
            std::make_shared<MemoryReadStream>(u"t.zip", Archive({Stored(c.entry, "png")})), c.foldCase, c.strip);
        ASSERT_NE(archive, nullptr);
        // Find gives an index or a negative number. The single entry has index 0, so the test for
        // a hit must be >= 0 and not > 0.
        EXPECT_EQ(archive->Find(c.name) >= 0, c.found);
        EXPECT_EQ(Text(archive->Open(c.name)), c.found ? "png" : "<null>");
    }
}

// Stripping turns other/ into an empty name, which would equal the empty lookup names of the
// entries at index 0 and 1. An empty name therefore has to be refused before any comparison with
// the entries.
TEST(FileSource, NameEndingInASeparatorFindsNoFolderEntryWhenFoldersAreStripped) {
    // A folder entry, and one without a name, have nothing after their last '/'.
    LocalRecord nameless = Stored("", "");
    FileSourceManager manager;
    const Bytes bytes = Archive({Stored("images/", ""), nameless, Stored("images/pin.png", "png")});
    ASSERT_TRUE(manager.AddMemoryArchive(bytes.data(), bytes.size()));  // folds case, strips folders
    for (const char16_t* name : {u"", u"other/", u"images/", u"x\\"}) {
        SCOPED_TRACE(ravel::str_t(name).mb_str());
        EXPECT_EQ(manager.Archive(0).Find(name), -1);
        EXPECT_FALSE(manager.Exists(name));
        EXPECT_EQ(manager.Open(name), nullptr);
    }
    // The real file behind those two entries is still reachable.
    EXPECT_EQ(Text(manager.Open(u"other/PIN.png")), "png");
}

// Three entries reduce to pin.png once folders are stripped. The one at index 1 wins: not
// a/pin.png, which sorts first, nor the last entry, whose stored name equals the request exactly.
TEST(FileSource, FirstEntryInArchiveOrderWinsAmongEqualNames) {
    auto archive = ZipArchiveSource::Read(std::make_shared<MemoryReadStream>(
        u"t.zip", Archive({Stored("z.txt", "z"), Stored("b/pin.png", "first"), Stored("a/pin.png", "second"),
                           Stored("pin.png", "third")})), true, true);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(Text(archive->Open(u"pin.png")), "first");
    // The listing keeps archive order.
    std::vector<std::u16string> names;
    for (const ZipEntry& e : archive->Entries()) names.emplace_back(e.fullName.c_str());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"z.txt", u"b/pin.png", u"a/pin.png", u"pin.png"}));
    // The directory part keeps its trailing '/', and it is empty for an entry at the top level.
    EXPECT_EQ(archive->Entries()[1].directory, u"b/");
    EXPECT_EQ(archive->Entries()[1].lookupName, u"pin.png");
    EXPECT_TRUE(archive->Entries()[3].directory.empty());
}

TEST(FileSource, StoredEntryGivesExactlyItsSizeThenNothing) {
    FileSourceManager manager;
    // The second entry lies behind the first in the archive bytes, so a stream not held to its
    // entry's size would run on into foreign data.
    const Bytes archive = Archive({Stored("a.txt", "hello"), Stored("b.txt", "world")});
    ASSERT_TRUE(manager.AddMemoryArchive(archive.data(), archive.size()));
    auto stream = manager.Open(u"A.TXT");  // the in-memory archive folds case
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->Size(), 5u);
    // Larger than the entry on purpose: a request for 16 bytes must be cut to the 5 that exist.
    char buffer[16];
    EXPECT_EQ(stream->Read(buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(stream->Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(stream->Tell(), 5u);
}

// ----- the manager's order: archives, folders, plain files -----

class FileSourceManagerTest : public testing::Test {
protected:
    // a.txt exists in both archives and in the folder, each time with other content, so the text
    // read tells which source answered. The remaining names each exist in one place.
    void SetUp() override {
        WriteWholeFile(folder_.Path("first.zip"), Archive({Stored("a.txt", "first archive"), Stored("c.txt", "c")}));
        WriteWholeFile(folder_.Path("second.zip"), Archive({Stored("a.txt", "second archive"), Stored("b.txt", "b")}));
        // Creates dir and dir/sub in one call; both must exist before files are written into them.
        std::filesystem::create_directories(folder_.Root() / "dir" / "sub");
        WriteWholeFile(folder_.Path("dir/a.txt"), ToBytes("folder a"));
        WriteWholeFile(folder_.Path("dir/d.txt"), ToBytes("folder d"));
        WriteWholeFile(folder_.Path("dir/sub/e.txt"), ToBytes("folder e"));
        WriteWholeFile(folder_.Path("plain.txt"), ToBytes("plain"));
    }
    // An empty name gives the scratch folder itself, which two tests below rely on.
    ravel::str_t Path(const std::string& name) const { return ravel::str_t(folder_.Path(name).c_str()); }

    // Declared before manager_ and so destroyed after it: the manager and its archives are gone
    // before the folder object ends.
    ScratchFolder folder_;
    FileSourceManager manager_;
};

TEST_F(FileSourceManagerTest, ArchivesInOrderThenFoldersThenPlainFiles) {
    // The folder is added first and still loses a.txt to the archives: the kind of source outranks
    // the order of adding, which counts only among sources of one kind.
    ASSERT_TRUE(manager_.AddDirectory(Path("dir"), false, false));
    ASSERT_TRUE(manager_.AddArchive(Path("first.zip"), true, true));
    ASSERT_TRUE(manager_.AddArchive(Path("second.zip"), true, true));
    EXPECT_EQ(Text(manager_.Open(u"a.txt")), "first archive");
    EXPECT_EQ(Text(manager_.Open(u"b.txt")), "b");
    EXPECT_EQ(Text(manager_.Open(u"d.txt")), "folder d");
    EXPECT_EQ(Text(manager_.Open(u"sub/e.txt")), "folder e");
    // No archive or added folder holds this name, so it is opened as a path on disk.
    EXPECT_EQ(Text(manager_.Open(Path("plain.txt"))), "plain");
    EXPECT_EQ(manager_.Open(u"none.txt"), nullptr);

    auto fromFolder = manager_.Open(u"d.txt");
    ASSERT_NE(fromFolder, nullptr);
    EXPECT_EQ(fromFolder->Name(), u"d.txt");  // the name asked for, not the path opened

    // The entry is stored as c.txt; the upper-case name matches because first.zip was added with
    // case folding.
    EXPECT_TRUE(manager_.Exists(u"C.TXT"));
    EXPECT_TRUE(manager_.Exists(u"sub/e.txt"));
    EXPECT_TRUE(manager_.Exists(Path("plain.txt")));
    EXPECT_FALSE(manager_.Exists(u"none.txt"));

    ASSERT_EQ(manager_.ArchiveCount(), 2u);
    EXPECT_EQ(manager_.Archive(1).Entries()[1].fullName, u"b.txt");
}

TEST_F(FileSourceManagerTest, RefusedOrMissingArchivesAreNotAdded) {
    // One entry name of 2000 characters is enough to have the whole archive refused, not just that
    // entry.
    WriteWholeFile(folder_.Path("bad.zip"), Archive({Stored(std::string(2000, 'n'), "x")}));
    EXPECT_FALSE(manager_.AddArchive(Path("bad.zip"), true, true));
    EXPECT_FALSE(manager_.AddArchive(Path("missing.zip"), true, true));
    WriteWholeFile(folder_.Path("text.kmz"), ToBytes("<kml>not zipped</kml>"));
    EXPECT_FALSE(manager_.AddArchive(Path("text.kmz"), true, true));
    EXPECT_FALSE(manager_.AddArchive(Path(""), true, true));  // the folder itself
    const std::string text = "not an archive either";
    EXPECT_FALSE(manager_.AddMemoryArchive(text.data(), text.size()));
    EXPECT_FALSE(manager_.AddMemoryArchive(nullptr, 10));
    // A refused archive leaves no empty slot behind, so the indices given to Archive stay dense.
    EXPECT_EQ(manager_.ArchiveCount(), 0u);
}

TEST_F(FileSourceManagerTest, DirectorySourceOpensNothingOutsideItsFolder) {
    DirectorySource source(Path("dir/sub"), false, false);
    EXPECT_EQ(Text(source.Open(u"e.txt")), "folder e");
    // d.txt does exist one level up, in dir, so a null result shows that the name was refused and
    // not that the file was absent. x/../../d.txt goes down one level and up two, which also ends
    // in dir.
    for (const char16_t* name : {u"../d.txt", u"..\\d.txt", u"x/../../d.txt", u"..", u"/etc/passwd",
                                 u"\\etc\\passwd", u""}) {
        SCOPED_TRACE(ravel::str_t(name).mb_str());
        EXPECT_EQ(source.Open(name), nullptr);
    }
}

TEST_F(FileSourceManagerTest, ChangeDirectorySetsTheBaseOfRelativeNames) {
    const std::filesystem::path processDirectory = std::filesystem::current_path();
    // With no base set, the bare name does not reach the scratch folder.
    EXPECT_EQ(manager_.Open(u"plain.txt"), nullptr);
    // A failed change must leave the base as it was, here still empty.
    EXPECT_FALSE(manager_.ChangeDirectory(Path("missing")));
    EXPECT_TRUE(manager_.CurrentDirectory().empty());
    ASSERT_TRUE(manager_.ChangeDirectory(Path("")));
    EXPECT_EQ(Text(manager_.Open(u"plain.txt")), "plain");
    ASSERT_TRUE(manager_.ChangeDirectory(u"dir"));  // relative to the base
    EXPECT_EQ(Text(manager_.Open(u"d.txt")), "folder d");
    // Archive paths are resolved against the base as well, and may climb out of it: from dir this
    // is the first.zip beside it.
    ASSERT_TRUE(manager_.AddArchive(u"../first.zip", false, false));
    EXPECT_EQ(Text(manager_.Open(u"c.txt")), "c");

    // The flag chooses between starting the file anew (false) and appending to it (true): "new"
    // followed by "er" gives "newer", and a later false leaves just "x".
    auto out = manager_.CreateFile(u"new.txt", false);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(out->Write("new", 3));
    // The stream is destroyed before the file is read back, so that no written bytes are still
    // held in it.
    out.reset();
    EXPECT_EQ(ReadWholeFile(folder_.Path("dir/new.txt")), ToBytes("new"));
    out = manager_.CreateFile(u"new.txt", true);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(out->Write("er", 2));
    out.reset();
    EXPECT_EQ(ReadWholeFile(folder_.Path("dir/new.txt")), ToBytes("newer"));
    out = manager_.CreateFile(u"new.txt", false);  // replaced
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(out->Write("x", 1));
    out.reset();
    EXPECT_EQ(ReadWholeFile(folder_.Path("dir/new.txt")), ToBytes("x"));
    // A missing parent folder is not created on the way.
    EXPECT_EQ(manager_.CreateFile(u"missing/new.txt", false), nullptr);
    // The base belongs to the manager. Moving the process directory instead would change relative
    // paths for the whole program.
    EXPECT_EQ(std::filesystem::current_path(), processDirectory);
}

// ----- small operations -----

TEST(FileSource, DirectoryOfCutsAtTheLastSeparator) {
    // Both separators count, and the later one decides. A name without a separator gives ".",
    // while one whose only separator comes first gives an empty string, since nothing stands
    // before the cut.
    const struct {
        const char16_t* path;
        const char16_t* directory;
    } cases[] = {
        {u"a/b\\c.txt", u"a/b"}, {u"a\\b/c.txt", u"a\\b"}, {u"c.txt", u"."},
        {u"/c.txt", u""},        {u"a/", u"a"},            {u"", u"."},
    };
    FileSourceManager manager;
    for (const auto& c : cases) EXPECT_EQ(manager.DirectoryOf(c.path), c.directory) << ravel::str_t(c.path).mb_str();
}

TEST(FileSource, MemoryStreamsSeekOnlyInsideTheirData) {
    FileSourceManager manager;
    EXPECT_EQ(manager.OpenMemory(nullptr, 4, u"none"), nullptr);
    const char data[] = "abcdef";
    auto stream = manager.OpenMemory(data, 6, u"mem");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->Name(), u"mem");
    EXPECT_TRUE(stream->Seek(2, false));
    // The flag makes the offset relative to the current position: 2 + 5 = 7 lies past the size of
    // 6, and 2 - 3 = -1 before the start. Both fail and leave the position at 2.
    EXPECT_FALSE(stream->Seek(5, true));   // past the end: position kept
    EXPECT_FALSE(stream->Seek(-3, true));  // before the start
    EXPECT_EQ(stream->Tell(), 2u);
    // The end itself is a valid position; a read there gives 0 bytes.
    EXPECT_TRUE(stream->Seek(6, false));
    char c;
    EXPECT_EQ(stream->Read(&c, 1), 0u);
    // The temporary bytes are gone after this statement but are read in the next, so this overload
    // must keep the data itself.
    auto owned = manager.OpenMemory(ToBytes("xyz"), u"owned");
    EXPECT_EQ(Text(owned), "xyz");
}

TEST(FileSource, FileListKeepsDirectoriesFirstThenNames) {
    // Entries are added out of order to show that the list sorts them: b.kml goes in first and
    // ends at index 3. An index taken before an Add may thus name another entry afterwards.
    FileList list(u"/maps");
    list.Add(u"b.kml", false);
    list.Add(u"Z", true);
    list.Add(u"a.kml", false);
    list.Add(u"B", true);
    ASSERT_EQ(list.Count(), 4u);
    EXPECT_EQ(list.Name(0), u"B");
    EXPECT_EQ(list.Name(1), u"Z");
    EXPECT_EQ(list.Name(2), u"a.kml");
    EXPECT_TRUE(list.IsDirectory(1));
    EXPECT_FALSE(list.IsDirectory(2));
    EXPECT_EQ(list.FullPath(3), u"/maps/b.kml");
    FileSourceManager manager;
    EXPECT_EQ(manager.NewFileList()->Count(), 0u);
    EXPECT_EQ(manager.Extra().Count(), 0u);
    EXPECT_FALSE(manager.MakeDirectory(u"x"));
}

}  // namespace
}  // namespace Mirelon::System
