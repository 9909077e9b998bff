#include "tools/mapwriter/scratch_folder.h"

#include "tools/mapwriter/shapefile_reader.h"

#include <cstdio>
#include <filesystem>
#include <new>
#include <random>
#include <utility>

namespace mapwriter {

namespace {

namespace fs = std::filesystem;

// Names tried before the tool gives up: with 62^8 names, a second taken one means that something
// other than chance takes them.
constexpr int names_tried = 16;

std::string random_suffix(std::random_device& source)
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string suffix;
    for (int i = 0; i < 8; ++i)
        suffix += letters[pick(source)];
    return suffix;
}

}  // namespace

scratch_folder_t::scratch_folder_t(const std::string& target) : target_(target)
{
    std::random_device source;
    std::error_code error;
    for (int i = 0; i < names_tried; ++i) {
        std::string folder = target + ".writing." + random_suffix(source);
        // Made here or not at all: a name already taken, as a folder or as a file, is left alone.
        // Once it is made nothing may raise before the folder is this object's to remove.
        error.clear();
        if (fs::create_directory(folder, error)) {
            folder_ = std::move(folder);
            return;
        }
        if (error && error != std::errc::file_exists)
            break;
    }
    throw map_error(target + ": cannot be written: no folder of its own can be made beside it" +
                    (error ? ": " + error.message() : std::string()));
}

scratch_folder_t::~scratch_folder_t()
{
    for (const std::string& file : files_)
        std::remove(file.c_str());
    if (std::remove(folder_.c_str()) == 0)
        return;
    // Something else is left in it: the folder of a file made in this one, whose own removal
    // failed.
    try {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    } catch (const std::bad_alloc&) {
        // Nothing more can be done without memory; the folder's name says whose it is.
    }
}

std::string scratch_folder_t::file(const std::string& name)
{
    files_.push_back(folder_ + "/" + name);
    return files_.back();
}

void scratch_folder_t::place(const std::string& name) const
{
    std::error_code error;
    fs::rename(fs::path(folder_) / name, target_, error);
    if (error)
        throw map_error(target_ + ": cannot be written: " + error.message());
}

}  // namespace mapwriter
