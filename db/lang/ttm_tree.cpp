/*
 * Builds the tagged values of syntax trees in an arena, reads them back and prints them as text.
 * An item is one integer: either a small number held directly or the address of a tagged value, so
 * readers rule out the immediate range before they touch memory. The builder turns a failed
 * allocation into a raised engine error, so a caller never receives half a node. Readers answer 0,
 * -1 or null for an item of another shape, which lets them be applied to an item before its kind
 * is known.
 */
#include "db/lang/ttm_tree.h"

#include "db/runtime/error.h"
#include "db/runtime/utf8_coding.h"

#include <cstdio>
#include <cstring>

namespace kvd {
namespace {

// Gives -1 for any other unit, the terminating zero included, so a loop over digits stops at the
// end of the text.
int hex_value(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// A tagged value holds less than 2^24 bytes.
constexpr std::uint64_t max_text_units = (0xFFFFFF - 2) / 2;

bool is_octal(char16_t c) { return c >= u'0' && c <= u'7'; }

// Resolves the escapes of `text` into `out` (null: only counts). Returns the unit count.
std::size_t write_escaped(const char16_t* text, char16_t* out)
{
    // Counting and writing share this one walk, so the size measured with a null `out` is exactly
    // what the second pass fills.
    std::size_t n = 0;
    auto put = [&](char16_t c) {
        if (out != nullptr)
            out[n] = c;
        ++n;
    };
    for (const char16_t* p = text; *p != 0;) {
        if (*p != u'\\') {
            put(*p++);
            continue;
        }
        ++p;
        const char16_t c = *p;
        switch (c) {
        case 0:
            // `p` stays on the terminator here, so the loop ends after the lone backslash is kept;
            // advancing would read past the text.
            put(u'\\');
            break;
        case u'a': put(7); ++p; break;
        case u'b': put(8); ++p; break;
        case u'f': put(12); ++p; break;
        case u'n': put(10); ++p; break;
        case u'r': put(13); ++p; break;
        case u't': put(9); ++p; break;
        case u'v': put(11); ++p; break;
        case u'\r':
        case u'\n':
            ++p;
            break;
        case u'x':
        case u'X': {
            ++p;
            unsigned value = 0;
            // Stops after two digits even if more follow: \x414 gives 4 * 16 + 1 = 65, an "A", and
            // then a plain "4".
            for (int digits = 0; digits < 2 && hex_value(*p) >= 0; ++digits)
                value = value * 16 + static_cast<unsigned>(hex_value(*p++));
            put(static_cast<char16_t>(value));
            break;
        }
        default:
            // `p` still stands on the first digit, so the loop below reads it again: \101 gives 1
            // * 64 + 0 * 8 + 1 = 65. Three digits reach at most 511, which fits one unit.
            if (is_octal(c)) {
                unsigned value = 0;
                for (int digits = 0; digits < 3 && is_octal(*p); ++digits)
                    value = value * 8 + static_cast<unsigned>(*p++ - u'0');
                put(static_cast<char16_t>(value));
            } else {
                put(c);
                ++p;
            }
            break;
        }
    }
    return n;
}

void append_utf8(std::string& out, const char16_t* text)
{
    const std::size_t units = std::char_traits<char16_t>::length(text);
    std::string bytes(utf8_size_n(text, units) + 1, '\0');
    const char16_t* source = text;
    const std::size_t written = utf16_to_utf8(reinterpret_cast<std::uint8_t*>(bytes.data()), &source,
                                              units, bytes.size());
    // Takes the length the conversion reports, since the buffer is one byte larger than the
    // measured size.
    out.append(bytes.data(), written);
}

// Deeper trees print "..." in place of their deeper items, so printing needs little stack.
constexpr int max_print_depth = 256;

void print_item(std::string& out, item_t item, int depth)
{
    if (depth > max_print_depth) {
        out += "...";
        return;
    }
    // Must come before the tag is read: an immediate integer is no address. An absent operand is
    // printed here too, as 0.
    if (ttm_is_immediate(item)) {
        out += std::to_string(item);
        return;
    }
    switch (tagged_tag(reinterpret_cast<const void*>(item))) {
    case tag_list: {
        out += '(';
        const std::size_t n = ttm_list_size(item);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0)
                out += ' ';
            print_item(out, ttm_list_item(item, i), depth + 1);
        }
        out += ')';
        break;
    }
    case tag_int:
        out += std::to_string(unbox_int(item));
        break;
    case tag_int64: {
        double value;
        // The box holds the bits that `real` stored, so they are copied back into a double rather
        // than converted as an integer.
        std::memcpy(&value, reinterpret_cast<const void*>(item), sizeof value);
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%g", value);
        out += buffer;
        break;
    }
    case tag_wide_string:
        out += "\xC2\xAB";  // «
        append_utf8(out, ttm_text(item));
        out += "\xC2\xBB";  // »
        break;
    default:
        out += '?';
        break;
    }
}

}  // namespace

