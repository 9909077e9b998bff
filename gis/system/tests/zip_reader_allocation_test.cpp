// The ZIP reader sizes its buffers from an archive's fields: these tests watch the largest single
// allocation while a damaged entry is extracted. This file replaces the test binary's operator
// new and delete with a pair over malloc and free (every unaligned form, so that each pair stays
// matched for the sanitizers) that notes the largest request of its thread while a watch is held.
#include "gis/system/zip_reader.h"

#include "gis/system/tests/zip_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

thread_local bool watching = false;
thread_local std::size_t largest = 0;

void* allocate(std::size_t size) {
    if (watching && size > largest) largest = size;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The largest allocation its thread asked for while it lives.
class AllocationWatch {
public:
    AllocationWatch() {
        largest = 0;
        watching = true;
    }
    ~AllocationWatch() { watching = false; }
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;
    std::size_t Largest() const { return largest; }
};

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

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
    const AllocationWatch watch;
    EXPECT_EQ(archive->Open(u"a.txt"), nullptr);
    EXPECT_LT(watch.Largest(), size_t{1} << 20);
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
