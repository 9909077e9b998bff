// Shared libraries loaded at run time (the engine's plug-ins).
#pragma once

#include <string>

namespace platform {

// A loaded library; the library stays loaded after this handle object is gone unless `close`
// was called (plug-ins are never unloaded).
class dynamic_library_t {
public:
    dynamic_library_t() = default;

    // Loads the library file at the UTF-8 path (a path with '/', so no search is made). False on
    // failure; `error()` then says why.
    bool open(const std::string& path);
    // The address of an exported symbol, or null.
    void* symbol(const char* name) const;
    // Unloads the library.
    void close();

    bool is_open() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace platform