void* ttm_tree_builder_t::check(void* allocation)
{
    if (allocation == nullptr)
        throw_engine_error("out of memory");
    return allocation;
}

// The kind takes item 0, so operand k lands at index k: a call with three operands is a list of
// four items.
item_t ttm_tree_builder_t::node(std::int32_t kind, std::initializer_list<item_t> operands)
{
    auto* list = static_cast<item_t*>(check(arena_.alloc_tagged(
        static_cast<std::uint32_t>((operands.size() + 1) * sizeof(item_t)), tag_list)));
    list[0] = kind;
    std::size_t i = 1;
    for (item_t operand : operands)
        list[i++] = operand;
    return reinterpret_cast<item_t>(list);
}

item_t ttm_tree_builder_t::call(item_t name, item_t arguments, std::int32_t statement_flag)
{
    return node(ttm_call, {name, arguments, statement_flag});
}

// Changes the node in place, so every holder of the item sees the new flag. Index 3 follows the
// kind, the name and the arguments, as `call` lays them out; an item of another kind comes back
// untouched.
item_t ttm_tree_builder_t::as_statement(item_t call)
{
    if (ttm_node_kind(call) == ttm_call)
        reinterpret_cast<item_t*>(call)[3] = 1;
    return call;
}

item_t ttm_tree_builder_t::name(const char16_t* text)
{
    return node(ttm_name, {reinterpret_cast<item_t>(check(arena_.dup_wide_string(text)))});
}

list_cell_t* ttm_tree_builder_t::first(item_t item)
{
    return static_cast<list_cell_t*>(check(arena_.cons(item, nullptr)));
}

// The new cell goes in front of `list` and is returned as the new head, so the caller must carry
// on with the result; the old pointer does not see the added item.
list_cell_t* ttm_tree_builder_t::append(list_cell_t* list, item_t item)
{
    return static_cast<list_cell_t*>(check(arena_.cons(item, list)));
}

item_t ttm_tree_builder_t::list(const list_cell_t* newest_first)
{
    return reinterpret_cast<item_t>(check(arena_.list_from_cells_reversed(newest_first)));
}

item_t ttm_tree_builder_t::list(std::initializer_list<item_t> items)
{
    return reinterpret_cast<item_t>(check(arena_list(arena_, items)));
}

item_t ttm_tree_builder_t::identifier(const char* utf8)
{
    const item_t text_item = text(utf8);
    return node(utf8[0] == '[' ? ttm_bracketed_name : ttm_name, {text_item});
}

// Decodes first and resolves escapes on the wide text, so a literal takes two texts in the arena,
// the raw one and the resolved one.
item_t ttm_tree_builder_t::string_literal(const char* utf8)
{
    const char16_t* raw = ttm_text(text(utf8));
    return reinterpret_cast<item_t>(check(resolve_escapes(arena_, raw)));
}

item_t ttm_tree_builder_t::integer(std::int32_t value)
{
    const item_t item = arena_.box_int(value);
    // Zero is both the item for the value 0 and the sign of a failed allocation, so it counts as a
    // failure only for a non-zero value.
    if (item == 0 && value != 0)
        throw_engine_error("out of memory");
    return item;
}

