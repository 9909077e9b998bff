// The built-in, read-only catalogue of coordinate systems: EPSG and ESRI codes with their names
// and projection definitions. It is the fallback of a coordinate system that has no usable
// definition text of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace Mirelon {

class ProjSystem;

struct CrsCatalogueRow {
    const char* name;        // ASCII, at most 70 characters
    int32_t code;            // unique in the catalogue
    const char* definition;  // ASCII, at most 220 characters
    int32_t reserved;        // always 0
};

// Every row in catalogue order: EPSG systems by code, ESRI projected systems, ESRI geographic
// systems, then the web Mercator systems 102113, 3857 and 102100.
std::span<const CrsCatalogueRow> CrsCatalogue();

// The definition text of a code, or null for a null pointer or a code not in the catalogue.
const char* CodeToProj4Text(const int32_t* code);

// A new projection system built from the code's definition, or null for a null pointer, an
// unknown code or a definition the projection library rejects (the 29 rows without "+proj=").
std::unique_ptr<ProjSystem> ProjFromCode(const int32_t* code);

}  // namespace Mirelon
