// A fixture of the definition tests: a paged map with the tables roads (geom shape, name string,
// class int) and towns (name string), reopened on request.
#pragma once

#include "catalog_test_support.h"

#include "db/runtime/column_types.h"
#include "db/storage/storage_file.h"

#include <memory>
#include <string>

namespace catalog_test {

class RoadsAndTownsTest : public CatalogTest {
protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        file_ = path("map.kvd");
        reopen();
        const kvd::column_info_t roads[] = {column(u"geom", kvd::column_shape), column(u"name", kvd::column_string),
                                            column(u"class", kvd::column_int)};
        roads_ = schema_->create_table(nullptr, u"roads", 3, roads, nullptr);
        const kvd::column_info_t towns[] = {column(u"name", kvd::column_string)};
        schema_->create_table(nullptr, u"towns", 1, towns, nullptr);
    }
    void TearDown() override
    {
        schema_.reset();
        CatalogTest::TearDown();
    }
    // Closes the schema and opens its file again.
    void reopen()
    {
        schema_.reset();
        auto p = params(file_, kvd::storage_kind_paged);
        schema_ = std::make_unique<kvd::Schema>(p);
    }

    std::u16string file_;
    std::unique_ptr<kvd::Schema> schema_;
    kvd::TableDef* roads_ = nullptr;
};

}  // namespace catalog_test
