// Chains written and rewritten in place, registry entries beyond plain ASCII names, page sizes and
// initial page counts at their limits, damaged catalogue chains not covered elsewhere, and remap
// tables naming a page twice, against hand-laid bytes.
#include "db/storage/storage.h"
#include "db/storage/storage_format.h"
#include "db/storage/server_trx.h"
#include "db/storage/tests/body_section.h"
#include "db/storage/tests/page_cache_test_support.h"
#include "db/storage/tests/remap_table_support.h"
#include "db/storage/tests/storage_pages_fixture.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using storage_test::be32;
using storage_test::body_sect_info_t;
using storage_test::raised_text;
using storage_test::read_file;
using storage_test::storage_ptr;
using storage_test::write_file;

// The header words of a page image read through the storage (host order).
struct header_t {
    uint32_t type, used, next, previous;
};

header_t header_of(const std::vector<uint8_t>& page) {
    header_t h{};
    std::memcpy(&h, page.data(), 16);
    return h;
}

// The bytes of the chain that starts at page `first`, or "(unreadable)".
std::string chain_text(kvd::storage& s, uint32_t first) {
    kvd::memses_t back;
    if (s.read_chain(first, back) != 0) return "(unreadable)";
    std::string read(static_cast<std::size_t>(back.size()), '\0');
    back.copy_out(read.data(), -1);
    return read;
}

class StoragePages32 : public storage_test::StoragePagesTest {};

// A chain rewritten in place keeps its pages, links and type: each page takes what is left, up to
// a payload, and pages past the bytes are left empty. Bytes the chain cannot hold are refused.
TEST_F(StoragePages32, RewrittenChainKeepsItsPagesAndRefusesBytesThatDoNotFit) {
    storage_ptr s = open_storage(path("rewrite.db"));
    const std::string long_text(2 * 1008, 'a');
    const uint32_t first = s->write_chain(0, 9, reinterpret_cast<const uint8_t*>(long_text.data()), long_text.size());
    std::vector<uint8_t> page(1024);
    ASSERT_EQ(s->read_page(first, page.data()), 0);
    const uint32_t second = header_of(page).next;
    ASSERT_NE(second, 0u);

    const std::string short_text = "shorter";
    ASSERT_EQ(s->rewrite_chain(first, reinterpret_cast<const uint8_t*>(short_text.data()), short_text.size()), 0);
    ASSERT_EQ(s->read_page(first, page.data()), 0);
    header_t h = header_of(page);
    EXPECT_EQ(h.type, 9u);
    EXPECT_EQ(h.used, 7u);
    EXPECT_EQ(h.next, second);
    EXPECT_EQ(h.previous, 0u);
    EXPECT_EQ(std::string(page.begin() + 16, page.begin() + 23), short_text);
    EXPECT_EQ(std::vector<uint8_t>(page.begin() + 23, page.end()), std::vector<uint8_t>(1024 - 23, 0));
    ASSERT_EQ(s->read_page(second, page.data()), 0);
    h = header_of(page);
    EXPECT_EQ(h.used, 0u);
    EXPECT_EQ(h.next, 0u);
    EXPECT_EQ(h.previous, first);
    EXPECT_EQ(std::vector<uint8_t>(page.begin() + 16, page.end()), std::vector<uint8_t>(1008, 0));
    EXPECT_EQ(chain_text(*s, first), short_text);

    // Two whole payloads fill both pages; one byte more does not fit.
    const std::string full(2 * 1008, 'b');
    EXPECT_EQ(s->rewrite_chain(first, reinterpret_cast<const uint8_t*>(full.data()), full.size()), 0);
    EXPECT_EQ(chain_text(*s, first), full);
    const std::string over(2 * 1008 + 1, 'c');
    EXPECT_EQ(s->rewrite_chain(first, reinterpret_cast<const uint8_t*>(over.data()), over.size()), -1);
}

