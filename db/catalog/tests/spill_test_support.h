// Shared set-up of the tests that watch an index build's scratch files: a schema over a fresh
// plain map holding the lonely index "IDX" of keys (int, int64), its scratch folder made, and the
// scratch files in that folder.
#pragma once

#include "db/catalog/tests/catalog_test_support.h"
#include "db/compress/compressor.h"
#include "db/runtime/column_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace spill_test {

inline constexpr std::int32_t key_types[2] = {kvd::column_int, kvd::column_int64};

class SpillTest : public catalog_test::CatalogTest {
protected:
    static void SetUpTestSuite() { kvd::install_compressor_factory(); }
    void SetUp() override
    {
        CatalogTest::SetUp();
        file_ = path("map.kvd");
        auto p = params(file_, 0);
        schema_ = std::make_unique<kvd::Schema>(p);
        schema_->create_lonely_index(u"IDX", 2, key_types);
        schema_->temp_storage();
    }
    void TearDown() override
    {
        schema_.reset();
        CatalogTest::TearDown();
    }
    // The names of the scratch files in the schema's temporary folder.
    std::vector<std::string> scratch_files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(schema_->temp_folder()))
            if (entry.path().filename().string().find(".tmp") != std::string::npos)
                names.push_back(entry.path().filename().string());
        return names;
    }

    std::u16string file_;
    std::unique_ptr<kvd::Schema> schema_;
};

}  // namespace spill_test
