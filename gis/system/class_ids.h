// Class ids of the GIS engine's own polymorphic classes. Objects are told apart by these numbers
// instead of run-time type names, and saved objects carry them, so the values are fixed for
// good. Each family has a range; the classes of one family are defined beside their subsystem.
#pragma once

#include <cstdint>

namespace Mirelon::ClassIds {

// Streams, saveable objects, number formats and the metadata holder.
inline constexpr int32_t BinaryStream = 1000;
inline constexpr int32_t StreamSerialize = 1002;  // also PropertySet and CoordSys
inline constexpr int32_t NumberFormat = 1003;
inline constexpr int32_t LocaleNumberFormat = 1004;
inline constexpr int32_t AngleNumberFormat = 1005;
inline constexpr int32_t CurrencyNumberFormat = 1006;
inline constexpr int32_t FractionNumberFormat = 1007;
inline constexpr int32_t PercentNumberFormat = 1008;
inline constexpr int32_t ScientificNumberFormat = 1009;
inline constexpr int32_t UnitNumberFormat = 1010;
inline constexpr int32_t MetaInfoHolder = 1011;

// Ranges of the other families, first and last id inclusive.
inline constexpr int32_t GeodatabaseFirst = 3000, GeodatabaseLast = 3012;
inline constexpr int32_t SymbolsFirst = 4000, SymbolsLast = 4039;          // and canvases
inline constexpr int32_t LayersFirst = 5000, LayersLast = 5020;            // renderers, assigners, tree
inline constexpr int32_t WidgetsFirst = 6000, WidgetsLast = 6017;
inline constexpr int32_t MapElementsFirst = 7001, MapElementsLast = 7015;
inline constexpr int32_t MapDatabaseWorkspace = 8000;
inline constexpr int32_t GpsFirst = 10000, GpsLast = 10007;
inline constexpr int32_t ShapefileWorkspace = 11000;
inline constexpr int32_t ShapefileDataset = 11001;

}  // namespace Mirelon::ClassIds
