// The ZIP reader sizes its buffers from an archive's fields: these tests watch the largest single
// allocation while a damaged entry is extracted.
#include "gis/system/zip_reader.h"

#include "core/tests/alloc_support/failing_new.h"
#include "gis/system/tests/zip_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Mirelon::System {
namespace {

using namespace ZipTest;

std::unique_ptr<ZipArchiveSource> ReadOne(const LocalRecord& record) {
    return ZipArchiveSource::Read(std::make_shared<MemoryReadStream>(u"test.zip", Archive({record})), false, false);
}

TEST(ZipReaderAllocation, ShortDeflateStreamDeclaringAHugeSizeAllocatesLittle) {
    // About fifty compressed bytes that claim 200 MiB: no deflate stream that short yields more
    // than some 50 KiB.
    LocalRecord record = Deflated("a.txt", "The quick brown fox jumps over the lazy dog, twice over.");
    record.uncompressedSize = 200u << 20;
    const auto archive = ReadOne(record);
    ASSERT_NE(archive, nullptr);
    alloc_test::reset_largest_allocation();
    EXPECT_EQ(archive->Open(u"a.txt"), nullptr);
    EXPECT_LT(alloc_test::largest_allocation(), size_t{1} << 20);
}

TEST(ZipReaderAllocation, DeflateStreamOfZerosAtItsBestRatioStillOpens) {
    const std::string zeros(size_t{1} << 20, '\0');
    const LocalRecord record = Deflated("zeros.bin", zeros);
    ASSERT_GT(record.uncompressedSize / record.compressedSize, 1000u);
    const auto archive = ReadOne(record);
    ASSERT_NE(archive, nullptr);
    const auto stream = archive->Open(u"zeros.bin");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadAll(*stream), ToBytes(zeros));
}

}  // namespace
}  // namespace Mirelon::System
