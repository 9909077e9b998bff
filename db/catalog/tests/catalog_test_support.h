// Shared helpers of the catalogue tests: a fresh folder per test, an engine started around each
// test (the Schema registers its "SERVER" implementation), body bytes, and error texts.
#pragma once

#include "db/catalog/schema.h"
#include "db/engine/engine.h"
#include "db/runtime/byte_stream.h"
#include "db/storage/bit_string.h"
#include "db/storage/storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace catalog_test {

using kvd::database_open_params_t;
using kvd::simple_sect_info_t;
using kvd::storage;
using kvd::section_t;

namespace fs = std::filesystem;
using bytes_t = std::vector<std::uint8_t>;

// The pages the schema's free-page map marks in use.
inline std::set<std::int64_t> pages_in_use(kvd::Schema& schema)
{
    const kvd::BitString& free = schema.get_storage()->free_map();
    std::set<std::int64_t> used;
    for (std::int64_t i = free.find_first(false); i >= 0; i = free.find_next(i, false))
        used.insert(i);
    return used;
}

// The engine error's text raised by the action, or "(nothing raised)".
inline std::string raised_text(const std::function<void()>& action)
{
    try {
        action();
    } catch (const char* text) {
        return text;
    }
    return "(nothing raised)";
}

inline bytes_t stream_bytes(const kvd::memses_t& stream)
{
    bytes_t out(static_cast<std::size_t>(stream.size()));
    stream.copy_out(out.data(), static_cast<std::int64_t>(out.size()));
    return out;
}

inline bytes_t body_of(const kvd::sect_info_t& info)
{
    kvd::memses_t stream;
    EXPECT_TRUE(info.write_body(stream));
    return stream_bytes(stream);
}

inline void fill(kvd::memses_t& stream, const bytes_t& bytes)
{
    if (!bytes.empty())
        stream.write(bytes.data(), bytes.size());
}

inline kvd::column_info_t column(const char16_t* name, std::int32_t type, const char16_t* text = u"")
{
    kvd::column_info_t info;
    info.name = name;
    info.type = type;
    info.nullable = true;
    info.text = text;
    return info;
}

// Builds the catalogue of a registry through a storage that keeps raw bodies, then opens it.
struct raw_entry_t {
    std::int32_t kind;
    const char16_t* name;
    bytes_t body;
};

inline void write_raw_registry(const std::u16string& file, const std::vector<raw_entry_t>& entries)
{
    database_open_params_t p;
    p.path = file.c_str();
    storage* store = new storage(nullptr, p);
    std::vector<std::unique_ptr<simple_sect_info_t>> infos;
    for (const raw_entry_t& entry : entries) {
        infos.push_back(std::make_unique<simple_sect_info_t>(entry.kind, entry.name));
        section_t* section = store->add_section(infos.back().get());
        section->body = entry.body;
    }
    store->checkpoint();
    store->release();
}

// What a reader finds wrong, gathered from every thread.
class faults_t {
public:
    void add(const std::string& what)
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (found_.size() < 20)
            found_.push_back(what);
    }
    std::vector<std::string> found() const
    {
        const std::lock_guard<std::mutex> guard(lock_);
        return found_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> found_;
};

// A fresh folder, and the engine running, for every test.
class CatalogTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device source;
        root_ = fs::temp_directory_path() /
                ("ortelle_catalog_test_" + std::to_string(source()) + "_" + std::to_string(source()));
        fs::create_directories(root_);
        kvd::engine_start();
    }
    void TearDown() override
    {
        kvd::engine_stop();
        kvd::engine_teardown();
        fs::remove_all(root_);
    }
    std::u16string path(const std::string& name) const
    {
        const std::string narrow = (root_ / name).string();
        return std::u16string(narrow.begin(), narrow.end());
    }
    // Open record of a database file of the given storage kind (2: hash file), optionally keyed.
    kvd::database_open_params_t params(const std::u16string& file, int kind, const std::string* key = nullptr)
    {
        kvd::database_open_params_t p;
        p.path = file.c_str();
        p.new_file_kind = kind;
        p.page_cache_size = 64;
        if (key != nullptr) {
            p.page_key = reinterpret_cast<const std::uint8_t*>(key->data());
            p.page_key_length = static_cast<std::int32_t>(key->size());
        }
        return p;
    }

    fs::path root_;
};

}  // namespace catalog_test
