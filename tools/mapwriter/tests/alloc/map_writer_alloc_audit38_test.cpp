// The tiny map written while each allocation in turn fails: the write is refused, leaving no map
// and no half-written file, or it writes the very map written with all the memory it asked for.
// Before, a column name whose copy failed was written as "" and reported as success, a rename
// that ran out of memory left the half-written file, and a row or parameter text the writer held
// when the failure came was never freed (LeakSanitizer runs at exit). The sweep is cut into
// slices, each a test of its own, so that each stays short under the sanitizers.
#include "tools/mapwriter/map_writer.h"
#include "tools/mapwriter/tests/test_files.h"
#include "tools/mapwriter/tests/tiny_layer.h"
#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace mapwriter;

namespace {

namespace fs = std::filesystem;

constexpr int slices = 24;

class MapWriterAlloc : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = fs::temp_directory_path() / ("ortelle_mapwriter_alloc_" + std::to_string(source()));
        fs::create_directories(root_);
        options_.random_value = 7;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string out() const { return (root_ / "out.kvd").string(); }

    void write() { write_layers(out(), layers_, proj4_, options_); }

    fs::path root_;
    const std::vector<layer_data_t> layers_ = {tiny_layer()};
    const std::vector<std::string> proj4_ = {wgs84};
    write_options_t options_;
};

TEST_P(MapWriterAlloc, WriteIsRefusedCleanlyOrWholeWhenMemoryRunsOut)
{
    const std::int64_t start = alloc_test::allocations_made();
    write();
    const std::int64_t total = alloc_test::allocations_made() - start;
    const std::string reference = bytes_of(out());
    fs::remove(out());

    const std::int64_t first = total * GetParam() / slices;
    const std::int64_t last = GetParam() + 1 == slices ? INT64_MAX : total * (GetParam() + 1) / slices;
    std::int64_t refused = 0;
    for (std::int64_t n = first; n < last; ++n) {
        bool written = true;
        const std::int64_t before = alloc_test::allocations_made();
        alloc_test::fail_allocation_in(n);
        try {
            write();
        } catch (const map_error&) {
            written = false;
        } catch (const std::bad_alloc&) {
            written = false;
        }
        alloc_test::fail_allocation_in(-1);
        const std::int64_t used = alloc_test::allocations_made() - before;
        refused += written ? 0 : 1;
        ASSERT_EQ(temporaries_beside(out()), std::vector<std::string>{}) << "allocation " << n;
        if (written) {
            ASSERT_EQ(bytes_of(out()), reference) << "allocation " << n;
        } else {
            ASSERT_FALSE(fs::exists(out())) << "allocation " << n;
        }
        fs::remove(out());
        // A failure inside the engine's teardown can make the next start fail on its own: only a
        // whole write that needed fewer allocations ends the sweep.
        if (written && used <= n)
            break;
    }
    EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Slices, MapWriterAlloc, testing::Range(0, slices));

}  // namespace

// The metadata's property set made while each allocation in turn fails: refused, or the very bytes
// made with all the memory asked for. A name or text whose copy failed was stored empty.
TEST(PropertySetAlloc, BytesAreWholeOrRefusedWhenMemoryRunsOut)
{
    const std::vector<std::pair<std::string, std::string>> texts = {{"Title", "A map"}, {"Author", "someone"}};
    const std::vector<std::pair<std::string, bool>> flags = {{"AddCreationDate", true}};
    const std::vector<std::uint8_t> reference = property_set_bytes(texts, flags);
    std::int64_t refused = 0;
    for (std::int64_t n = 0;; ++n) {
        std::vector<std::uint8_t> bytes;
        bool made = true;
        const std::int64_t before = alloc_test::allocations_made();
        alloc_test::fail_allocation_in(n);
        try {
            bytes = property_set_bytes(texts, flags);
        } catch (const std::bad_alloc&) {
            made = false;
        }
        alloc_test::fail_allocation_in(-1);
        const std::int64_t used = alloc_test::allocations_made() - before;
        if (made) {
            ASSERT_EQ(bytes, reference) << "allocation " << n;
        }
        refused += made ? 0 : 1;
        if (made && used <= n)
            break;
    }
    EXPECT_GT(refused, 0);
}
