/*
 * Keeps settings in memory as a tree of sections, each mapping exact key names to a text value,
 * its integer reading and a comment. Reads and writes go through a section lookup in which a null
 * tree means the process-wide one, created on first use. A section must be added before values can
 * be set in it, whereas reading something absent gives an empty string or 0. Nothing here locks,
 * so callers sharing a tree must serialise their access.
 */
#include "db/engine/config_tree.h"

#include <climits>
#include <map>

namespace kvd {

struct config_key_record_t {
    std::u16string value;
    std::u16string comment;
    // Derived from value by config_set_value, so integer reads need no parsing; the two must
    // change together.
    std::int32_t integer = 0;
};

struct config_section_t {
    std::u16string name;
    std::map<std::u16string, config_key_record_t, std::less<>> keys;
};

struct config_tree_t {
    std::u16string name;
    // Sections by exact name.
    std::map<std::u16string, std::unique_ptr<config_section_t>, std::less<>> sections;
};

namespace {

std::unique_ptr<config_tree_t>& process_tree()
{
    static std::unique_ptr<config_tree_t> tree;
    return tree;
}

config_tree_t* resolve(config_tree_t* tree)
{
    return tree != nullptr ? tree : config_root();
}

// The result points into the section's map: it stays valid while other keys are added, but not
// after the tree is freed.
const config_key_record_t* find_key(std::u16string_view section, std::u16string_view key, config_tree_t* tree)
{
    const config_section_t* s = config_find_section(tree, section);
    if (s == nullptr)
        return nullptr;
    const auto it = s->keys.find(key);
    return it != s->keys.end() ? &it->second : nullptr;
}

}  // namespace

config_tree_t* config_root()
{
    std::unique_ptr<config_tree_t>& tree = process_tree();
    // Also runs after config_free has dropped the process tree, so the next use starts with an
    // empty one.
    if (!tree) {
        tree = std::make_unique<config_tree_t>();
        tree->name = u".cnf";
    }
    return tree.get();
}

const std::u16string& config_root_name(const config_tree_t* tree)
{
    return tree != nullptr ? tree->name : config_root()->name;
}

config_section_t* config_find_section(config_tree_t* tree, std::u16string_view name)
{
    config_tree_t* t = resolve(tree);
    const auto it = t->sections.find(name);
    return it != t->sections.end() ? it->second.get() : nullptr;
}

config_section_t* config_add_section(config_tree_t* tree, std::u16string_view name)
{
    config_tree_t* t = resolve(tree);
    auto it = t->sections.find(name);
    // An existing section is returned with its keys untouched, so adding the same name twice is
    // harmless.
    if (it == t->sections.end()) {
        auto section = std::make_unique<config_section_t>();
        section->name = std::u16string(name);
        it = t->sections.emplace(section->name, std::move(section)).first;
    }
    return it->second.get();
}

std::u16string config_get_string(std::u16string_view section, std::u16string_view key, config_tree_t* tree)
{
    const config_key_record_t* record = find_key(section, key, tree);
    return record != nullptr ? record->value : std::u16string();
}

std::int32_t config_get_int(std::u16string_view section, std::u16string_view key, config_tree_t* tree)
{
    const config_key_record_t* record = find_key(section, key, tree);
    return record != nullptr ? record->integer : 0;
}

// Returns -1 without storing anything when the section doesn't exist. A null comment keeps the one
// already stored.
int config_set_value(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                     const char16_t* comment, config_tree_t* tree)
{
    config_section_t* s = config_find_section(tree, section);
    if (s == nullptr)
        return -1;
    auto it = s->keys.find(key);
    if (it == s->keys.end())
        it = s->keys.emplace(std::u16string(key), config_key_record_t{}).first;
    it->second.value = std::u16string(value);
    it->second.integer = config_int_reading(value);
    if (comment != nullptr)
        it->second.comment = comment;
    return 0;
}

void config_free(config_tree_t* tree)
{
    std::unique_ptr<config_tree_t>& process = process_tree();
    // Null frees the process tree, which its unique_ptr owns; other trees are deleted directly and
    // so must come from new. Section pointers obtained earlier dangle afterwards.
    if (tree == nullptr || tree == process.get())
        process.reset();
    else
        delete tree;
}

// Reads an optional sign and the digits after it, stopping at the first other character: "12ab"
// gives 12, while "" and " 5" give 0.
std::int32_t config_int_reading(std::u16string_view value)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == u'-' || value[i] == u'+')) {
        negative = value[i] == u'-';
        ++i;
    }
    std::int64_t n = 0;
    for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) {
        n = n * 10 + (value[i] - u'0');
        // Capped one above INT_MAX, the magnitude of INT_MIN, so that long digit runs can't
        // overflow the 64-bit value and "-2147483648" still reads exactly.
        if (n > std::int64_t{INT_MAX} + 1)
            n = std::int64_t{INT_MAX} + 1;
    }
    if (negative)
        n = -n;
    // Only a positive value can still be too large here: "2147483648" becomes 2147483647.
    if (n > INT_MAX)
        n = INT_MAX;
    return static_cast<std::int32_t>(n);
}

std::u16string config_key(std::u16string_view pattern, int first, int second)
{
    constexpr std::size_t max_units = 255;
    std::u16string out;
    const int numbers[2] = {first, second};
    int used = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Each "%d" takes the next number, at most two: "Client%d.Arg%d.Name" with 2 and 5 gives
        // "Client2.Arg5.Name". A third "%d" is copied as text.
        if (pattern[i] == u'%' && i + 1 < pattern.size() && pattern[i + 1] == u'd' && used < 2) {
            const std::string digits = std::to_string(numbers[used++]);
            out.append(digits.begin(), digits.end());
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    // Longer keys are cut to 255 units, so two that differ only beyond that become the same key.
    if (out.size() > max_units)
        out.resize(max_units);
    return out;
}

}  // namespace kvd
