// A scratch folder for a test's layers and map, and the refusal write_map gives for a layer.
#pragma once

#include "tools/mapwriter/map_writer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace mapwriter {

class refusal_test_t : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = std::filesystem::temp_directory_path() / ("ortelle_mapwriter_" + std::to_string(source()));
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // The error write_map raises for the layer ("(nothing raised)" when it writes the map).
    std::string refusal(const std::string& shp, const write_options_t& options = {})
    {
        try {
            write_map(out(), {{shp, wgs84}}, options);
        } catch (const map_error& e) {
            return e.what();
        }
        return "(nothing raised)";
    }

    std::string out() const { return (root_ / "out.kvd").string(); }

    // No map, no half-written map and no repacked copy left where the map was asked for.
    bool nothing_left() const
    {
        return !std::filesystem::exists(root_ / "out.kvd") && temporaries_beside(root_ / "out.kvd").empty();
    }

    std::filesystem::path root_;
};

}  // namespace mapwriter
