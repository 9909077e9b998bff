// Shared libraries through dlopen and dlsym.
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace platform {

bool dynamic_library_t::open(const std::string& path)
{
    close();
    error_.clear();
    // A name without '/' would be searched for on the library path; only files named by path
    // are loaded.
    if (path.find('/') == std::string::npos) {
        error_ = "not a path: " + path;
        return false;
    }
    // The system would read the path only up to a zero byte and load whatever file that names.
    if (path.find('\0') != std::string::npos) {
        error_ = "zero byte in path";
        return false;
    }
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error_ = why != nullptr ? why : "cannot load";
        return false;
    }
    return true;
}

void* dynamic_library_t::symbol(const char* name) const
{
    if (handle_ == nullptr || name == nullptr)
        return nullptr;
    return ::dlsym(handle_, name);
}

void dynamic_library_t::close()
{
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

}  // namespace platform
