// The text of the engine error a statement raises ("" when it raises none).
#pragma once

#include <functional>
#include <string>

namespace kvd::testing {

inline std::string engine_error_of(const std::function<void()>& statement) {
    try {
        statement();
    } catch (const char* text) {
        return text != nullptr ? text : "";
    }
    return "";
}

}  // namespace kvd::testing
