#include "db/runtime/param_list.h"

#include <string>
#include <vector>

#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"
#include "db/runtime/url_coding.h"
#include "db/runtime/utf8_coding.h"
#include "db/runtime/varint.h"

namespace kvd {

namespace {

bool same_text(const char16_t* a, const char16_t* b)
{
    return std::char_traits<char16_t>::compare(a, b, std::char_traits<char16_t>::length(a) + 1) == 0;
}

// UTF-8 of `length` units of a wide text.
std::string to_utf8(const char16_t* text, std::size_t length)
{
    const std::size_t bytes = utf8_size_n(text, length);
    std::string narrow(bytes + 1, '\0');
    const char16_t* source = text;
    utf16_to_utf8(reinterpret_cast<std::uint8_t*>(narrow.data()), &source, length, bytes + 1);
    narrow.resize(bytes);
    return narrow;
}

// A name or value of the text form: URL-decoded, then read as UTF-8 into a wide text of the
// arena. Bytes that are not UTF-8 are taken one unit each, so a damaged text still gives a pair;
// bytes that are UTF-8 are never read that way, so an arena out of memory raises rather than
// giving another text.
const char16_t* decode_part(arena_t& arena, const char16_t* text, std::size_t length)
{
    std::string bytes = to_utf8(text, length);
    std::size_t decoded_length = 0;
    url_decode(bytes.data(), nullptr, &decoded_length);
    bytes.resize(decoded_length);
    const char16_t* wide = nullptr;
    if (utf8_char_count_z(reinterpret_cast<const std::uint8_t*>(bytes.c_str())) >= 0) {
        wide = arena.dup_utf8_as_wide(bytes.c_str());
    } else {
        std::u16string widened(bytes.begin(), bytes.end());
        for (char16_t& unit : widened)
            unit &= 0xFF;
        wide = arena.dup_wide_string(widened.c_str());
    }
    if (wide == nullptr)
        throw_engine_error("param_list_t: out of memory");
    return wide;
}

void append_encoded(memses_t& out, const char16_t* text)
{
    const std::string narrow = to_utf8(text, std::char_traits<char16_t>::length(text));
    std::vector<char> encoded(narrow.size() * 3 + 1);  // every byte at most "%XX"
    // Every "%" escaped: the text is decoded when parsed, so "%41" in a value must stay "%41".
    url_encode_all(narrow.c_str(), encoded.data(), encoded.size());
    out.puts(encoded.data());
}

}  // namespace

param_list_t::param_list_t(const char16_t* text)
{
    if (text != nullptr)
        parse(text);
}

void param_list_t::clear()
{
    count_ = 0;
    pairs_ = nullptr;
    arena_.free_all();
}

void param_list_t::add_front(const char16_t* name, const char16_t* value)
{
    auto* pair = static_cast<pair_t*>(arena_.alloc(sizeof(pair_t)));
    if (pair == nullptr || name == nullptr || value == nullptr || arena_.push_front(&pairs_, reinterpret_cast<item_t>(pair)) == nullptr)
        throw_engine_error("param_list_t: out of memory");
    pair->name = name;
    pair->value = value;
    ++count_;
}

void param_list_t::parse(const char16_t* text)
{
    const std::u16string work = text != nullptr ? text : u"";  // the caller's text may live in this list
    clear();
    std::size_t at = 0;
    for (;;) {
        const std::size_t equals = work.find(u'=', at);
        if (equals == std::u16string::npos)
            break;
        const std::size_t semicolon = work.find(u';', equals + 1);
        const std::size_t value_end = semicolon == std::u16string::npos ? work.size() : semicolon;
        const char16_t* name = decode_part(arena_, work.c_str() + at, equals - at);
        const char16_t* value = decode_part(arena_, work.c_str() + equals + 1, value_end - equals - 1);
        add_front(name, value);
        if (semicolon == std::u16string::npos)
            break;
        at = semicolon + 1;
    }
}

const char16_t* param_list_t::value_of(const char16_t* name) const
{
    if (name == nullptr)
        return nullptr;
    for (const list_cell_t* cell = pairs_; cell != nullptr; cell = cell->next) {
        if (same_text(pair_of(cell)->name, name))
            return pair_of(cell)->value;
    }
    return nullptr;
}

void param_list_t::set(const char16_t* name, const char16_t* value)
{
    if (name == nullptr)
        return;
    const char16_t* copy = arena_.dup_wide_string(value != nullptr ? value : u"");
    if (copy == nullptr)  // too long for the arena: leave every pair as it was
        throw_engine_error("param_list_t: out of memory");
    bool found = false;
    for (list_cell_t* cell = pairs_; cell != nullptr; cell = cell->next) {
        auto* pair = reinterpret_cast<pair_t*>(cell->item);
        if (same_text(pair->name, name)) {
            pair->value = copy;  // the old value stays in the arena until the list is cleared
            found = true;
        }
    }
    if (!found)
        add_front(arena_.dup_wide_string(name), copy);
}

void param_list_t::write(sess_t& stream) const
{
    write_uint32(stream, count_);
    for (const list_cell_t* cell = pairs_; cell != nullptr; cell = cell->next) {
        write_wide_string(stream, pair_of(cell)->name);
        write_wide_string(stream, pair_of(cell)->value);
    }
}

void param_list_t::read(sess_t& stream)
{
    clear();
    // Read whole: keeping only the low 32 bits of a damaged count would read a shorter list and
    // leave the rest of the stream to be taken for what follows. Every pair takes at least two
    // bytes (two empty strings).
    std::uint64_t stored = 0;
    read_uint64(stream, stored);
    if (stored > 0xFFFFFFFFu || stored > stream.available() / 2)
        throw_engine_error("param_list_t::read: count beyond the end of the stream");
    const auto count = static_cast<std::uint32_t>(stored);
    struct heap_text_t {
        char16_t* text;
        ~heap_text_t() { kvd_free(text); }
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        heap_text_t name{read_wide_string(stream)};
        heap_text_t value{read_wide_string(stream)};
        add_front(arena_.dup_wide_string(name.text != nullptr ? name.text : u""),
                  arena_.dup_wide_string(value.text != nullptr ? value.text : u""));
    }
}

char16_t* param_list_t::to_text() const
{
    if (pairs_ == nullptr)
        return nullptr;
    memses_t out;
    for (const list_cell_t* cell = pairs_; cell != nullptr; cell = cell->next) {
        append_encoded(out, pair_of(cell)->name);
        out.puts("=");
        append_encoded(out, pair_of(cell)->value);
        out.puts(";");
    }
    const auto size = static_cast<std::size_t>(out.size());
    std::vector<unsigned char> bytes(size);
    out.copy_out(bytes.data(), -1);
    auto* text = static_cast<char16_t*>(kvd_alloc((size + 1) * sizeof(char16_t)));
    if (text == nullptr)
        throw_engine_error("param_list_t::to_text: out of memory");
    for (std::size_t i = 0; i < size; ++i)
        text[i] = bytes[i];
    text[size] = 0;
    return text;
}

}  // namespace kvd
