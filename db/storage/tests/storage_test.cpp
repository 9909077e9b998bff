#include "db/storage/storage.h"
#include "db/storage/hash_file.h"
#include "db/storage/storage_file.h"

#include "db/storage/storage_format.h"
#include "db/storage/tests/body_section.h"
#include "db/storage/tests/storage_test_support.h"
#include "platform/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using storage_test::body_sect_info_t;
using storage_test::raised_text;
using storage_test::read_file;
using storage_test::write_file;

// Stands in for the catalogue: keeps each body it is asked to load.
class recording_owner_t final : public kvd::storage_owner_t {
public:
    bool load_registry_entry(kvd::section_t& section, uint32_t length, kvd::sess_t& stream) override {
        std::string body(length, '\0');
        kvd::read_exact(stream, body.data(), length);
        loaded[section.name] = {section.kind, body};
        return section.kind != 999;  // a kind it cannot load
    }
    std::map<std::u16string, std::pair<int32_t, std::string>> loaded;
};

struct storage_closer_t {
    void operator()(kvd::storage* s) const { s->release(); }
};
using storage_ptr = std::unique_ptr<kvd::storage, storage_closer_t>;

const uint8_t sixteen_byte_key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                      0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

uint32_t be32(const std::vector<uint8_t>& bytes, std::size_t at) {
    return kvd::storage_format::get_be32(bytes.data() + at);
}

// The bytes of the chain that starts at page `first`, or "(unreadable)".
std::string chain_text(kvd::storage& s, uint32_t first) {
    kvd::memses_t back;
    if (s.read_chain(first, back) != 0) return "(unreadable)";
    std::string read(back.size(), '\0');
    back.copy_out(read.data(), -1);
    return read;
}

class Storage : public storage_test::TempFolderTest {
protected:
    storage_ptr open_storage(const std::string& file, int kind, int32_t page_size, const uint8_t* key,
                             int32_t key_length, kvd::storage_owner_t* owner = nullptr, int32_t initial = 5) {
        const std::u16string wide(file.begin(), file.end());
        params_ = kvd::database_open_params_t();
        params_.path = wide.c_str();
        params_.initial_page_count = initial;
        params_.page_cache_size = 64;
        params_.page_key = key;
        params_.page_key_length = key_length;
        params_.page_size = page_size;
        params_.new_file_kind = kind;
        return storage_ptr(new kvd::storage(owner, params_));
    }

    kvd::database_open_params_t params_;
};

TEST_F(Storage, NewPagedStorageHasTheDocumentedMainPageAndChains) {
    const std::string file = path("new.db");
    uint32_t random = 0;
    {
        storage_ptr s = open_storage(file, 0, 8192, nullptr, 0);
        random = s->random_value();
        EXPECT_EQ(s->fingerprint(), 0u);
    }
    const std::vector<uint8_t> bytes = read_file(file);
    ASSERT_EQ(bytes.size(), 5u * 8192);  // the zeroed page 4 sized the file

    const uint8_t main_page[44] = {
        0x00, 0x00, 0x00, 0x01,  // type 1: main page
        0x00, 0x00, 0x00, 0x1C,  // 28 bytes in use
        0x00, 0x00, 0x00, 0x00,  // no next page
        0x00, 0x00, 0x00, 0x00,  // no previous page
        'S', 'T', 'R', 'G',      // signature
        0x00, 0x00, 0x00, 0x08,  // version 8
        0x00, 0x00, 0x00, 0x03,  // registry chain at page 3 (freelist took 1, remap 2)
        0x00, 0x00, 0x00, 0x00,  // the kept word
        0x00, 0x00, 0x00, 0x00,  // key fingerprint 0: pages in clear
        static_cast<uint8_t>(random >> 24), static_cast<uint8_t>(random >> 16),
        static_cast<uint8_t>(random >> 8), static_cast<uint8_t>(random),  // random value
        0x00, 0x00, 0x20, 0x00,  // page size 8192
    };
    EXPECT_EQ(0, std::memcmp(bytes.data(), main_page, sizeof main_page));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 44, bytes.begin() + 8192), std::vector<uint8_t>(8192 - 44, 0));

    // Page 1, the free-page map: 5 bits, pages 1 to 3 taken by the chains, page 4 free.
    const uint8_t freelist[18] = {
        0x00, 0x00, 0x00, 0x04,  // type 4
        0x00, 0x00, 0x00, 0x02,  // 2 bytes in use
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x05,  // 5 bits
        0x10,  // bit 4 set
    };
    EXPECT_EQ(0, std::memcmp(bytes.data() + 8192, freelist, sizeof freelist));

    // Page 2, the remap table: count 0.
    const uint8_t remap[17] = {0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(bytes.data() + 2 * 8192, remap, sizeof remap));

    // Page 3, the registry: two sections of kind 0, "freelist" (root 1) and "remap" (root 2).
    const uint8_t registry[40] = {
        0x00, 0x00, 0x00, 0x02,  // type 2
        0x00, 0x00, 0x00, 0x18,  // 24 bytes in use
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x02,                                            // two sections
        0x08, 'f', 'r', 'e', 'e', 'l', 'i', 's', 't',  // name
        0x00, 0x01, 0x00, 0x00,                          // kind 0, root 1, owner word 0, no body
        0x05, 'r', 'e', 'm', 'a', 'p',                   // name
        0x00, 0x02, 0x00, 0x00,                          // kind 0, root 2, owner word 0, no body
    };
    EXPECT_EQ(0, std::memcmp(bytes.data() + 3 * 8192, registry, sizeof registry));
}

