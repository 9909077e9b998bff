// The project XML the map carries: every "FeatureClass" element's "Name" must be a table the map
// writes, so the loader never drops a layer for a missing feature class.
#pragma once

#include <string>
#include <vector>

namespace mapwriter {

// The "Name" of every "FeatureClass" element, in document order. Raises map_error for text that
// is not well-formed XML or nests elements more than 1,000 deep.
std::vector<std::string> project_feature_classes(const std::string& xml);

// Raises map_error naming the first feature class that is not among the tables, and for XML that
// is not well-formed, not valid UTF-8 or starts with a byte-order mark.
void check_project(const std::string& xml, const std::vector<std::string>& tables);

}  // namespace mapwriter