item_t ttm_tree_builder_t::present(item_t value)
{
    if (value != 0)
        return value;
    // Boxed by hand, because `integer` gives the item 0 for the value 0. The result still reads as
    // a tagged integer 0, but its item is an address and so differs from an absent operand.
    auto* boxed = static_cast<std::int32_t*>(check(arena_.alloc_tagged(sizeof(std::int32_t), tag_int)));
    *boxed = 0;
    return reinterpret_cast<item_t>(boxed);
}

item_t ttm_tree_builder_t::real(double value)
{
    std::int64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return reinterpret_cast<item_t>(check(arena_.box_int64(bits)));
}

item_t ttm_tree_builder_t::text(const char* utf8)
{
    return text(utf8, std::strlen(utf8));
}

item_t ttm_tree_builder_t::text(const char* utf8, std::size_t length)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8);
    const std::int64_t units = utf8_char_count(bytes, length);
    // A negative count marks bytes that cannot be decoded; it has to be caught before the cast to
    // unsigned below.
    if (units < 0)
        throw_engine_error("malformed UTF-8 text");
    // The largest accepted count, 8388606 units, needs 8388606 * 2 + 2 = 16777214 bytes, just
    // under 2^24; one unit more would reach 2^24 exactly. Checking first also keeps the 32-bit
    // size below from being cut.
    if (static_cast<std::uint64_t>(units) > max_text_units)
        throw_engine_error("text too long");
    auto* wide = static_cast<char16_t*>(
        check(arena_.alloc_tagged(static_cast<std::uint32_t>(units * 2 + 2), tag_wide_string)));
    const std::uint8_t* source = bytes;
    // The capacity passed leaves out the last two bytes, which are kept for the terminator set
    // next.
    utf8_to_utf16(wide, &source, length, static_cast<std::size_t>(units) * 2);
    wide[units] = 0;
    return reinterpret_cast<item_t>(wide);
}

char16_t* resolve_escapes(arena_t& arena, const char16_t* text)
{
    // Resolving never lengthens a text, as an escape of two or more units yields at most one. A
    // text within the size limit of `text` therefore stays within it here.
    const std::size_t n = write_escaped(text, nullptr);
    auto* out = static_cast<char16_t*>(arena.alloc_tagged(static_cast<std::uint32_t>(n * 2 + 2), tag_wide_string));
    if (out == nullptr)
        return nullptr;
    write_escaped(text, out);
    out[n] = 0;
    return out;
}

bool ttm_has_tag(item_t item, std::uint8_t tag)
{
    return !ttm_is_immediate(item) && tagged_tag(reinterpret_cast<const void*>(item)) == tag;
}

// A list of nodes is told apart by its first item, which is an address and not an immediate kind.
// An empty list is no node either.
bool ttm_is_node(item_t item)
{
    return ttm_has_tag(item, tag_list) && ttm_list_size(item) > 0 &&
           ttm_is_immediate(ttm_list_item(item, 0));
}

std::int32_t ttm_node_kind(item_t item)
{
    return ttm_is_node(item) ? static_cast<std::int32_t>(ttm_list_item(item, 0)) : -1;
}

std::size_t ttm_list_size(item_t list)
{
    return ttm_has_tag(list, tag_list) ? tagged_list_count(reinterpret_cast<const item_t*>(list)) : 0;
}

// A 0 can also be a stored absent operand or the number zero, so compare with ttm_list_size where
// the difference matters.
item_t ttm_list_item(item_t list, std::size_t i)
{
    return i < ttm_list_size(list) ? reinterpret_cast<const item_t*>(list)[i] : 0;
}

const char16_t* ttm_text(item_t item)
{
    return ttm_has_tag(item, tag_wide_string) ? reinterpret_cast<const char16_t*>(item) : nullptr;
}

// A call of "http_bra" without arguments and with statement flag 1 prints as (1 (2 «http_bra») 0
// 1).
std::string ttm_tree_text(item_t item)
{
    std::string out;
    print_item(out, item, 0);
    return out;
}

}  // namespace kvd
