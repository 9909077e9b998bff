#include "db/storage/storage_file.h"

#include "db/storage/hash_file.h"
#include "db/storage/tests/storage_test_support.h"
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using storage_test::raised_text;
using storage_test::read_file;
using storage_test::write_file;

ravel::str_t wide(const std::string& path) { return ravel::str_t(path.c_str()); }

// Bytes 16 to 23 of a hash file: magic 0x13579ACE and version word 0x01000000, little-endian.
const std::vector<uint8_t> hash_words = {0xCE, 0x9A, 0x57, 0x13, 0x00, 0x00, 0x00, 0x01};
// Bytes 16 to 23 of a paged file's page 0: "STRG" and version 8 big-endian.
const std::vector<uint8_t> paged_words = {'S', 'T', 'R', 'G', 0x00, 0x00, 0x00, 0x08};

// The first 52 bytes of a hash file of 16384-byte blocks, as a scan sees them: marker, the
// signature words, block size, padding, directory address 16384, directory size 16384,
// directory bits 11 and bucket size 16384, all little-endian.
const std::vector<uint8_t> hash_head = {
    'v', 's', 'e', ' ', 'p', 'r', 'o', 'p', 'a', 'l', 'o', '!', 0x00, 0x00, 0x00, 0x00,
    0xCE, 0x9A, 0x57, 0x13, 0x00, 0x00, 0x00, 0x01,  // signature
    0x00, 0x40, 0x00, 0x00,                          // block size 16384
    0x00, 0x00, 0x00, 0x00,                          // padding
    0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // directory at 16384
    0x00, 0x40, 0x00, 0x00,                          // directory size
    0x0B, 0x00, 0x00, 0x00,                          // directory bits
    0x00, 0x40, 0x00, 0x00,                          // bucket size 16384
};
// The first 44 bytes of a paged file's main page of 1024-byte pages, big-endian words.
const std::vector<uint8_t> main_head = {
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1C,  // type 1 (main page), 28 bytes used
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // no next, no previous page
    'S', 'T', 'R', 'G', 0x00, 0x00, 0x00, 0x08,      // signature
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // registry, kept word
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // fingerprint, random value
    0x00, 0x00, 0x04, 0x00,                          // page size 1024
};

void put(std::vector<uint8_t>& file, std::size_t at, const std::vector<uint8_t>& bytes) {
    if (file.size() < at + bytes.size()) file.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
}

// A paged file of `pages` pages of `page_size` bytes: page 0 is a main page (type 1, 28 bytes
// used) with the signature and the page size at byte 40 (big-endian).
std::vector<uint8_t> paged_file(int pages, uint32_t page_size) {
    std::vector<uint8_t> file(static_cast<std::size_t>(pages) * page_size, 0);
    put(file, 0, main_head);
    put(file, 40, {static_cast<uint8_t>(page_size >> 24), static_cast<uint8_t>(page_size >> 16),
                   static_cast<uint8_t>(page_size >> 8), static_cast<uint8_t>(page_size)});
    for (int n = 1; n < pages; ++n) file[static_cast<std::size_t>(n) * page_size + 100] = static_cast<uint8_t>(n);
    return file;
}

// hash_head with another block and bucket size.
std::vector<uint8_t> head_of_blocks(uint32_t block) {
    std::vector<uint8_t> head = hash_head;
    for (const std::size_t at : {24, 48}) {
        for (std::size_t k = 0; k < 4; ++k) head[at + k] = static_cast<uint8_t>(block >> (8 * k));
    }
    return head;
}

class StorageFile : public storage_test::TempFolderTest {};