// A chain written from a given first page starts there and takes new pages for the rest; the type
// keeps its low 16 bits; no bytes still make one page.
TEST_F(StoragePages32, ChainWrittenFromAGivenPageStartsThereAndKeepsTheTypesLowBits) {
    storage_ptr s = open_storage(path("given.db"));
    const uint32_t given = s->alloc_page_number();
    const std::string text(1008 + 5, 'x');
    ASSERT_EQ(s->write_chain(given, 0x12345, reinterpret_cast<const uint8_t*>(text.data()), text.size()), given);
    std::vector<uint8_t> page(1024);
    ASSERT_EQ(s->read_page(given, page.data()), 0);
    header_t h = header_of(page);
    EXPECT_EQ(h.type, 0x2345u);
    EXPECT_EQ(h.used, 1008u);
    const uint32_t next = h.next;
    ASSERT_NE(next, 0u);
    EXPECT_NE(next, given);
    EXPECT_FALSE(s->free_map().test(next));
    ASSERT_EQ(s->read_page(next, page.data()), 0);
    h = header_of(page);
    EXPECT_EQ(h.type, 0x2345u);
    EXPECT_EQ(h.used, 5u);
    EXPECT_EQ(h.previous, given);
    EXPECT_EQ(chain_text(*s, given), text);

    const uint32_t empty = s->write_chain(0, 4, nullptr, 0);
    ASSERT_NE(empty, 0u);
    ASSERT_EQ(s->read_page(empty, page.data()), 0);
    h = header_of(page);
    EXPECT_EQ(h.type, 4u);
    EXPECT_EQ(h.used, 0u);
    EXPECT_EQ(h.next, 0u);
    EXPECT_EQ(chain_text(*s, empty), "");
}

// A registry name is its UTF-8 bytes after their count (none for an empty name), and every number
// of an entry is a vluint7, whatever its size; all of it reads back as written.
TEST_F(StoragePages32, RegistryHoldsNamesAsUtf8AndEveryNumberAsAVarint) {
    const std::string file = path("names.db");
    const std::u16string wide_name = u"\u00E9\U0001D11E";  // one unit, then a surrogate pair
    const body_sect_info_t unnamed(0, u"", "x");
    const body_sect_info_t named(7, wide_name, "");
    {
        storage_ptr s = open_storage(file);
        s->add_section(&unnamed);
        kvd::section_t* section = s->add_section(&named);
        ASSERT_NE(section, nullptr);
        section->root = 300;
        section->owner_word = uint64_t{1} << 40;
    }
    const std::vector<uint8_t> bytes = read_file(file);
    ASSERT_EQ(be32(bytes, 24), 3u);
    const uint8_t registry[] = {
        0x04,                                                       // four sections
        0x00, 0x00, 0x00, 0x00, 0x01, 'x',                          // "": kind 0, root 0, owner 0, body
        0x08, 'f', 'r', 'e', 'e', 'l', 'i', 's', 't', 0x00, 0x01, 0x00, 0x00,
        0x05, 'r', 'e', 'm', 'a', 'p', 0x00, 0x02, 0x00, 0x00,
        // The name's eight bytes: the engine writes each UTF-16 unit on its own, so the pair
        // D834 DD1E takes three bytes a unit.
        0x08, 0xC3, 0xA9, 0xED, 0xA0, 0xB4, 0xED, 0xB4, 0x9E,
        0x07, 0xAC, 0x02,                                           // kind 7, root 300
        0x80, 0x80, 0x80, 0x80, 0x80, 0x20,                         // owner word 2^40
        0x00,                                                       // no body
    };
    EXPECT_EQ(be32(bytes, 3 * 1024 + 4), sizeof registry);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 3 * 1024 + 16, bytes.begin() + 3 * 1024 + 16 + sizeof registry),
              std::vector<uint8_t>(std::begin(registry), std::end(registry)));

    storage_ptr s = open_storage(file, 0, 0);
    const kvd::section_t* empty_name = s->find_section(u"");
    ASSERT_NE(empty_name, nullptr);
    EXPECT_EQ(std::string(empty_name->body.begin(), empty_name->body.end()), "x");
    const kvd::section_t* back = s->find_section(wide_name.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->kind, 7);
    EXPECT_EQ(back->root, 300u);
    EXPECT_EQ(back->owner_word, uint64_t{1} << 40);
    EXPECT_TRUE(back->body.empty());
}