TEST_F(Storage, DefaultCompressionModeIsTwoUnlessTheRecordNamesOne) {
    const struct {
        int32_t given;
        int32_t expected;
    } cases[] = {{0, 2}, {1, 1}, {5, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const std::string file = path("mode" + std::to_string(c.given) + ".db");
        const std::u16string wide(file.begin(), file.end());
        kvd::database_open_params_t params;
        params.path = wide.c_str();
        params.default_compression_mode = c.given;
        storage_ptr s(new kvd::storage(nullptr, params));
        EXPECT_EQ(s->default_compression_mode(), c.expected);
    }
}

// A main page stating page size 0 leaves the size to the page file, which read it as 8192.
TEST_F(Storage, MainPageOfPageSizeZeroKeepsThePageFilesSize) {
    const std::string file = path("size0.db");
    const body_sect_info_t table(257, u"t", "body");
    {
        storage_ptr s = open_storage(file, 0, 8192, nullptr, 0);
        s->add_section(&table);
    }
    std::vector<uint8_t> bytes = read_file(file);
    ASSERT_EQ(be32(bytes, 40), 8192u);
    std::fill(bytes.begin() + 40, bytes.begin() + 44, uint8_t{0});
    write_file(file, bytes);
    storage_ptr s = open_storage(file, 0, 0, nullptr, 0);
    EXPECT_EQ(s->page_size(), 8192);
    ASSERT_NE(s->find_section(u"t"), nullptr);
    EXPECT_EQ(std::string(s->find_section(u"t")->body.begin(), s->find_section(u"t")->body.end()), "body");
}

// The paged file checks the stated page size itself; in a hash file only the storage does.
TEST_F(Storage, HashMainPageStatingAnIllegalPageSizeIsRefused) {
    const std::string file = path("hash_size.db");
    { storage_ptr s = open_storage(file, 2, 1024, nullptr, 0); }
    const struct {
        const char* name;
        uint8_t size[4];  // big-endian
    } cases[] = {{"below the minimum", {0x00, 0x00, 0x00, 0x10}}, {"above the maximum", {0x7F, 0x00, 0x00, 0x00}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            kvd::hash_file_ptr raw(kvd::hash_file_open(file, 0, 0, kvd::hash_file_writer | kvd::hash_file_no_lock,
                                                       0600, kvd::raise_hash_file_fatal));
            ASSERT_NE(raw, nullptr);
            // The main page's record: header (type 1, 28 bytes used), "STRG", version 8, registry
            // at page 3, kept word, no key, random value 0, then the page size.
            uint8_t record[44] = {0, 0, 0, 1, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 0, 'S', 'T', 'R', 'G', 0, 0, 0, 8,
                                  0, 0, 0, 3};
            std::copy(std::begin(c.size), std::end(c.size), record + 40);
            const uint8_t key[4] = {0, 0, 0, 0};
            ASSERT_EQ(kvd::hash_file_store(raw.get(), key, 4, record, sizeof record, true), 0);
        }
        EXPECT_EQ(raised_text([&] { open_storage(file, 0, 0, nullptr, 0); }), "storage::illegal page size");
    }
}

// A page image whose header claims more used bytes than a page holds is refused, and nothing of
// it reaches the file.
TEST_F(Storage, PageClaimingMoreThanAPayloadIsNotWritten) {
    const std::string file = path("overfull.db");
    storage_ptr s = open_storage(file, 0, 1024, nullptr, 0);
    const uint32_t n = s->alloc_page_number();
    std::vector<uint8_t> page(1024, 0xAB);
    const uint32_t fits[4] = {0, 1008, 0, 0};  // host order
    std::memcpy(page.data(), fits, sizeof fits);
    ASSERT_EQ(s->write_page(n, page.data()), 0);
    const std::vector<uint8_t> before = read_file(file);
    std::vector<uint8_t> over(1024, 0xCD);
    const uint32_t overfull[4] = {0, 1009, 0, 0};
    std::memcpy(over.data(), overfull, sizeof overfull);
    EXPECT_EQ(s->write_page(n, over.data()), -1);
    EXPECT_EQ(read_file(file), before);
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(s->read_page(n, back.data()), 0);
    EXPECT_EQ(back[16], 0xAB);
}

TEST_F(Storage, FreePageMapTakesOneByteForEveryEightBits) {
    // Pages 1 to 3 hold the chains, the rest are free. The map: its bit count, then bit i in bit
    // (i mod 8) of byte i / 8; nine bits need a second byte for bit 8, eight do not.
    const struct {
        int32_t pages;
        std::vector<uint8_t> used_and_map;  // header word 1 (big-endian), then the payload
    } cases[] = {
        {8, {0x00, 0x00, 0x00, 0x02, 0x08, 0xF0}},
        {9, {0x00, 0x00, 0x00, 0x03, 0x09, 0xF0, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pages);
        const std::string file = path("map" + std::to_string(c.pages) + ".db");
        { storage_ptr s = open_storage(file, 0, 1024, nullptr, 0, nullptr, c.pages); }
        const std::vector<uint8_t> bytes = read_file(file);
        const std::vector<uint8_t> used(bytes.begin() + 1024 + 4, bytes.begin() + 1024 + 8);
        const auto map_bytes = static_cast<std::ptrdiff_t>(c.used_and_map.size() - 4);
        const std::vector<uint8_t> map(bytes.begin() + 1024 + 16, bytes.begin() + 1024 + 16 + map_bytes);
        EXPECT_EQ(used, std::vector<uint8_t>(c.used_and_map.begin(), c.used_and_map.begin() + 4));
        EXPECT_EQ(map, std::vector<uint8_t>(c.used_and_map.begin() + 4, c.used_and_map.end()));
    }
}

// A checkpoint writes the free-page map into a new chain first: grown past the pages of its old
// chain (here by a thousand pages of 64 bytes, 48 of them payload), the map still fits.
TEST_F(Storage, FreePageMapGrownPastItsChainIsSavedWhole) {
    const std::string file = path("grown.db");
    std::vector<uint32_t> taken;
    {
        storage_ptr s = open_storage(file, 0, 64, nullptr, 0);
        for (int k = 0; k < 1000; ++k) taken.push_back(s->alloc_page_number());
        ASSERT_TRUE(s->checkpoint());
    }
    storage_ptr s = open_storage(file, 0, 0, nullptr, 0);
    EXPECT_EQ(s->page_size(), 64);
    EXPECT_GT(s->free_map().size(), taken.back());
    for (const uint32_t n : taken) ASSERT_FALSE(s->free_map().test(n)) << "page " << n;
}

struct EmbeddedCase {
    const char* name;
    int kind;
    int32_t page_size;
    bool keyed;
};

// Names the case in test output; without it the framework prints the struct's raw bytes,
// padding included, which a checker for uninitialised memory reports in every run.
void PrintTo(const EmbeddedCase& c, std::ostream* out) { *out << c.name; }

class StorageEmbedded : public Storage, public testing::WithParamInterface<EmbeddedCase> {};

TEST_P(StorageEmbedded, IsFoundInsideALargerFileAndReadsBackEverything) {
    const EmbeddedCase& c = GetParam();
    const uint8_t* key = c.keyed ? sixteen_byte_key : nullptr;
    const int32_t key_length = c.keyed ? 16 : 0;
    const body_sect_info_t table(257, u"roads", "table body");
    const body_sect_info_t view(261, u"view", std::string(20000, 'v'));  // a chain of several pages
    const body_sect_info_t plain(0, u"extra", "");

    const std::string original = path("original.db");
    uint32_t random = 0, fingerprint = 0;
    kvd::BitString free_map;
    {
        storage_ptr s = open_storage(original, c.kind, c.page_size, key, key_length);
        random = s->random_value();
        fingerprint = s->fingerprint();
        EXPECT_EQ(fingerprint != 0, c.keyed);
        s->add_section(&view);
        s->add_section(&plain);
        s->add_section(&table)->owner_word = 77;
        s->set_remap(7, 9);
        s->set_remap(12, 30);
        ASSERT_TRUE(s->checkpoint());
        free_map = s->free_map();
    }

    // The storage goes behind 1 MB of filler at a 16-byte aligned offset, with filler after it.
    const std::vector<uint8_t> storage_bytes = read_file(original);
    const std::size_t offset = 1048576 + 4096 + 48;
    std::vector<uint8_t> host(offset + storage_bytes.size() + 3000, 0xCC);
    std::fill_n(host.begin(), offset, uint8_t{0x90});
    std::copy(storage_bytes.begin(), storage_bytes.end(), host.begin() + offset);
    const std::string host_path = path("viewer.exe");
    write_file(host_path, host);

    uint64_t found_base = 0;
    int found_kind = 0;
    ASSERT_EQ(kvd::locate_storage(ravel::str_t(host_path.c_str()), found_base, found_kind), 0);
    EXPECT_EQ(found_base, offset);
    EXPECT_EQ(found_kind, c.kind == 2 ? kvd::storage_kind_hash : kvd::storage_kind_paged);

    recording_owner_t owner;
    {
        storage_ptr s = open_storage(host_path, 0, 0, key, key_length, &owner);
        EXPECT_EQ(params_.base_offset, offset);
        EXPECT_EQ(s->base_offset(), offset);
        EXPECT_EQ(s->kind(), c.kind == 2 ? kvd::storage_kind_hash : kvd::storage_kind_paged);
        EXPECT_EQ(s->page_size(), c.page_size);
        EXPECT_EQ(s->random_value(), random);
        EXPECT_EQ(s->fingerprint(), fingerprint);
        EXPECT_FALSE(s->is_writable());

        const std::vector<const kvd::section_t*> sections = s->sections();
        ASSERT_EQ(sections.size(), 5u);
        const char16_t* names[] = {u"extra", u"freelist", u"remap", u"roads", u"view"};
        const int32_t kinds[] = {0, 0, 0, 257, 261};
        for (std::size_t k = 0; k < 5; ++k) {
            EXPECT_EQ(sections[k]->name, names[k]);
            EXPECT_EQ(sections[k]->kind, kinds[k]);
        }
        EXPECT_EQ(sections[3]->owner_word, 77u);
        ASSERT_EQ(owner.loaded.size(), 2u);  // only sections with a body reach the owner
        EXPECT_EQ(owner.loaded[u"roads"], std::make_pair(257, std::string("table body")));
        EXPECT_EQ(owner.loaded[u"view"], std::make_pair(261, std::string(20000, 'v')));

        EXPECT_EQ(s->remap_table(), (std::map<uint32_t, uint32_t>{{7, 9}, {12, 30}}));
        ASSERT_EQ(s->free_map().size(), free_map.size());
        for (uint32_t n = 0; n < free_map.size(); ++n) EXPECT_EQ(s->free_map().test(n), free_map.test(n)) << n;
    }
    // Opened for reading only: nothing was written, the filler is as it was.
    EXPECT_EQ(read_file(host_path), host);

    // Without a schema the bodies are kept as raw bytes.
    storage_ptr raw = open_storage(host_path, 0, 0, key, key_length);
    const kvd::section_t* roads = raw->find_section(u"roads");
    ASSERT_NE(roads, nullptr);
    EXPECT_EQ(std::string(roads->body.begin(), roads->body.end()), "table body");
}

INSTANTIATE_TEST_SUITE_P(Kinds, StorageEmbedded,
                         testing::Values(EmbeddedCase{"paged", 0, 8192, false}, EmbeddedCase{"paged_keyed", 0, 8192, true},
                                         EmbeddedCase{"hash", 2, 16384, false},
                                         EmbeddedCase{"hash_keyed", 2, 16384, true}),
                         [](const testing::TestParamInfo<EmbeddedCase>& info) { return std::string(info.param.name); });

TEST_F(Storage, RefusesAWrongOrMissingKey) {
    const uint8_t other_key[16] = {1};
    struct Case {
        const char* name;
        const uint8_t* create_key;
        const uint8_t* open_key;
    };
    const Case cases[] = {
        {"missing key", sixteen_byte_key, nullptr},
        {"wrong key", sixteen_byte_key, other_key},
        {"key for an unkeyed storage", nullptr, other_key},
    };
    for (int kind : {0, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " kind " << kind);
            const std::string file = path(std::string(c.name) + std::to_string(kind));
            open_storage(file, kind, 8192, c.create_key, c.create_key ? 16 : 0);
            EXPECT_EQ(raised_text([&] { open_storage(file, 0, 0, c.open_key, c.open_key ? 16 : 0); }),
                      "storage::illegal vendor key");
        }
    }
}

TEST_F(Storage, EnciphersEqualPagesDifferentlyAndKeepsTheMainPageClear) {
    const std::string file = path("keyed.db");
    storage_ptr s = open_storage(file, 0, 1024, sixteen_byte_key, 16);
    const std::string text(500, 'x');
    const uint32_t a = s->write_chain(0, 9, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const uint32_t b = s->write_chain(0, 9, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ASSERT_TRUE(s->checkpoint());
    const std::vector<uint8_t> bytes = read_file(file);
    const std::vector<uint8_t> page_a(bytes.begin() + a * 1024, bytes.begin() + (a + 1) * 1024);
    const std::vector<uint8_t> page_b(bytes.begin() + b * 1024, bytes.begin() + (b + 1) * 1024);
    EXPECT_NE(page_a, page_b);
    EXPECT_EQ(std::search(page_a.begin(), page_a.end(), text.begin(), text.begin() + 16), page_a.end());
    EXPECT_EQ(0, std::memcmp(bytes.data() + 16, "STRG", 4));
    EXPECT_EQ(be32(bytes, 32), s->fingerprint());

    EXPECT_EQ(chain_text(*s, a), text);
}

TEST_F(Storage, KeyedStorageKeepsItsMainPageClearAndEnciphersEveryOtherPageWithItsOwnKey) {
    // Random value 0x12345678 and key 00 01 .. 0F. Each page other than 0 is its clear image
    // (header big-endian) XORed with RC4 keyed by the page number (4 bytes big-endian) and the
    // first 12 bytes of the storage's keyed permutation; the bytes below were worked out from
    // that by hand, starting from the clear pages of the unkeyed storage above.
    const std::string file = path("keyed_layout.db");
    const uint32_t random = 0x12345678u;
    uint8_t key[16];
    for (int k = 0; k < 16; ++k) key[k] = static_cast<uint8_t>(k);
    kvd::page_cipher_t::fix_random_value(&random);
    {
        storage_ptr s = open_storage(file, 0, 8192, key, sizeof key);
        EXPECT_EQ(s->fingerprint(), 0x281387FFu);
    }
    kvd::page_cipher_t::fix_random_value(nullptr);
    const std::vector<uint8_t> bytes = read_file(file);
    ASSERT_EQ(bytes.size(), 5u * 8192);

    const uint8_t main_page[44] = {
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        'S',  'T',  'R',  'G',  0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,
        0x28, 0x13, 0x87, 0xFF,  // key fingerprint
        0x12, 0x34, 0x56, 0x78,  // random value
        0x00, 0x00, 0x20, 0x00,
    };
    EXPECT_EQ(0, std::memcmp(bytes.data(), main_page, sizeof main_page));

    // Page 1, the free-page map; clear: 00000004 00000002 00000000 00000000 05 10 00 ...
    const uint8_t freelist[24] = {0x03, 0x40, 0xA4, 0x27, 0xBA, 0x10, 0xCF, 0xD5, 0x7D, 0x71, 0x52, 0xCA,
                                  0x38, 0xC5, 0xC4, 0xFF, 0x2F, 0x69, 0xD2, 0xD8, 0x82, 0xB7, 0xD6, 0x4B};
    EXPECT_EQ(0, std::memcmp(bytes.data() + 8192, freelist, sizeof freelist));
    // Page 2, the remap table; clear: 00000003 00000001 00000000 00000000 00 ...
    const uint8_t remap[24] = {0x03, 0x7E, 0xDC, 0xAF, 0xCE, 0xC8, 0xA4, 0x5A, 0x4A, 0xE2, 0x75, 0x1E,
                               0xDA, 0x7C, 0x82, 0x28, 0xEC, 0x83, 0x77, 0x6D, 0xF1, 0xA5, 0x45, 0x83};
    EXPECT_EQ(0, std::memcmp(bytes.data() + 2 * 8192, remap, sizeof remap));
}

TEST_F(Storage, KeyCannotBeSetOnceTheStorageIsOpen) {
    // A key given to an open storage would decipher the pages already written in clear (or
    // under no key at all) into noise.
    for (const uint8_t* opened_with : {static_cast<const uint8_t*>(nullptr), sixteen_byte_key}) {
        SCOPED_TRACE(opened_with != nullptr ? "keyed" : "unkeyed");
        storage_ptr s = open_storage(path(opened_with != nullptr ? "late_keyed.db" : "late_unkeyed.db"), 0, 1024,
                                     opened_with, opened_with != nullptr ? 16 : 0);
        const uint32_t fingerprint = s->fingerprint();
        const std::string text(500, 'x');
        const uint32_t first = s->write_chain(0, 9, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        const uint8_t other_key[4] = {1, 2, 3, 4};
        EXPECT_EQ(raised_text([&] { s->set_vendor_key(other_key, sizeof other_key); }),
                  "storage::vendor key has been already set");
        EXPECT_EQ(s->fingerprint(), fingerprint);

        EXPECT_EQ(chain_text(*s, first), text);
    }
}

TEST_F(Storage, KeyTooLongIsRefusedBeforeAFileIsMade) {
    // A file left behind half made would keep every later open of the path failing.
    const uint8_t long_key[49] = {};
    for (int kind : {0, 2}) {
        SCOPED_TRACE(kind);
        const std::string file = path("long_key" + std::to_string(kind) + ".db");
        EXPECT_EQ(raised_text([&] { open_storage(file, kind, 8192, long_key, 49); }),
                  "storage::vendor it too int32_t (max 48 bytes)");
        EXPECT_FALSE(storage_test::fs::exists(file));
        EXPECT_EQ(raised_text([&] { open_storage(file, kind, 8192, long_key, 48); }), "(nothing raised)");
    }
}

TEST_F(Storage, ChainOfExactlyTwoPayloadsHasTwoPages) {
    storage_ptr s = open_storage(path("chain.db"), 0, 1024, nullptr, 0);
    std::vector<uint8_t> data(2 * 1008);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 13);
    const uint32_t first = s->write_chain(0, 9, data.data(), data.size());
    std::vector<uint8_t> page(1024);
    ASSERT_EQ(s->read_page(first, page.data()), 0);
    uint32_t words[4];
    std::memcpy(words, page.data(), 16);  // header in host order
    EXPECT_EQ(words[0], 9u);
    EXPECT_EQ(words[1], 1008u);
    EXPECT_EQ(words[3], 0u);
    const uint32_t second = words[2];
    ASSERT_NE(second, 0u);
    ASSERT_EQ(s->read_page(second, page.data()), 0);
    std::memcpy(words, page.data(), 16);
    EXPECT_EQ(words[1], 1008u);
    EXPECT_EQ(words[2], 0u);
    EXPECT_EQ(words[3], first);

    kvd::memses_t back;
    ASSERT_EQ(s->read_chain(first, back), 0);
    std::vector<uint8_t> got(static_cast<std::size_t>(back.size()));
    back.copy_out(got.data(), -1);
    EXPECT_EQ(got, data);

    // Freeing returns both pages; the next allocations take them again, lowest first.
    ASSERT_EQ(s->free_chain(first), 0);
    EXPECT_TRUE(s->free_map().test(first));
    EXPECT_TRUE(s->free_map().test(second));
    EXPECT_EQ(s->alloc_page_number(), std::min(first, second));
}

TEST_F(Storage, FreeMapClaimingPagesPastTheFileEndNeverGivesAChainOnePageTwice) {
    const std::string file = path("past_end.db");
    { storage_ptr created = open_storage(file, 0, 1024, nullptr, 0); }
    // Five pages; the free-page map (page 1) holds 5 bits with page 4 free. It is made to say 8
    // bits with pages 4 and 7 free: page 7 lies past the end of the file.
    std::vector<uint8_t> bytes = read_file(file);
    ASSERT_EQ(bytes.size(), 5u * 1024);
    ASSERT_EQ(be32(bytes, 1024 + 4), 2u);
    ASSERT_EQ(bytes[1024 + 16], 0x05);
    ASSERT_EQ(bytes[1024 + 17], 0x10);
    bytes[1024 + 16] = 0x08;
    bytes[1024 + 17] = 0x90;
    write_file(file, bytes);

    // Five pages: page 4, then pages appended at the end; page 7 must not be both taken from the
    // map and appended.
    std::vector<uint8_t> data(5 * 1008);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + k / 1008);
    uint32_t first = 0;
    std::vector<uint32_t> chain;
    {
        storage_ptr s = open_storage(file, 0, 0, nullptr, 0);
        first = s->write_chain(0, 9, data.data(), data.size());
        std::vector<uint8_t> page(1024);
        for (uint32_t n = first; n != 0 && chain.size() <= 5;) {
            chain.push_back(n);
            ASSERT_EQ(s->read_page(n, page.data()), 0);
            std::memcpy(&n, page.data() + 8, 4);  // the next page, header in host order
        }
        ASSERT_EQ(chain.size(), 5u);
        EXPECT_EQ(std::set<uint32_t>(chain.begin(), chain.end()).size(), 5u);
        ASSERT_TRUE(s->checkpoint());
    }

    storage_ptr s = open_storage(file, 0, 0, nullptr, 0);
    kvd::memses_t back;
    ASSERT_EQ(s->read_chain(first, back), 0);
    std::vector<uint8_t> got(static_cast<std::size_t>(back.size()));
    back.copy_out(got.data(), -1);
    EXPECT_EQ(got, data);
    for (uint32_t n : chain) EXPECT_FALSE(s->free_map().test(n)) << "page " << n;
    // What the map calls free lies inside the file.
    const int64_t file_pages = static_cast<int64_t>(read_file(file).size() / 1024);
    EXPECT_LT(s->free_map().find_next(file_pages - 1, true), 0);
}

TEST_F(Storage, DamagedOrTruncatedStorageRaisesAClearError) {
    const std::string file = path("good.db");
    const body_sect_info_t table(257, u"t", "abc");
    {
        storage_ptr s = open_storage(file, 0, 1024, nullptr, 0, nullptr, 5);
        s->add_section(&table);
    }
    const std::vector<uint8_t> good = read_file(file);
    const uint32_t registry = be32(good, 24);
    const std::size_t payload = registry * 1024 + 16;
    // The registry: count 3, then "freelist", "remap" (10 + 13 bytes... in kind order) and "t".
    // The last entry is: 01 't' 81 02 (kind 257) root 00 owner 00, body length 03, "abc".
    const std::size_t used = be32(good, registry * 1024 + 4);
    ASSERT_EQ(good[payload + used - 4], 0x03);

    struct Case {
        const char* name;
        std::size_t offset;
        std::vector<uint8_t> bytes;
        std::size_t keep;  // bytes of the file kept; 0: all
        const char* error;
    };
    const Case cases[] = {
        {"body length past the end", payload + used - 4, {0x7F}, 0, "storage::Can't load registry"},
        // 0xFF runs on into "abc": a length of 0x61 * 128 + 0x7F, far past the chain.
        {"longer body length", payload + used - 4, {0xFF}, 0, "storage::Can't load registry"},
        {"body length of more than 64 bits", payload + used - 4,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "readVluint7: corrupted value"},
        {"count beyond the chain", payload, {0x7F}, 0, "storage::Can't load registry"},
        {"used bytes beyond a page", registry * 1024 + 4, {0x00, 0x00, 0x04, 0x00}, 0,
         "storage::Can't load registry"},
        {"chain loops on itself", registry * 1024 + 8,
         {static_cast<uint8_t>(registry >> 24), static_cast<uint8_t>(registry >> 16),
          static_cast<uint8_t>(registry >> 8), static_cast<uint8_t>(registry)},
         0, "storage::Can't load registry"},
        {"free map claims bytes it lacks", 1024 + 16, {0x7F}, 0, "storage::Can't load freelist"},
        {"page size out of range", 40, {0x7F, 0x00, 0x00, 0x00}, 0, "storage::illegal page size"},
        {"truncated before the registry", 0, {}, registry * 1024 + 100, "storage::Can't load registry"},
        // The registry's chain runs on into page 1, the free-page map's only page: the first
        // checkpoint would write the new registry over the map.
        {"registry chain running into the free-page map", registry * 1024 + 8, {0x00, 0x00, 0x00, 0x01}, 0,
         "storage::damaged catalogue chains"},
        // "freelist" (the first entry: count, name length 8, the name, then its kind) of kind 1.
        {"free-page map section of another kind", payload + 10, {0x01}, 0, "storage::Can't load registry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.offset));
        if (c.keep != 0) bad.resize(c.keep);
        const std::string damaged = path("damaged.db");
        write_file(damaged, bad);
        EXPECT_EQ(raised_text([&] { open_storage(damaged, 0, 0, nullptr, 0); }), c.error);
        EXPECT_EQ(read_file(damaged), bad);  // refused before anything was written
    }
}

TEST_F(Storage, NeverReleasesPageZeroOrPagesPastTheFileNorDropsItsOwnSections) {
    const std::string file = path("own.db");
    {
        storage_ptr s = open_storage(file, 0, 1024, nullptr, 0);  // pages 0 to 4
        // A damaged node naming page 0, or a page the file does not have, as its child.
        EXPECT_EQ(s->release_page_number(0), -1);
        EXPECT_EQ(s->release_page_number(5), -1);
        EXPECT_EQ(s->release_page_number(100000), -1);
        EXPECT_FALSE(s->free_map().test(0));
        EXPECT_EQ(s->release_page_number(3), 0);  // an ordinary page still goes
        for (const char16_t* name : {u"freelist", u"remap"}) {
            EXPECT_EQ(raised_text([&] { s->drop_section(s->find_section(name)); }),
                      "storage::Can't drop a storage section");
            EXPECT_NE(s->find_section(name), nullptr);
        }
        EXPECT_TRUE(s->checkpoint());
    }
    storage_ptr again = open_storage(file, 0, 0, nullptr, 0);
    EXPECT_FALSE(again->free_map().test(0));
    EXPECT_NE(again->alloc_page_number(), 0u);
}

TEST_F(Storage, TruncatedHashStorageRaisesAClearError) {
    const std::string file = path("hash.db");
    { storage_ptr s = open_storage(file, 2, 16384, nullptr, 0); }
    std::vector<uint8_t> bytes = read_file(file);
    // Header, directory and first bucket stay; the page records (from block 3 on) are cut.
    ASSERT_GT(bytes.size(), 3u * 16384 + 100);
    bytes.resize(3 * 16384 + 100);
    write_file(file, bytes);
    EXPECT_EQ(raised_text([&] { open_storage(file, 0, 0, nullptr, 0); }), "GDBM fatal error");
}

// A hash record holds a page's 16-byte header and the used bytes it names. A record shorter than
// a header, or shorter than its header says, was cut: it reads as no page instead of as zeros.
TEST_F(Storage, HashRecordShorterThanItsPageIsNoPage) {
    const std::string file = path("cut.db");
    uint32_t n = 0;
    {
        storage_ptr s = open_storage(file, 2, 1024, nullptr, 0);
        n = s->alloc_page_number();
        s->checkpoint();
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
        int read;  // storage::read_page's answer
    };
    // Header words (big-endian): type 0, used, next 0, previous 0.
    const auto header = [](uint8_t used) {
        return std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, used, 0, 0, 0, 0, 0, 0, 0, 0};
    };
    std::vector<uint8_t> whole = header(4), cut = header(40), over = header(4);
    whole.insert(whole.end(), {1, 2, 3, 4});
    cut.insert(cut.end(), {1, 2, 3, 4});
    over.insert(over.end(), {1, 2, 3, 4, 5});  // a byte past the used part is dropped
    const Case cases[] = {
        {"header and its used bytes", whole, 0},
        {"header only, nothing used", header(0), 0},
        {"more than the used bytes", over, 0},
        {"fewer bytes than the header says", cut, -1},
        {"shorter than a header", {0, 0, 0, 0, 0}, -1},
        {"empty record", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvd::hash_file_t* raw = kvd::hash_file_open(file, 0, 0, kvd::hash_file_writer | kvd::hash_file_no_lock, 0600,
                                                    kvd::raise_hash_file_fatal);
        ASSERT_NE(raw, nullptr);
        const uint8_t key[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 24)};
        const uint8_t none = 0;
        ASSERT_EQ(kvd::hash_file_store(raw, key, 4, c.record.empty() ? &none : c.record.data(), c.record.size(), true),
                  0);
        kvd::hash_file_close(raw);
        storage_ptr s = open_storage(file, 0, 0, nullptr, 0);
        std::vector<uint8_t> page(1024, 0xCC);
        ASSERT_EQ(s->read_page(n, page.data()), c.read);
        if (c.read == 0) {
            EXPECT_EQ(std::vector<uint8_t>(page.begin() + 16, page.begin() + 21),
                      c.record.size() > 16 ? (std::vector<uint8_t>{1, 2, 3, 4, 0}) : std::vector<uint8_t>(5, 0));
        }
    }
}

TEST_F(Storage, ReopenedForWritingKeepsSectionsAndFreesTheOldChains) {
    const std::string file = path("rw.db");
    const body_sect_info_t table(257, u"t", "body");
    {
        storage_ptr s = open_storage(file, 2, 16384, nullptr, 0);
        s->add_section(&table);
    }
    {
        storage_ptr s = open_storage(file, 0, 0, nullptr, 0);
        EXPECT_EQ(s->page_size(), 16384);  // from the main page, not the record length
        s->make_writable();
        s->set_remap(3, 4);
        ASSERT_TRUE(s->checkpoint());
        s->set_remap(3, 0);  // an emptied table is saved as count 0
    }
    storage_ptr s = open_storage(file, 0, 0, nullptr, 0);
    EXPECT_TRUE(s->remap_table().empty());
    ASSERT_NE(s->find_section(u"t"), nullptr);
    EXPECT_EQ(std::string(s->find_section(u"t")->body.begin(), s->find_section(u"t")->body.end()), "body");
    EXPECT_EQ(s->find_section(nullptr), nullptr);
    // Every page the chains do not use is free: nothing leaked over the checkpoints.
    const uint32_t used_pages = 4;  // main page, free map, remap, registry
    uint32_t free_pages = 0;
    for (uint32_t n = 0; n < s->free_map().size(); ++n) free_pages += s->free_map().test(n) ? 1 : 0;
    EXPECT_EQ(free_pages + used_pages, s->free_map().size());
}

TEST_F(Storage, CheckpointWritesAttachedBuffersBackFirstAndCloseDropsThem) {
    struct buffers_t final : kvd::storage_buffers_t {
        void write_back_dirty() override { events.push_back("write back"); }
        void drop_all() override { events.push_back("drop"); }
        std::vector<std::string> events;
    } buffers;
    const std::string file = path("buffers.db");
    { storage_ptr created = open_storage(file, 0, 1024, nullptr, 0); }
    {
        storage_ptr reader = open_storage(file, 0, 0, nullptr, 0);
        reader->attach_buffers(&buffers);
        ASSERT_TRUE(reader->checkpoint());  // not writable: nothing to write
    }
    EXPECT_EQ(buffers.events, (std::vector<std::string>{"drop"}));
    buffers.events.clear();
    storage_ptr writer = open_storage(file, 0, 0, nullptr, 0);
    writer->attach_buffers(&buffers);
    writer->make_writable();
    ASSERT_TRUE(writer->checkpoint());
    writer.reset();
    EXPECT_EQ(buffers.events, (std::vector<std::string>{"write back", "write back", "drop"}));
}

// A flush that fails may have lost the chains and the main page a checkpoint wrote: neither the
// making of a new file, the checkpoint nor a close (which checkpoints, and flushes a hash file)
// passes for done. A file that supports no synchronisation loses nothing, and the flush goes on
// working once the disk does.
TEST_F(Storage, CheckpointOrCloseWhoseFlushFailsRaises) {
    const body_sect_info_t table(257, u"t", "body");
    for (const int kind : {kvd::storage_kind_paged, kvd::storage_kind_hash}) {
        for (const int error : {EIO, EINVAL}) {
            SCOPED_TRACE(std::to_string(kind) + " " + std::to_string(error));
            const bool lost = error == EIO;
            const std::string file = path("sync" + std::to_string(kind) + "_" + std::to_string(error) + ".db");
            {
                // A new file whose flush failed is not finished, so it is not left behind.
                storage_test::sync_error_t failing(error);
                EXPECT_EQ(raised_text([&] { open_storage(file, kind, 1024, nullptr, 0); }) != "(nothing raised)", lost);
                EXPECT_EQ(platform::path_exists(file), !lost);
            }
            {
                storage_ptr made = open_storage(file, kind, 1024, nullptr, 0);
                made->add_section(&table);
            }
            storage_ptr s = open_storage(file, 0, 0, nullptr, 0);
            s->make_writable();
            {
                storage_test::sync_error_t failing(error);
                EXPECT_EQ(raised_text([&] { s->checkpoint(); }),
                          lost ? "storage::Can't write main page" : "(nothing raised)");
                kvd::storage* closing = s.get();
                EXPECT_EQ(raised_text([&] { closing->release(); }) != "(nothing raised)", lost);
                // A last release that failed leaves the storage with its caller.
                if (!lost) static_cast<void>(s.release());
            }
            s.reset();  // released again, now that the flush works
            storage_ptr again = open_storage(file, 0, 0, nullptr, 0);
            EXPECT_NE(again->find_section(u"t"), nullptr);
            EXPECT_TRUE(again->checkpoint());
        }
    }
}

TEST_F(Storage, OwnerRefusingABodyFailsTheOpen) {
    const std::string file = path("refused.db");
    const body_sect_info_t odd(999, u"odd", "?");
    {
        storage_ptr s = open_storage(file, 0, 1024, nullptr, 0);
        s->add_section(&odd);
    }
    recording_owner_t owner;
    EXPECT_EQ(raised_text([&] { open_storage(file, 0, 0, nullptr, 0, &owner); }), "storage::Can't load registry");
}

}  // namespace

namespace {

// Every name stands once in a registry the storage writes. A damaged registry naming a section
// twice would have the second record replace the first, which the owner may already hold as the
// record of the object it loaded.
TEST_F(Storage, RegistryNamingASectionTwiceIsRefused) {
    const std::string file = path("twice.db");
    const body_sect_info_t first(257, u"t", "abc"), second(257, u"u", "xyz");
    {
        storage_ptr s = open_storage(file, 0, 1024, nullptr, 0);
        s->add_section(&first);
        s->add_section(&second);
    }
    std::vector<uint8_t> bytes = read_file(file);
    const std::size_t registry = be32(bytes, 24) * std::size_t{1024};
    // The entry of "u": name length 1, 'u', kind 257 (81 02), root 0, owner word 0, length 3.
    const uint8_t entry[] = {0x01, 'u', 0x81, 0x02, 0x00, 0x00, 0x03, 'x', 'y', 'z'};
    const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(registry + 16),
                                bytes.begin() + static_cast<std::ptrdiff_t>(registry + 1024), std::begin(entry),
                                std::end(entry));
    ASSERT_NE(at, bytes.begin() + static_cast<std::ptrdiff_t>(registry + 1024));
    at[1] = 't';
    write_file(file, bytes);

    struct keeping_owner_t final : kvd::storage_owner_t {
        bool load_registry_entry(kvd::section_t& section, uint32_t, kvd::sess_t&) override {
            held.push_back(&section);
            return true;
        }
        std::vector<kvd::section_t*> held;
    } owner;
    EXPECT_EQ(raised_text([&] {
                  storage_ptr s = open_storage(file, 0, 0, nullptr, 0, &owner);
                  for (const kvd::section_t* held : owner.held) EXPECT_EQ(held->store, s.get());
              }),
              "storage::Can't load registry");
    EXPECT_EQ(read_file(file), bytes);
}

}  // namespace