TEST_F(StorageFile, LocatesSignaturesInsideALargerFile) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::vector<uint8_t>>> contents;  // where, what
        int result;
        uint64_t base;
        int kind;
    };
    const Case cases[] = {
        {"hash file behind an executable", {{1000016, hash_head}}, 0, 1000016, kvd::storage_kind_hash},
        {"hash file of 65536-byte blocks", {{1000016, head_of_blocks(0x10000)}}, 0, 1000016, kvd::storage_kind_hash},
        {"paged file behind an executable", {{1999984, main_head}}, 0, 1999984, kvd::storage_kind_paged},
        // In one 512-byte block a hash-file signature wins over an earlier paged-file one: main
        // page signature at 48, hash-file signature at 400.
        {"hash wins within a block", {{32, main_head}, {384, hash_head}}, 0, 384, kvd::storage_kind_hash},
        // Across blocks the earlier block wins.
        {"earlier block wins", {{544, main_head}, {1024, hash_head}}, 0, 544, kvd::storage_kind_paged},
        {"not 16-byte aligned", {{1000017, hash_head}}, -1, 0, 0},
        {"nothing", {}, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file(1100000, 0x90);  // filler bytes standing for the executable
        for (const auto& [at, bytes] : c.contents) put(file, at, bytes);
        write_file(path("host.exe"), file);
        uint64_t base = 0;
        int kind = 0;
        ASSERT_EQ(kvd::locate_storage(wide(path("host.exe")), base, kind), c.result);
        if (c.result == 0) {
            EXPECT_EQ(base, c.base);
            EXPECT_EQ(kind, c.kind);
        }
    }
}

TEST_F(StorageFile, DoesNotLookPastTheFirst61440000Bytes) {
    struct Case {
        int64_t at;
        int result;
    };
    const Case cases[] = {{61440000 - 512 + 32, 0}, {61440000 + 32, -1}};
    for (const Case& c : cases) {
        platform::file_t file;
        const std::string name = path("big" + std::to_string(c.at));
        ASSERT_TRUE(file.create_exclusive(name, 0600));  // sparse: only the signature is written
        ASSERT_EQ(file.write_at(c.at - 16, hash_head.data(), hash_head.size()), static_cast<int64_t>(hash_head.size()));
        file.close();
        uint64_t base = 0;
        int kind = 0;
        EXPECT_EQ(kvd::locate_storage(wide(name), base, kind), c.result) << c.at;
    }
}

// A paged file opened at a wrong base is looked for in the first 30,720,000 bytes only.
TEST_F(StorageFile, RescanDoesNotLookPastTheFirst30720000Bytes) {
    struct Case {
        int64_t at;  // where its main page starts
        bool found;
    };
    const Case cases[] = {{30720000 - 512 + 16, true}, {30720000 + 16, false}};
    for (const Case& c : cases) {
        platform::file_t file;
        const std::string name = path("big" + std::to_string(c.at));
        ASSERT_TRUE(file.create_exclusive(name, 0600));  // sparse: only the main page's head is written
        ASSERT_EQ(file.write_at(c.at, main_head.data(), main_head.size()), static_cast<int64_t>(main_head.size()));
        file.close();
        kvd::basic_file_io_t io;
        EXPECT_EQ(io.open(wide(name), 8192, 0, false), c.found) << c.at;
        if (c.found) {
            EXPECT_EQ(io.base(), static_cast<uint64_t>(c.at));
        }
    }
}

