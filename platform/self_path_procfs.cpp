// The program's own file through the kernel's link /proc/self/exe.
#include "platform/self_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string_view>
#include <vector>

namespace platform {
namespace {

constexpr const char* program_link = "/proc/self/exe";

// What the kernel appends to a link's text when the file it leads to has lost its name.
constexpr std::string_view deleted_mark = " (deleted)";

struct override_t {
    std::mutex lock;
    std::string path;  // guarded by lock; empty: no override
    std::string link;  // guarded by lock; empty: the program's own link
};

override_t& program_override()
{
    static override_t state;
    return state;
}

// The text of a kernel link; empty when it cannot be read.
std::string link_text(const std::string& link)
{
    // readlink does not terminate and does not say whether it cut the link short: grow the
    // buffer until the answer fits with room to spare.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        if (buffer.size() >= 65536)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

// True when both name the same file: stat follows the kernel's link to the file it leads to,
// whether that file still has a name or not.
bool same_file_as_link(const std::string& path, const std::string& link)
{
    struct stat by_path {};
    struct stat by_link {};
    return ::stat(path.c_str(), &by_path) == 0 && ::stat(link.c_str(), &by_link) == 0 &&
           by_path.st_dev == by_link.st_dev && by_path.st_ino == by_link.st_ino;
}

std::string link_to_read(override_t& state)
{
    std::lock_guard<std::mutex> guard(state.lock);
    return state.link.empty() ? std::string(program_link) : state.link;
}

}  // namespace

std::string program_file_path(std::string* error)
{
    override_t& state = program_override();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.path.empty())
            return state.path;
    }
    const std::string link = link_to_read(state);
    const std::string path = link_text(link);
    if (path.empty()) {
        if (error != nullptr)
            *error = "the program's file cannot be found through " + link;
        return {};
    }
    // A deleted file's link reads as its old path with the mark appended; that path names
    // nothing, or the program put in its place, whose folder may hold other plug-ins. A file
    // whose own name ends so is told apart by being the very file the link leads to.
    const bool marked = path.size() > deleted_mark.size() &&
                        std::string_view(path).substr(path.size() - deleted_mark.size()) == deleted_mark;
    if (marked && !same_file_as_link(path, link)) {
        if (error != nullptr)
            *error = "the program's file was deleted or replaced since the program started: " +
                     path.substr(0, path.size() - deleted_mark.size());
        return {};
    }
    return path;
}

std::string program_file_read_path()
{
    override_t& state = program_override();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.path.empty())
            return state.path;
    }
    return link_to_read(state);
}

void set_program_file_override(const std::string& path)
{
    override_t& state = program_override();
    std::lock_guard<std::mutex> guard(state.lock);
    state.path = path;
}

void set_program_link_for_tests(const std::string& link)
{
    override_t& state = program_override();
    std::lock_guard<std::mutex> guard(state.lock);
    state.link = link;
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