namespace {

// The catalogue chains and a remap pair's two pages are in use. A damaged free-page map calling
// one of them free would have it handed out for other data: written over a chain, which the
// next checkpoint then frees and writes again over that data, or over the content a remapped
// page reads as. Such bits are taken as in use; the file still opens, also for reading only.
TEST_F(Storage, PagesInUseThatTheFreeMapCallsFreeAreNeverHandedOut) {
    const std::string file = path("in_use.db");
    {
        storage_ptr s = open_storage(file, 0, 1024, nullptr, 0, nullptr, 7);
        EXPECT_EQ(s->alloc_page_number(), 4u);
        EXPECT_EQ(s->alloc_page_number(), 5u);
        s->set_remap(4, 5);
    }
    const std::vector<uint8_t> good = read_file(file);
    // Pages: 1 the free-page map, 2 the remap chain, 3 the registry, 4 remapped to 5, 6 free.
    ASSERT_EQ(be32(good, 24), 3u);
    ASSERT_EQ(be32(good, 1024 + 4), 2u);
    ASSERT_EQ(good[1024 + 16], 0x07);  // 7 bits
    ASSERT_EQ(good[1024 + 17], 0x40);  // page 6 free
    const struct {
        const char* name;
        uint32_t page;
    } cases[] = {{"free-page map chain", 1}, {"remap chain", 2}, {"registry chain", 3},
                 {"remapped page", 4}, {"alternate page", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        bad[1024 + 17] = static_cast<uint8_t>(0x40 | (1u << c.page));
        write_file(file, bad);
        {
            storage_ptr reader = open_storage(file, 0, 0, nullptr, 0);
            EXPECT_FALSE(reader->free_map().test(c.page));
        }
        EXPECT_EQ(read_file(file), bad);  // a reader writes nothing
        {
            storage_ptr s = open_storage(file, 0, 0, nullptr, 0);
            const uint32_t taken = s->alloc_page_number();
            EXPECT_EQ(taken, 6u);
            std::vector<uint8_t> page(1024, 0xAB);
            const uint32_t header[4] = {0, 1008, 0, 0};  // host order
            std::memcpy(page.data(), header, sizeof header);
            ASSERT_EQ(s->write_page(taken, page.data()), 0);
            ASSERT_TRUE(s->checkpoint());
        }
        storage_ptr s = open_storage(file, 0, 0, nullptr, 0);
        EXPECT_EQ(s->remap_table(), (std::map<uint32_t, uint32_t>{{4, 5}}));
        for (uint32_t n = 1; n <= 6; ++n) EXPECT_FALSE(s->free_map().test(n)) << "page " << n;
        std::vector<uint8_t> page(1024);
        ASSERT_EQ(s->read_page(6, page.data()), 0);
        EXPECT_EQ(page[16], 0xAB);
        EXPECT_EQ(page[1023], 0xAB);
    }
}

}  // namespace

namespace {

// A hash file has no end to append at: a new page takes the number after the last one the
// free-page map knows. A map damaged shorter than the pages stored (its bit count cut) must not
// have a new page take the number of a stored one, whose record it would replace.
TEST_F(Storage, HashStorageWithAFreeMapShorterThanItsPagesAppendsPastThem) {
    const std::string file = path("short_map.db");
    uint32_t last = 0;
    {
        storage_ptr s = open_storage(file, 2, 1024, nullptr, 0);
        s->alloc_page_number();
        last = s->alloc_page_number();
        std::vector<uint8_t> page(1024, 0xAB);
        const uint32_t header[4] = {0, 1008, 0, 0};  // host order
        std::memcpy(page.data(), header, sizeof header);
        ASSERT_EQ(s->write_page(last, page.data()), 0);
    }
    uint32_t map_page = 0;
    {
        storage_ptr s = open_storage(file, 0, 0, nullptr, 0);
        map_page = s->find_section(u"freelist")->root;
    }
    ASSERT_NE(map_page, 0u);
    {
        kvd::hash_file_ptr raw(kvd::hash_file_open(file, 0, 0, kvd::hash_file_writer | kvd::hash_file_no_lock, 0600,
                                                   kvd::raise_hash_file_fatal));
        ASSERT_NE(raw, nullptr);
        const uint8_t key[4] = {static_cast<uint8_t>(map_page), 0, 0, 0};
        // Header (big-endian): type 4, 2 bytes used; then 1 bit (page 0, in use).
        const uint8_t record[18] = {0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
        ASSERT_EQ(kvd::hash_file_store(raw.get(), key, 4, record, sizeof record, true), 0);
    }
    storage_ptr s = open_storage(file, 0, 0, nullptr, 0);
    const uint32_t taken = s->alloc_page_number();
    std::vector<uint8_t> page(1024);
    EXPECT_EQ(s->read_page(taken, page.data()), -1) << "page " << taken << " is stored already";
    ASSERT_EQ(s->read_page(last, page.data()), 0);
    EXPECT_EQ(page[16], 0xAB);
    EXPECT_EQ(page[1023], 0xAB);
}

}  // namespace