// The program a map is appended to holds the signature words in its own code and constants,
// some at 16-byte aligned offsets; the scan must pass over them to the storage behind.
TEST_F(StorageFile, SignatureWordsWithoutAStorageAroundThemArePassedOver) {
    std::vector<uint8_t> odd_block = hash_head;
    odd_block[24] = 0xE8;  // block size 1000, no power of two
    odd_block[25] = 0x03;
    odd_block[48] = 0xE8;
    odd_block[49] = 0x03;
    std::vector<uint8_t> bucket_mismatch = hash_head;
    bucket_mismatch[49] = 0x20;  // bucket size 8192 against a block size of 16384
    std::vector<uint8_t> not_main = main_head;
    not_main[3] = 0x02;  // a registry page, not the main page
    std::vector<uint8_t> not_main_used = main_head;
    not_main_used[7] = 0x1D;  // 29 bytes used: no main page
    struct Case {
        const char* name;
        std::size_t at;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"hash-file words alone", 1024 + 16, hash_words},
        {"paged-file words alone", 1024 + 16, paged_words},
        {"block size not a power of two", 1024, odd_block},
        {"bucket size unlike the block size", 1024, bucket_mismatch},
        {"page type not the main page", 1024, not_main},
        {"used bytes unlike a main page's", 1024, not_main_used},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [storage_at, head, kind] :
             {std::tuple{std::size_t{1000016}, hash_head, kvd::storage_kind_hash},
              std::tuple{std::size_t{1000016}, main_head, kvd::storage_kind_paged}}) {
            std::vector<uint8_t> file(1100000, 0x90);
            put(file, c.at, c.bytes);
            put(file, storage_at, head);
            write_file(path("host.exe"), file);
            uint64_t base = 0;
            int found = 0;
            ASSERT_EQ(kvd::locate_storage(wide(path("host.exe")), base, found), 0);
            EXPECT_EQ(base, storage_at);
            EXPECT_EQ(found, kind);
        }
    }

    // A paged file opened at a wrong base scans the same way.
    std::vector<uint8_t> host(8192, 0x90);
    put(host, 1024 + 16, paged_words);
    const std::vector<uint8_t> storage = paged_file(3, 1024);
    host.insert(host.end(), storage.begin(), storage.end());
    write_file(path("host.exe"), host);
    kvd::basic_file_io_t io;
    ASSERT_TRUE(io.open(wide(path("host.exe")), 8192, 0, false));
    EXPECT_EQ(io.base(), 8192u);
}

TEST_F(StorageFile, LocatingMakesMissingFoldersAndAnEmptyFile) {
    uint64_t base = 0;
    int kind = 0;
    const std::string name = path("a/Z\xC3\xBCrich \xF0\x9D\x94\x90/missing.db");  // UTF-8 passes as it is
    EXPECT_EQ(kvd::locate_storage(wide(name), base, kind), -1);
    EXPECT_TRUE(platform::path_exists(name));
    EXPECT_EQ(std::filesystem::file_size(name), 0u);

    write_file(path("plain"), {1, 2, 3});
    EXPECT_EQ(raised_text([&] { kvd::locate_storage(wide(path("plain/sub/x.db")), base, kind); }),
              "Can't create the path for storage");
}

TEST_F(StorageFile, PagedFileReadsWritesAndAppends) {
    write_file(path("paged.db"), paged_file(5, 1024));
    kvd::basic_file_io_t io;
    ASSERT_TRUE(io.open(wide(path("paged.db")), 8192, 0, false));
    EXPECT_EQ(io.page_size(), 1024);  // from page 0
    EXPECT_FALSE(io.is_writable());

    std::vector<uint8_t> page(1024);
    int32_t size = 0;
    ASSERT_TRUE(io.read_page(3, page.data(), page.size(), size));
    EXPECT_EQ(size, 1024);
    EXPECT_EQ(page[100], 3);
    EXPECT_FALSE(io.read_page(3, page.data(), 100, size));  // no room for a page

    ASSERT_TRUE(io.make_writable());
    EXPECT_TRUE(io.is_writable());
    EXPECT_TRUE(io.make_writable());  // already writable
    EXPECT_EQ(io.append_page(0), 5u);
    EXPECT_EQ(std::filesystem::file_size(path("paged.db")), 6u * 1024);
    page.assign(1024, 0x5A);
    ASSERT_TRUE(io.write_page(2, page.data(), 0));
    ASSERT_TRUE(io.flush());
    io.close();
    EXPECT_EQ(read_file(path("paged.db"))[2 * 1024 + 7], 0x5A);
}