// The smallest page is made, written and opened again, in both kinds of file; a size below it or
// past the largest is refused before anything is left at the path.
TEST_F(StoragePages32, PageSizesAtTheirLimitsAreMadeAndOpenedAgain) {
    const std::string body(200, 'b');  // several pages of registry at 64 bytes a page
    const body_sect_info_t table(257, u"t", body);
    const struct {
        const char* name;
        int kind;
        int32_t page_size;
        bool made;
    } cases[] = {
        {"paged, smallest", 0, 64, true},
        {"hash, smallest", 2, 64, true},
        {"paged, below the smallest", 0, 63, false},
        {"hash, below the smallest", 2, 63, false},
        {"hash, past the largest", 2, (1 << 24) + 1, false},
        {"paged, negative", 0, -1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(std::string(c.name) + ".db");
        if (!c.made) {
            EXPECT_EQ(raised_text([&] { open_storage(file, c.kind, c.page_size); }), "Can't create storage");
            EXPECT_FALSE(std::filesystem::exists(file));
            continue;
        }
        {
            storage_ptr s = open_storage(file, c.kind, c.page_size);
            s->add_section(&table);
            s->set_remap(1000, 1001);
        }
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "as made" : "after a checkpoint of the reopened file");
            storage_ptr s = open_storage(file, 0, 0);
            EXPECT_EQ(s->page_size(), c.page_size);
            EXPECT_EQ(s->kind(), c.kind == 2 ? kvd::storage_kind_hash : kvd::storage_kind_paged);
            const kvd::section_t* back = s->find_section(u"t");
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(std::string(back->body.begin(), back->body.end()), body);
            EXPECT_EQ(s->remap_table(), (std::map<uint32_t, uint32_t>{{1000, 1001}}));
            if (pass == 0) {
                s->make_writable();
                ASSERT_TRUE(s->checkpoint());
            }
        }
    }
}

