// The project XML the map carries: every "FeatureClass" element's "Name" must be a table the map
// writes, so the loader never drops a layer for a missing feature class.
#pragma once

#include <string>
#include <vector>

namespace mapwriter {

// The "Name" of every "FeatureClass" element, in document order. Raises map_error for text that
// is not well-formed XML, nests elements more than 1,000 deep or whose root element is not
// "Quorix" (the only root the loader reads a project from).
std::vector<std::string> project_feature_classes(const std::string& xml);

// Raises map_error for text that is no project whatever the tables: XML that is not well-formed,
// not valid UTF-8, starts with a byte-order mark or has another root element.
void check_project_text(const std::string& xml);

// Raises map_error for what check_project_text refuses, and naming the first feature class that
// is not among the tables.
void check_project(const std::string& xml, const std::vector<std::string>& tables);

}  // namespace mapwriter
