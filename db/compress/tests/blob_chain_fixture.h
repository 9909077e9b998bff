// A paged storage of 8192-byte pages and its page cache, for tests of blob page chains, with a
// way to run a step while the file cannot grow past a given size.
#pragma once

#include "db/compress/blob_chain.h"

#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"
#include "db/storage/tests/storage_test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kvd::testing {

class blob_chain_storage_test : public storage_test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        const std::string file = path("blobs.strg");
        const std::u16string wide(file.begin(), file.end());
        kvd::database_open_params_t params;
        params.path = wide.c_str();
        params.page_size = 8192;
        params.page_cache_size = 64;
        store_ = new kvd::storage(nullptr, params);
        cache_ = std::make_unique<kvd::page_cache_t>(*store_, 64);
    }
    void TearDown() override {
        cache_.reset();
        store_->release();
        TempFolderTest::TearDown();
    }

    // Writes a value as a fresh chain in a committed transaction; returns its reference.
    kvd::page_ref_t store_committed(const std::vector<std::uint8_t>& value) {
        kvd::server_trx_t trx(*cache_);
        const kvd::page_ref_t ref =
            kvd::blob_pages_t{*cache_, &trx}.write(value.data(), static_cast<std::uint32_t>(value.size()), nullptr);
        EXPECT_TRUE(kvd::server_trx_t::commit(&trx));
        return ref;
    }

    void expect_nothing_pinned() {
        for (std::int32_t i = 0; i < cache_->size(); ++i) EXPECT_EQ(cache_->buffer(i)->pins, 0) << "buffer " << i;
    }

    // What `step` raises (storage_test::raised_text) while the file may grow by `room` bytes only.
    template <class F>
    std::string raised_with_room(std::uint64_t room, F&& step) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t unlimited = limit.rlim_cur;
        limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(path("blobs.strg")) + room);
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string raised = storage_test::raised_text(step);
        limit.rlim_cur = unlimited;
        setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_DFL);
        return raised;
    }

    kvd::storage* store_ = nullptr;
    std::unique_ptr<kvd::page_cache_t> cache_;
};

}  // namespace kvd::testing