TEST_F(StorageFile, ReadingPastTheEndFails) {
    write_file(path("paged.db"), paged_file(2, 1024));
    kvd::basic_file_io_t io;
    ASSERT_TRUE(io.open(wide(path("paged.db")), 8192, 0, false));
    std::vector<uint8_t> page(1024);
    int32_t size = 0;
    // A page past the end fails: no wait can make a truncated file longer.
    EXPECT_FALSE(io.read_page(2, page.data(), page.size(), size));
    EXPECT_FALSE(io.read_page(1000, page.data(), page.size(), size));

    kvd::basic_file_io_t created;
    ASSERT_TRUE(created.open(wide(path("new/empty.db")), 4096, 0, true));
    EXPECT_EQ(created.page_size(), 4096);
    EXPECT_EQ(created.extent(), 0);
    std::vector<uint8_t> big(4096);
    EXPECT_FALSE(created.read_page(0, big.data(), big.size(), size));
}

TEST_F(StorageFile, PagedFileAtAWrongBaseIsFoundAgainByScanning) {
    std::vector<uint8_t> host(4096, 0x90);
    const std::vector<uint8_t> storage = paged_file(3, 1024);
    host.insert(host.end(), storage.begin(), storage.end());
    write_file(path("host.exe"), host);
    kvd::basic_file_io_t io;
    ASSERT_TRUE(io.open(wide(path("host.exe")), 8192, 0, false));  // base 0 is wrong: rescan
    EXPECT_EQ(io.base(), 4096u);
    std::vector<uint8_t> page(1024);
    int32_t size = 0;
    ASSERT_TRUE(io.read_page(2, page.data(), page.size(), size));
    EXPECT_EQ(page[100], 2);

    write_file(path("other"), std::vector<uint8_t>(4096, 0x90));
    kvd::basic_file_io_t none;
    EXPECT_FALSE(none.open(wide(path("other")), 8192, 0, false));

    std::vector<uint8_t> huge = paged_file(1, 1024);
    put(huge, 40, {0x7F, 0xFF, 0xFF, 0xFF});
    write_file(path("huge"), huge);
    kvd::basic_file_io_t refused;
    EXPECT_EQ(raised_text([&] { refused.open(wide(path("huge")), 8192, 0, false); }), "storage::illegal page size");
}

// Page 0 without a page size (0) leaves the one the caller asked for.
TEST_F(StorageFile, PagedFileWithoutAPageSizeKeepsTheOneAskedFor) {
    std::vector<uint8_t> file = paged_file(3, 2048);
    put(file, 40, {0, 0, 0, 0});
    write_file(path("paged.db"), file);
    kvd::basic_file_io_t io;
    ASSERT_TRUE(io.open(wide(path("paged.db")), 2048, 0, false));
    EXPECT_EQ(io.page_size(), 2048);
    std::vector<uint8_t> page(2048);
    int32_t size = 0;
    ASSERT_TRUE(io.read_page(2, page.data(), page.size(), size));
    EXPECT_EQ(size, 2048);
    EXPECT_EQ(page[100], 2);
}

// A base that names a paged file is kept, though another lies before it; only the base meaning
// "unknown" scans, and finds the first.
TEST_F(StorageFile, PagedFileIsReadAtTheBaseGiven) {
    std::vector<uint8_t> host(4096, 0x90);
    const std::vector<uint8_t> first = paged_file(3, 1024);
    std::vector<uint8_t> second = paged_file(3, 1024);
    second[2 * 1024 + 100] = 0x22;
    host.insert(host.end(), first.begin(), first.end());
    host.insert(host.end(), second.begin(), second.end());
    write_file(path("host.exe"), host);
    const struct {
        uint64_t base;
        uint64_t found;
        uint8_t page_2;
    } cases[] = {{4096 + 3 * 1024, 4096 + 3 * 1024, 0x22}, {kvd::scan_for_base, 4096, 2}};
    for (const auto& c : cases) {
        kvd::basic_file_io_t io;
        ASSERT_TRUE(io.open(wide(path("host.exe")), 8192, c.base, false));
        EXPECT_EQ(io.base(), c.found);
        std::vector<uint8_t> page(1024);
        int32_t size = 0;
        ASSERT_TRUE(io.read_page(2, page.data(), page.size(), size));
        EXPECT_EQ(page[100], c.page_2);
    }
}

