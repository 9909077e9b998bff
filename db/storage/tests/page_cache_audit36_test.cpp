// The page cache when a page freed without a transaction cannot be freed: the file cannot be
// written while another reader shares it.
#include "db/storage/page_cache.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "db/storage/storage.h"
#include "db/storage/storage_file.h"
#include "db/storage/tests/page_cache_test_support.h"
#include "db/storage/tests/storage_test_support.h"

namespace {

using storage_test::raised_text;

class PageCacheAudit36Test : public page_cache_test::PageCacheTest {};

// A page freed without a transaction is freed at once, which needs the file written. While
// another reader shares the file, that is refused, and the refusal changes nothing: the caller
// still holds its pin and the page is not marked deleted. Once the reader has gone, the same
// page is changed and freed as usual.
TEST_F(PageCacheAudit36Test, FreeRefusedByAFileThatCannotBeWrittenLeavesThePageAsItWas)
{
    open();
    const std::uint32_t id = committed_page("kept");
    open();  // opened again, for reading until its first change
    const std::string file = path("db.strg");
    const std::u16string wide(file.begin(), file.end());
    kvd::basic_file_io_t reader;
    ASSERT_TRUE(reader.open(ravel::str_t(wide.c_str()), 8192, 0, false));

    kvd::page_copy_t* page = cache_->pin_page(nullptr, id);
    ASSERT_NE(page, nullptr);
    std::uint32_t freed = id;
    EXPECT_EQ(raised_text([&] { cache_->free_page(freed, nullptr); }), "this file is read only");
    EXPECT_EQ(freed, id);
    const kvd::page_entry_t* entry = cache_->find_entry(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->has(kvd::page_deleted));
    EXPECT_EQ(cache_->buffer(page->buffer_index())->pins, 1);
    EXPECT_FALSE(is_free(id));

    reader.close();
    kvd::page_copy_t* writable = cache_->modify_page(id, nullptr);
    ASSERT_EQ(writable, page);
    fill(*writable, "changed");
    EXPECT_EQ(cache_->unpin_page(writable, nullptr, false), 0);
    EXPECT_EQ(read(nullptr, id), "changed");
    ASSERT_NE(cache_->pin_page(nullptr, id), nullptr);
    EXPECT_EQ(cache_->free_page(freed, nullptr), 0);
    EXPECT_EQ(freed, 0u);
    EXPECT_TRUE(is_free(id));
}

}  // namespace