// A new file of 1024-byte pages holds the free-page map on page 1 ("05 10": five bits, page 4
// free) and the registry on page 3. Each damage below refuses the open with its error before
// anything is written.
TEST_F(StoragePages32, DamagedCatalogueChainsRefuseTheOpen) {
    const std::string file = path("good.db");
    { storage_ptr s = open_storage(file); }
    const std::vector<uint8_t> good = read_file(file);
    ASSERT_EQ(be32(good, 24), 3u);
    ASSERT_EQ(be32(good, 1024 + 4), 2u);
    ASSERT_EQ(good[1024 + 16], 0x05);

    // The entries of the storage's own sections, with their kind, root, owner word and body length.
    const auto entry = [](const std::string& name, std::vector<uint8_t> numbers) {
        std::vector<uint8_t> bytes{static_cast<uint8_t>(name.size())};
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.insert(bytes.end(), numbers.begin(), numbers.end());
        return bytes;
    };
    const auto join = [](std::vector<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const std::vector<uint8_t> freelist = entry("freelist", {0x00, 0x01, 0x00, 0x00});
    const std::vector<uint8_t> remap = entry("remap", {0x00, 0x02, 0x00, 0x00});
    const std::vector<uint8_t> past_32_bits = {0x80, 0x80, 0x80, 0x80, 0x10};  // 2^32

    const struct {
        const char* name;
        uint32_t page;                 // whose payload is replaced (its used word follows)
        std::vector<uint8_t> payload;  // empty: the main page's registry head is set to 0
        const char* error;
    } cases[] = {
        {"page 0 called free", 1, {0x05, 0x11}, "storage::Can't load freelist"},
        {"free-page map of 2^32 bits", 1, join({past_32_bits, {0x00}}), "storage::Can't load freelist"},
        {"free-page map section without a chain", 3,
         join({{0x02}, entry("freelist", {0x00, 0x00, 0x00, 0x00}), remap}), "storage::Can't load freelist"},
        {"no remap section", 3, join({{0x01}, freelist}), "storage::Can't load remap"},
        {"no registry", 0, {}, "storage::Can't load remap"},
        {"remap section of another kind", 3, join({{0x02}, freelist, entry("remap", {0x01, 0x02, 0x00, 0x00})}),
         "storage::Can't load registry"},
        {"kind past 32 bits", 3, join({{0x03}, {0x01, 'k'}, past_32_bits, {0x00, 0x00, 0x00}, freelist, remap}),
         "storage::Can't load registry"},
        {"root past 32 bits", 3, join({{0x03}, {0x01, 'k', 0x00}, past_32_bits, {0x00, 0x00}, freelist, remap}),
         "storage::Can't load registry"},
        // A name length with bit 31 set (2^31) names no text at all.
        {"name length of 2^31", 3, join({{0x03, 0x80, 0x80, 0x80, 0x80, 0x08}, freelist, remap}),
         "storage::Can't load registry"},
        {"name that is not UTF-8", 3, join({{0x03, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00}, freelist, remap}),
         "read_wide_string: malformed UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        if (c.payload.empty()) {
            std::memset(bad.data() + 24, 0, 4);
        } else {
            kvd::storage_format::put_be32(bad.data() + c.page * 1024 + 4, static_cast<uint32_t>(c.payload.size()));
            std::memset(bad.data() + c.page * 1024 + 16, 0, 1024 - 16);
            std::memcpy(bad.data() + c.page * 1024 + 16, c.payload.data(), c.payload.size());
        }
        const std::string damaged = path("damaged.db");
        write_file(damaged, bad);
        EXPECT_EQ(raised_text([&] { open_storage(damaged, 0, 0); }), c.error);
        EXPECT_EQ(read_file(damaged), bad);
    }
}

// A new file has the initial page count the record asks for (5 when it names none): the free-page
// map calls every page but the main page free until the catalogue chains take pages 1 to 3, and
// pages past the initial ones are appended. One initial page is the main page alone.
TEST_F(StoragePages32, NewFileHasTheInitialPagesAskedFor) {
    const struct {
        int32_t asked;
        std::size_t pages;      // in the file
        std::string free_bits;  // the free-page map, bit 0 first
    } cases[] = {
        {1, 4, "0000"}, {2, 4, "0000"}, {4, 4, "0000"}, {5, 5, "00001"}, {7, 7, "0000111"},
        {0, 5, "00001"}, {-3, 5, "00001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        initial_pages_ = c.asked;
        const std::string file = path("initial" + std::to_string(c.asked) + ".db");
        {
            storage_ptr s = open_storage(file);
            std::string bits;
            for (uint32_t n = 0; n < s->free_map().size(); ++n) bits += s->free_map().test(n) ? '1' : '0';
            EXPECT_EQ(bits, c.free_bits);
            EXPECT_EQ(s->registry_head(), 3u);
        }
        EXPECT_EQ(read_file(file).size(), c.pages * 1024);
    }
}

}  // namespace

class RemapPairs32 : public page_cache_test::RemapTableTest {};

// A remap pair's alternate holds its page's committed content, and committing a change of the
// page gives the alternate back to the free-page map. A damaged table naming a page twice (a page
// as its own alternate, one alternate for two pages, an alternate that is itself remapped) had a
// page in use freed: a page remapped to itself, once changed and committed, was the next new
// page, written over. Such a table refuses the open before anything is written; a sound one
// opens.
TEST_F(RemapPairs32, PairsNamingAPageTwiceRefuseTheOpen) {
    open();
    ASSERT_EQ(committed_page("a"), 4u);
    ASSERT_EQ(committed_page("b"), 5u);
    ASSERT_EQ(committed_page("c"), 6u);
    close();
    const struct {
        const char* name;
        std::vector<std::pair<uint8_t, uint8_t>> pairs;
        const char* error;
    } cases[] = {
        {"a page remapped to itself", {{4, 4}}, "storage::Can't load remap"},
        {"one alternate for two pages", {{4, 6}, {5, 6}}, "storage::Can't load remap"},
        {"an alternate that is itself remapped", {{4, 5}, {5, 6}}, "storage::Can't load remap"},
        {"two pages, each with an alternate of its own", {{4, 5}, {6, 7}}, "(nothing raised)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_remap(c.pairs);
        const std::vector<uint8_t> bad = read_file(path("db.strg"));
        EXPECT_EQ(raised_text([&] { open(); }), c.error);
        close();
        EXPECT_EQ(read_file(path("db.strg")), bad);  // nothing written
    }
}

// An alternate of 0 names no page (the storage never writes one): the file opens, and its page
// cannot be read, rather than reading the main page.
TEST_F(RemapPairs32, PageWhoseAlternateIsZeroCannotBeRead) {
    open();
    ASSERT_EQ(committed_page("a"), 4u);
    ASSERT_EQ(committed_page("b"), 5u);
    close();
    write_remap({{4, 0}});
    open();
    EXPECT_EQ(read(nullptr, 4), "(null)");
    EXPECT_EQ(read(nullptr, 5), "b");
}
