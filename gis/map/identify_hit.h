// One result of identifying features at a map position.
#pragma once

#include "core/str.h"

#include <cstdint>

namespace Mirelon::Mapping {

class FeatureLayer;

// The map model fills the id, text, layer, index and distance; the four further words are left
// for the caller.
struct IdentifyHit {
    int32_t objectId = 0;
    ravel::str_t text;
    FeatureLayer* layer = nullptr;  // not owned
    int32_t identifyIndex = 0;      // of the layer
    uint32_t reserved[4] = {};
    double distance = 0;  // map units
};

}  // namespace Mirelon::Mapping
