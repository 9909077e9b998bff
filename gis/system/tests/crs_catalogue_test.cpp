/*
 * Checks the built-in table of coordinate systems: its size and order, its field limits, the
 * lookup from a code to a definition, and whether the projection library accepts each definition.
 * Both lookup functions take the code by pointer and return null for a null pointer or an unknown
 * code. Other code may rely on row positions, so the tests pin certain rows by place and not just
 * by content.
 */
#include "gis/system/crs_catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "gis/system/proj_adapter.h"

namespace Mirelon {
namespace {

TEST(CrsCatalogue, HoldsTheNamedRowsInPlace) {
    const auto rows = CrsCatalogue();
    ASSERT_EQ(rows.size(), 2957u);
    struct Named {
        size_t row;  // 1-based
        const char* name;
        int32_t code;
    } named[] = {
        {1, "Anguilla 1957 / British West Indies Grid", 2000},
        {1185, "WGS 84", 4326},
        {2480, "WGS 84 / TM 36 SE", 32766},
        {2481, "Pulkovo 1995 GK Zone 2", 20002},
        {2877, "Belge Lambert 1972", 103300},
        {2955, "WGS 1984 Web Mercator", 102113},
        {2957, "WGS 1984 Web Mercator Major Auxilliary Sphere", 102100},
    };
    for (const Named& n : named) {
        EXPECT_STREQ(rows[n.row - 1].name, n.name) << n.row;
        EXPECT_EQ(rows[n.row - 1].code, n.code) << n.row;
    }
    // Index 2955 is row 2956, between the two Web Mercator rows above. The loop after it covers
    // rows 2878 to 2954.
    EXPECT_EQ(rows[2955].code, 3857);
    for (size_t i = 2877; i < 2954; ++i) EXPECT_EQ(std::strncmp(rows[i].name, "GCS", 3), 0) << i;
}

TEST(CrsCatalogue, CodesAreUniqueAndFieldsBounded) {
    std::set<int32_t> codes;
    for (const CrsCatalogueRow& row : CrsCatalogue()) {
        EXPECT_TRUE(codes.insert(row.code).second) << row.code;
        EXPECT_LE(std::strlen(row.name), 70u);
        EXPECT_LE(std::strlen(row.definition), 220u);
        EXPECT_EQ(row.reserved, 0);
        EXPECT_EQ(std::strstr(row.definition, "<>"), nullptr) << row.code;
    }
    // A set is sorted, so its ends are the smallest and largest code. The lookup test probes 1999
    // and 104306, one step outside them.
    EXPECT_EQ(*codes.begin(), 2000);
    EXPECT_EQ(*codes.rbegin(), 104305);
}

TEST(CrsCatalogue, LooksUpDefinitionsByCode) {
    int32_t code = 4326;
    EXPECT_STREQ(CodeToProj4Text(&code), "+proj=longlat +ellps=WGS84 +datum=WGS84 +no_defs");
    int32_t sphere = 3857, auxiliary = 102100;
    ASSERT_NE(CodeToProj4Text(&sphere), nullptr);
    EXPECT_STREQ(CodeToProj4Text(&sphere), CodeToProj4Text(&auxiliary));
    for (int32_t missing : {0, 1999, 104306}) {
        EXPECT_EQ(CodeToProj4Text(&missing), nullptr) << missing;
        EXPECT_EQ(ProjFromCode(&missing), nullptr) << missing;
    }
    EXPECT_EQ(CodeToProj4Text(nullptr), nullptr);
    EXPECT_EQ(ProjFromCode(nullptr), nullptr);
}

TEST(CrsCatalogue, BuildsProjectionsExceptForRowsWithoutProjection) {
    // The last code is in the catalogue, but its definition has no "+proj=", so building a
    // projection from it gives null just as a missing code does.
    int32_t geographic = 4326, projected = 32637, bare = 53001;
    auto wgs = ProjFromCode(&geographic);
    ASSERT_NE(wgs, nullptr);
    EXPECT_TRUE(wgs->IsGeographic());
    auto utm = ProjFromCode(&projected);
    ASSERT_NE(utm, nullptr);
    EXPECT_FALSE(utm->IsGeographic());
    EXPECT_EQ(ProjFromCode(&bare), nullptr);
}

TEST(CrsCatalogue, TwentyNineRowsHaveNoProjection) {
    size_t withoutProj = 0;
    for (const CrsCatalogueRow& row : CrsCatalogue()) {
        if (std::strstr(row.definition, "+proj=") == nullptr) ++withoutProj;
    }
    EXPECT_EQ(withoutProj, 29u);
}

// Building a system costs milliseconds under the sanitizers, so every distinct definition of the
// catalogue is built once, by one of several tests that CTest runs side by side.
constexpr int kDefinitionShares = 6;

class CrsCatalogueShare : public testing::TestWithParam<int> {};

// The parameter is the share this instance builds.
TEST_P(CrsCatalogueShare, LibraryRejectsExactlyTheDefinitionsWithoutProjection) {
    std::set<std::string> seen;
    size_t distinct = 0;
    for (const CrsCatalogueRow& row : CrsCatalogue()) {
        if (!seen.insert(row.definition).second) continue;  // the same text gives the same answer
        // The counter moves on for each distinct text, whether or not it is built here. Share 2
        // thus builds texts 2, 8, 14 and so on, and shares 0 to 5 together cover each text once.
        if (distinct++ % kDefinitionShares != size_t(GetParam())) continue;
        const bool hasProjection = std::strstr(row.definition, "+proj=") != nullptr;
        EXPECT_EQ(ProjSystem::Create(row.definition) != nullptr, hasProjection)
            << row.code << " " << row.definition;
    }
}

// Range leaves out its end, so the shares are 0 to 5.
INSTANTIATE_TEST_SUITE_P(EveryDefinition, CrsCatalogueShare, testing::Range(0, kDefinitionShares));

}  // namespace
}  // namespace Mirelon