TEST_F(StorageFile, AWriterHoldsThePagedFileAlone) {
    write_file(path("paged.db"), paged_file(2, 1024));
    kvd::basic_file_io_t first, second;
    ASSERT_TRUE(first.open(wide(path("paged.db")), 8192, 0, false));
    ASSERT_TRUE(second.open(wide(path("paged.db")), 8192, 0, false));  // readers share
    EXPECT_EQ(raised_text([&] { first.make_writable(); }), "this file is read only");
    first.close();  // it stays open for reading after the refusal
    second.close();
    kvd::basic_file_io_t writer;
    ASSERT_TRUE(writer.open(wide(path("paged.db")), 8192, 0, false));
    ASSERT_TRUE(writer.make_writable());
    kvd::basic_file_io_t late;
    EXPECT_FALSE(late.open(wide(path("paged.db")), 8192, 0, false));
}

TEST_F(StorageFile, HashFileAdapterKeepsPagesAsRecords) {
    kvd::gdbm_file_io_t io;
    ASSERT_TRUE(io.open(wide(path("pages.db")), 16384, 0, true));
    EXPECT_TRUE(io.is_writable());
    EXPECT_EQ(io.append_page(7), 7u);
    std::vector<uint8_t> page(16384, 0);
    page[7] = 20;  // header word 1 (big-endian): 20 bytes in use
    for (int k = 0; k < 20; ++k) page[16 + k] = static_cast<uint8_t>(k + 1);
    page[100] = 0xEE;  // beyond the used part: not stored
    ASSERT_TRUE(io.write_page(3, page.data(), 20));
    io.close();
    // Closed, it holds no file to read or flush.
    std::vector<uint8_t> got(16384, 0xCC);
    int32_t size = 0;
    EXPECT_FALSE(io.read_page(3, got.data(), got.size(), size));
    EXPECT_FALSE(io.flush());

    kvd::gdbm_file_io_t again;
    ASSERT_TRUE(again.open(wide(path("pages.db")), 16384, 0, false));
    EXPECT_FALSE(again.is_writable());
    ASSERT_TRUE(again.read_page(3, got.data(), got.size(), size));
    EXPECT_EQ(size, 36);
    EXPECT_EQ(0, std::memcmp(got.data(), page.data(), 36));
    EXPECT_EQ(got[100], 0);
    EXPECT_FALSE(again.read_page(4, got.data(), got.size(), size));
    EXPECT_FALSE(again.read_page(3, got.data(), 20, size));  // record larger than the buffer
    ASSERT_TRUE(again.make_writable());
    ASSERT_TRUE(again.write_page(4, page.data(), 20));
    ASSERT_TRUE(again.read_page(4, got.data(), got.size(), size));

    EXPECT_FALSE(kvd::gdbm_file_io_t().open(wide(path("absent.db")), 16384, 0, false));

    // Opened again, the first adapter reads until it is made writable.
    ASSERT_TRUE(io.open(wide(path("pages.db")), 16384, 0, false));
    EXPECT_FALSE(io.is_writable());
    ASSERT_TRUE(io.read_page(4, got.data(), got.size(), size));
}

// A page is the record keyed by its number's four bytes, least significant first, holding its
// header and its used bytes.
TEST_F(StorageFile, HashFileAdapterKeysAPageByItsNumberLittleEndian) {
    std::vector<uint8_t> page(16384, 0);
    page[7] = 4;  // 4 bytes in use
    const uint32_t numbers[] = {0, 0x10000, 0x01020304};
    {
        kvd::gdbm_file_io_t io;
        ASSERT_TRUE(io.open(wide(path("pages.db")), 16384, 0, true));
        for (const uint32_t n : numbers) {
            page[16] = static_cast<uint8_t>(n >> 16);
            ASSERT_TRUE(io.write_page(n, page.data(), 4)) << n;
        }
    }
    kvd::hash_file_ptr file(kvd::hash_file_open(path("pages.db"), 0, 16384, kvd::hash_file_reader, 0600, nullptr));
    ASSERT_TRUE(file);
    for (const uint32_t n : numbers) {
        const uint8_t key[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 24)};
        std::vector<uint8_t> record;
        ASSERT_TRUE(kvd::hash_file_fetch(file.get(), key, 4, record)) << n;
        page[16] = static_cast<uint8_t>(n >> 16);
        EXPECT_EQ(record, std::vector<uint8_t>(page.begin(), page.begin() + 20)) << n;
    }
}

