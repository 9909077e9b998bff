#include "gis/system/crs_catalogue.h"

#include "gis/system/proj_adapter.h"

namespace Mirelon {

namespace {

constexpr CrsCatalogueRow kRows[] = {
#include "gis/system/crs_catalogue_data.inc"
};

const CrsCatalogueRow* FindRow(const int32_t* code) {
    if (code == nullptr) return nullptr;
    // A linear scan is enough: the catalogue is consulted only when a definition text fails.
    for (const CrsCatalogueRow& row : kRows) {
        if (row.code == *code) return &row;
    }
    return nullptr;
}

}  // namespace

std::span<const CrsCatalogueRow> CrsCatalogue() { return kRows; }

const char* CodeToProj4Text(const int32_t* code) {
    const CrsCatalogueRow* row = FindRow(code);
    return row != nullptr ? row->definition : nullptr;
}

std::unique_ptr<ProjSystem> ProjFromCode(const int32_t* code) {
    const CrsCatalogueRow* row = FindRow(code);
    return row != nullptr ? ProjSystem::Create(row->definition) : nullptr;
}

}  // namespace Mirelon
