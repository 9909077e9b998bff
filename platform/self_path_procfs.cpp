// The program's own file through the kernel's link /proc/self/exe.
#include "platform/self_path.h"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace platform {
namespace {

struct override_t {
    std::mutex lock;
    std::string path;  // guarded by lock; empty: no override
};

override_t& program_override()
{
    static override_t state;
    return state;
}

}  // namespace

std::string program_file_path()
{
    {
        override_t& state = program_override();
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.path.empty())
            return state.path;
    }
    // readlink does not terminate and does not say whether it cut the link short: grow the
    // buffer until the answer fits with room to spare.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        if (buffer.size() >= 65536)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

void set_program_file_override(const std::string& path)
{
    override_t& state = program_override();
    std::lock_guard<std::mutex> guard(state.lock);
    state.path = path;
}

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

}  // namespace platform