// A page's used bytes and header fit in a page: a longer one would be a record no read takes.
TEST_F(StorageFile, HashFileAdapterStoresOnlyWhatFitsInAPage) {
    kvd::gdbm_file_io_t io;
    ASSERT_TRUE(io.open(wide(path("pages.db")), 1024, 0, true));
    const std::vector<uint8_t> page(1024 + 1, 0);
    const struct {
        int32_t used;
        bool stored;
    } cases[] = {{-1, false}, {0, true}, {1024 - 16, true}, {1024 - 16 + 1, false}};
    for (const auto& c : cases) EXPECT_EQ(io.write_page(1, page.data(), c.used), c.stored) << c.used;
}

// A hash file inside a larger file is written where it lies once made writable.
TEST_F(StorageFile, HashFileAtABaseIsMadeWritableThere) {
    std::vector<uint8_t> page(16384, 0);
    page[7] = 4;
    page[16] = 0x61;
    {
        kvd::gdbm_file_io_t io;
        ASSERT_TRUE(io.open(wide(path("host.exe")), 16384, 4096, true));
        ASSERT_TRUE(io.write_page(1, page.data(), 4));
    }
    kvd::gdbm_file_io_t io;
    ASSERT_TRUE(io.open(wide(path("host.exe")), 16384, 4096, false));
    ASSERT_TRUE(io.make_writable());
    page[16] = 0x62;
    ASSERT_TRUE(io.write_page(2, page.data(), 4));
    std::vector<uint8_t> got(16384);
    int32_t size = 0;
    for (const auto& [n, byte] : {std::pair{1u, 0x61}, std::pair{2u, 0x62}}) {
        ASSERT_TRUE(io.read_page(n, got.data(), got.size(), size)) << n;
        EXPECT_EQ(got[16], byte) << n;
    }
}

// Something else at the path is neither taken for a hash file nor emptied to make one.
TEST_F(StorageFile, HashFileAdapterLeavesAnotherFileAtThePathAlone) {
    write_file(path("plain.db"), {1, 2, 3});
    kvd::gdbm_file_io_t io;
    EXPECT_FALSE(io.open(wide(path("plain.db")), 16384, 0, true));
    EXPECT_EQ(read_file(path("plain.db")), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(StorageFile, HashFileStaysReadableAfterARefusedSwitchToWriting) {
    {
        kvd::gdbm_file_io_t io;
        ASSERT_TRUE(io.open(wide(path("pages.db")), 16384, 0, true));
        std::vector<uint8_t> page(16384, 0);
        page[7] = 4;  // 4 bytes in use
        page[16] = 0xAB;
        ASSERT_TRUE(io.write_page(1, page.data(), 4));
        io.close();
    }
    kvd::gdbm_file_io_t reader;
    ASSERT_TRUE(reader.open(wide(path("pages.db")), 16384, 0, false));
    // With the file's name gone, no writer can be opened, while the reader's open file stays.
    ASSERT_EQ(std::rename(path("pages.db").c_str(), path("moved.db").c_str()), 0);
    EXPECT_EQ(raised_text([&] { reader.make_writable(); }), "Can't reopen file ");
    EXPECT_FALSE(reader.is_writable());
    std::vector<uint8_t> got(16384, 0);
    int32_t size = 0;
    ASSERT_TRUE(reader.read_page(1, got.data(), got.size(), size));
    EXPECT_EQ(got[16], 0xAB);
}

TEST_F(StorageFile, HashFileFatalErrorsBecomeTheEngineError) {
    EXPECT_EQ(raised_text([] { kvd::raise_hash_file_fatal("read error"); }), "GDBM fatal error");
}

}  // namespace
