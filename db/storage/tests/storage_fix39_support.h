// A storage of either kind (paged file or hash file) with named sections and data pages, and the
// check that a reopen reads them all back: shared by the tests of opening and closing.
#pragma once

#include "db/storage/storage.h"
#include "db/storage/storage_file.h"
#include "db/storage/storage_format.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace storage_fix39 {

class KindTest : public storage_test::TempFolderTest, public testing::WithParamInterface<int32_t> {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        const std::string file = path("map.db");
        wide_.assign(file.begin(), file.end());
    }

    // Opens the storage, or creates it of the test's kind. The caller releases or deletes it.
    kvd::storage* open_store() {
        kvd::database_open_params_t params;
        params.path = wide_.c_str();
        params.new_file_kind = GetParam();
        return new kvd::storage(nullptr, params);
    }

    // A data page as a tree would write it: its number and a salt in the payload, no link.
    static std::vector<uint8_t> data_page(const kvd::storage& store, uint32_t n, uint32_t salt) {
        std::vector<uint8_t> page(static_cast<std::size_t>(store.page_size()), 0);
        const uint32_t used = 64;
        std::memcpy(page.data() + 4 * kvd::storage_format::w_used, &used, 4);
        for (uint32_t k = 0; k < used; ++k) page[16 + k] = static_cast<uint8_t>(n * 7 + salt + k);
        return page;
    }

    void add_data_pages(kvd::storage& store, int count, uint32_t salt) {
        for (int k = 0; k < count; ++k) {
            const uint32_t n = store.alloc_page_number();
            ASSERT_EQ(store.write_page(n, data_page(store, n, salt).data()), 0);
            data_[n] = salt;
        }
    }

    // Sets the named section's body (a section the storage writes as raw bytes), adding it first.
    void set_body(kvd::storage& store, const std::u16string& name, std::size_t length, uint8_t fill) {
        kvd::section_t* section = store.find_section(name.c_str());
        if (section == nullptr) {
            infos_.push_back(std::make_unique<kvd::simple_sect_info_t>(7, names_.emplace_back(name).c_str()));
            section = store.add_section(infos_.back().get());
        }
        section->body.assign(length, fill);
        bodies_[name] = section->body;
    }

    // A storage with a checkpoint of sections spanning pages and data pages, then changes not
    // yet checkpointed (a longer section, a new one, more data pages).
    kvd::storage* changed_store() {
        kvd::storage* store = open_store();
        set_body(*store, u"a", 20000, 1);
        add_data_pages(*store, 3, 1);
        EXPECT_TRUE(store->checkpoint());
        set_body(*store, u"a", 30000, 3);
        set_body(*store, u"c", 9000, 4);
        add_data_pages(*store, 2, 2);
        return store;
    }

    // Every section and data page reads back from `store` as last set.
    void check_contents(kvd::storage& store, const std::string& where) {
        for (const auto& [name, body] : bodies_) {
            const kvd::section_t* section = store.find_section(name.c_str());
            ASSERT_NE(section, nullptr) << where;
            EXPECT_EQ(section->body, body) << where;
        }
        std::vector<uint8_t> page(static_cast<std::size_t>(store.page_size()));
        for (const auto& [n, salt] : data_) {
            ASSERT_EQ(store.read_page(n, page.data()), 0) << where << ": data page " << n;
            EXPECT_EQ(page, data_page(store, n, salt)) << where << ": data page " << n;
            EXPECT_FALSE(store.free_map().test(n)) << where << ": data page " << n << " is free";
        }
    }

    void check_reopened(const std::string& where) {
        std::string raised = "(nothing raised)";
        try {
            kvd::storage* store = open_store();
            check_contents(*store, where + ", reopened");
            store->release();
        } catch (const char* text) {
            raised = text;
        }
        EXPECT_EQ(raised, "(nothing raised)") << where;
    }

    std::u16string wide_;
    std::vector<std::unique_ptr<kvd::simple_sect_info_t>> infos_;
    std::deque<std::u16string> names_;  // the infos' names, which must not move
    std::map<std::u16string, std::vector<uint8_t>> bodies_;
    std::map<uint32_t, uint32_t> data_;  // data page -> its salt
};

inline std::string kind_name(const testing::TestParamInfo<int32_t>& info) {
    return info.param == kvd::storage_kind_hash ? "hash" : "paged";
}

}  // namespace storage_fix39
