// Whatever allocation inside AddFile fails, the archive lists exactly the entries AddFile
// accepted: an entry whose local header is on disk also reaches the central directory.
#include "gis/system/zip_writer.h"

#include "core/tests/alloc_support/failing_new.h"
#include "gis/system/zip_reader.h"
#include "gis/system/tests/zip_test_support.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

namespace Mirelon::System {
namespace {

using namespace ZipTest;

TEST(ZipWriterAllocation, ArchiveListsExactlyTheAcceptedEntriesWhenMemoryRunsOut) {
    const std::string text(300, 't');
    const std::vector<ravel::str_t> names = {u"doc.kml", u"images/", u"images/a.png"};
    for (int64_t n = 0;; ++n) {
        ScratchFolder folder;
        const std::string path = folder.Path("out.kmz");
        std::vector<size_t> accepted;  // indices into names; room made before memory may fail
        accepted.reserve(names.size());
        bool failed = false;
        {
            ZipWriter writer(path.c_str());
            ASSERT_TRUE(writer.IsOpen());
            const int64_t before = alloc_test::allocations_made();
            alloc_test::fail_allocation_in(n);
            for (size_t i = 0; i < names.size(); ++i) {
                try {
                    if (writer.AddFile(names[i], text.data(), text.size(), true)) accepted.push_back(i);
                } catch (const std::bad_alloc&) {
                }
            }
            failed = alloc_test::allocations_made() - before > n;
            alloc_test::fail_allocation_in(-1);
            ASSERT_TRUE(writer.Close()) << n;
        }
        const auto archive = ZipArchiveSource::Read(OpenFileStream(path.c_str()), false, false);
        ASSERT_NE(archive, nullptr) << n;
        ASSERT_EQ(archive->Entries().size(), accepted.size()) << n;
        for (size_t i = 0; i < accepted.size(); ++i)
            EXPECT_EQ(archive->Entries()[i].fullName, names[accepted[i]]) << n;
        if (!failed) break;  // every allocation was tried
    }
}

TEST(ZipWriterAllocation, FailedCloseAnswersFalseWhenMemoryRunsOutWhileRemovingTheFile) {
    // The destructor closes an archive too, so nothing may escape Close.
    ScratchFolder folder;
    const std::string path = folder.Path("partial.kmz");
    const std::string data(100, 'd');
    WithFileSizeLimit(120, [&] {
        ZipWriter writer(path.c_str());
        ASSERT_TRUE(writer.IsOpen());
        EXPECT_FALSE(writer.AddFile(u"a.txt", data.data(), data.size(), false));
        bool closed = true;
        alloc_test::fail_allocation_in(0);
        EXPECT_NO_THROW(closed = writer.Close());
        alloc_test::fail_allocation_in(-1);
        EXPECT_FALSE(closed);
    });
}

}  // namespace
}  // namespace Mirelon::System
