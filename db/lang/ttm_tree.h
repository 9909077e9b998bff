// Syntax trees of the relational language, as the parser builds them in the driver's node arena.
//
// A node is a tag 0x21 list whose item 0 is its kind and whose other items are its operands in
// the order listed below; a list of nodes is a tag 0x21 list in source order; 0 stands for an
// absent optional part. Other items: integers (immediate from -9999 to 9999, else boxed 0x23),
// doubles (tag 0x26, the double's bits), texts (tag 0x25 wide strings). Some forms pass on the
// upper-case text of a keyword (a tag 0x25 text) instead of building a node, so a reader checks
// an item with ttm_is_node before it takes it for one.
#pragma once

#include "db/runtime/arena.h"

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kvd {

enum ttm_node_kind_t : std::int32_t {
    ttm_call = 1,               // name (kind 2 or 3), argument list or 0, statement flag
    ttm_name = 2,               // wide text
    ttm_bracketed_name = 3,     // wide text of "[word:word]", brackets included
    ttm_scalar_type = 4,        // type name, ordinal flag, list of representations (kind 5)
    ttm_heading = 5,            // name or 0, list of components or 0, constraint (0)
    ttm_pair = 6,               // name and type, or name and value
    ttm_block = 7,              // list of statements
    ttm_tuple = 8,              // list of components (kind 6) or 0
    ttm_relation_variable = 9,  // name, heading or type, list of keys (each a list of names)
    ttm_create_index = 10,      // index name or 0, list of table elements (kind 11), options or 0
    ttm_index_table = 11,       // table name, list of column names, alias or 0, hooks or 0
    ttm_insert = 12,            // target (list of names), source expression
    ttm_assign = 13,            // target (list of names), expression
    ttm_select = 14,            // relation expression, order value or 0
    ttm_page_select = 15,       // as ttm_select, made while the driver is in page mode
    ttm_delete = 16,            // target, condition or 0
    ttm_update = 17,            // target, condition or 0, list of pairs (column, expression)
    ttm_equal = 19,             // comparisons 19 to 24: left, right
    ttm_not_equal = 20,
    ttm_greater = 21,
    ttm_less = 22,
    ttm_greater_equal = 23,
    ttm_less_equal = 24,
    ttm_add = 25,               // arithmetic: left, right
    ttm_subtract = 26,
    ttm_negate = 27,            // operand
    ttm_divide = 28,
    ttm_multiply = 29,
    ttm_and = 30,               // left, right
    ttm_or = 31,
    ttm_xor = 32,
    ttm_not = 33,               // operand
    ttm_project = 34,           // input relation (0 in a choice item), list of names, all-but flag
    ttm_where = 35,             // input relation, condition
    ttm_rename = 36,            // input relation, list of renamings (kind 40)
    ttm_join = 37,              // left relation, right relation
    ttm_choice = 38,            // input relation, list of choice items (kind 6)
    ttm_chew = 39,              // input relation, heading (kind 5), list of hooks or 0
    ttm_renaming = 40,          // mode (0 name, 1 prefix, 2 suffix), old, new
    ttm_return = 41,            // expression or 0
    ttm_hook = 42,              // statement name, list of statements
    ttm_variable = 43,          // name, type code or type node or expression
    ttm_if = 44,                // condition, then-block (kind 7), else-block (kind 7) or 0
    ttm_while = 45,             // condition, statement
    ttm_for = 46,               // select (kind 14 or 15), body block
    ttm_joinx = 47,             // list of relations, options expression
};

// Builds tree values in one arena; every operation raises the engine error "out of memory"
// when the arena has none left, and "malformed UTF-8 text" for token text it cannot decode.
class ttm_tree_builder_t {
public:
    explicit ttm_tree_builder_t(arena_t& arena) : arena_(arena) {}

    arena_t& arena() { return arena_; }

    // A node of `kind` with its operands.
    item_t node(std::int32_t kind, std::initializer_list<item_t> operands);
    // An operator call (kind 1).
    item_t call(item_t name, item_t arguments, std::int32_t statement_flag);
    // The call node with its statement flag set to 1.
    item_t as_statement(item_t call);
    // A name node (kind 2) over a copy of `text`.
    item_t name(const char16_t* text);

    // Lists are built newest item first and turned into source order by `list`.
    list_cell_t* first(item_t item);
    list_cell_t* append(list_cell_t* list, item_t item);
    // The items in source order as a tag 0x21 list; an empty list for null.
    item_t list(const list_cell_t* newest_first);
    item_t list(std::initializer_list<item_t> items);

    // A name (kind 2) or bracketed name (kind 3, text starting with "[") of an identifier token.
    item_t identifier(const char* utf8);
    // A string literal token's text with its escape sequences resolved.
    item_t string_literal(const char* utf8);
    item_t integer(std::int32_t value);
    // An optional operand that was written: a literal 0 or FALSE is the item 0, which reads as
    // absent, so it is kept as a boxed 0 («DELETE t WHERE FALSE» must not become «DELETE t»).
    item_t present(item_t value);
    item_t real(double value);
    // A wide text of UTF-8 text (a keyword's word, page text).
    item_t text(const char* utf8);
    item_t text(const char* utf8, std::size_t length);

private:
    void* check(void* allocation);

    arena_t& arena_;
};

// Escape sequences of a string literal resolved, as a tag 0x25 text in the arena (one pass,
// left to right): backslash a b f n r t v give 7 8 12 10 13 9 11; x or X and up to two
// hexadecimal digits give their value; up to three octal digits give their value; a backslash
// before a carriage return or line feed is dropped with it; before any other character it gives
// that character; at the end of the text it stays. Null when the arena has no memory.
char16_t* resolve_escapes(arena_t& arena, const char16_t* text);

// Reading trees.
inline bool ttm_is_immediate(item_t item) { return item >= immediate_int_min && item <= immediate_int_max; }
// True for a tagged value of `tag` (immediate integers and 0 are not).
bool ttm_has_tag(item_t item, std::uint8_t tag);
// True for a node: a non-empty tag 0x21 list whose first item is an immediate integer.
bool ttm_is_node(item_t item);
// The node's kind, or -1 when the item is not a node.
std::int32_t ttm_node_kind(item_t item);
// Items of a tag 0x21 list (0 for anything else) and item i (0 past the end).
std::size_t ttm_list_size(item_t list);
item_t ttm_list_item(item_t list, std::size_t i);
// The text of a tag 0x25 value, null for anything else.
const char16_t* ttm_text(item_t item);

// A readable form of a tree, for tests and diagnostics: lists and nodes in parentheses with
// their items separated by blanks, texts in guillemets «...» (UTF-8), doubles with "%g",
// integers in decimal; items nested deeper than 256 levels print as "...".
std::string ttm_tree_text(item_t item);

}  // namespace kvd
