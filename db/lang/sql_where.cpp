#include "db/lang/sql_where.h"

#include "db/catalog/catalog_defs.h"
#include "db/runtime/error.h"
#include "db/runtime/utf8_coding.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace kvd {
namespace {

constexpr const char* not_translated = "SQL WHERE clause not translated";

// Deepest tree a clause may build; deeper clauses fail, so that parsing and printing never run
// out of stack. A chain of ORs and ANDs, or of +, -, * and /, is parsed and printed in a loop,
// so its length does not count: only what nests inside its operands does (an IN list becomes
// such a chain too, and a flat filter of many ORs or a long sum is as legitimate as a long IN
// list).
constexpr int max_depth = 1000;
// Deepest nesting of parentheses, NOT and signs the parser follows.
constexpr int max_nesting = 200;
// Longest text a translation may give: an IN list writes its left operand once per item, so a
// short clause could otherwise ask for a huge text.
constexpr std::size_t max_output = std::size_t{1} << 24;

// The engine's built-in functions, the only names a clause may call.
const char* const callable_functions[] = {
    "isnull", "like", "upper", "lower", "char_length", "concat", "_substring", "_position",
    "_trim", "andbits", "mod", "abs", "sin", "cos", "asin", "acos", "tan", "atan", "log",
    "log10", "ceiling", "floor", "sign", "power", "round", "truncate", "spp_intersect",
};

enum token_kind_t {
    t_end,
    t_error,      // a character or text that fails the clause
    t_number,
    t_name,
    t_string,
    t_date,
    t_compare,
    t_open,
    t_close,
    t_star,
    t_plus,
    t_minus,
    t_slash,
    t_comma,
    t_dot,
    // keywords
    t_or,
    t_and,
    t_not,
    t_between,
    t_is,
    t_like,
    t_null,
    t_in,
    t_select,
    t_exists,
    t_from,
    t_where,
    t_date_keyword,
};

struct keyword_t {
    const char* word;
    token_kind_t kind;
};

const keyword_t keywords[] = {
    {"OR", t_or},       {"AND", t_and},       {"NOT", t_not},       {"BETWEEN", t_between},
    {"IS", t_is},       {"LIKE", t_like},     {"NULL", t_null},     {"IN", t_in},
    {"SELECT", t_select}, {"EXISTS", t_exists}, {"FROM", t_from},   {"WHERE", t_where},
    {"DATE", t_date_keyword},
};

// Comparison operators by operator code.
const char* const comparisons[] = {">", ">=", "<", "<=", "=", "<>"};

struct token_t {
    token_kind_t kind = t_end;
    const char* text = nullptr;  // start of the token's text in the clause
    std::size_t length = 0;
    int op = 0;                  // comparison code
};

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes of UTF-8 sequences belong to words, so names in any script work bare.
bool starts_word(unsigned char c) { return is_letter(c) || c == '_' || c >= 0x80; }
bool continues_word(unsigned char c) { return starts_word(c) || is_digit(c); }

bool equal_ignoring_case(const char* a, std::size_t length, const char* b)
{
    if (std::strlen(b) != length)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        char d = b[i];
        if (d >= 'a' && d <= 'z')
            d = static_cast<char>(d - 'a' + 'A');
        if (c != d)
            return false;
    }
    return true;
}

class scanner_t {
public:
    scanner_t(const char* text, std::size_t length, char date_delimiter)
        : text_(text), length_(length), date_delimiter_(date_delimiter) {}

    token_t next()
    {
        while (pos_ < length_ && is_space(byte(pos_)))
            ++pos_;
        token_t token;
        token.text = text_ + pos_;
        if (pos_ >= length_ || text_[pos_] == '\0') {
            token.kind = t_end;
            return token;
        }
        const unsigned char c = byte(pos_);
        if (is_digit(c) || (c == '.' && pos_ + 1 < length_ && is_digit(byte(pos_ + 1))))
            return number(token);
        if (c == '"')
            return quoted(token, '"', t_name, true);
        if (c == '[')
            return quoted(token, ']', t_name, true);
        if (c == '\'')
            return quoted(token, '\'', t_string, false);
        if (starts_word(c))
            return word(token);
        if (c == static_cast<unsigned char>(date_delimiter_))
            return quoted(token, date_delimiter_, t_date, false);
        ++pos_;
        token.length = 1;
        switch (c) {
        case '(': token.kind = t_open; return token;
        case ')': token.kind = t_close; return token;
        case '*': token.kind = t_star; return token;
        case '+': token.kind = t_plus; return token;
        case '-': token.kind = t_minus; return token;
        case '/': token.kind = t_slash; return token;
        case ',': token.kind = t_comma; return token;
        case '.': token.kind = t_dot; return token;
        case '=': return compare(token, 4);
        case '>':
            if (pos_ < length_ && text_[pos_] == '=') {
                ++pos_;
                return compare(token, 1);
            }
            return compare(token, 0);
        case '<':
            if (pos_ < length_ && text_[pos_] == '=') {
                ++pos_;
                return compare(token, 3);
            }
            if (pos_ < length_ && text_[pos_] == '>') {
                ++pos_;
                return compare(token, 5);
            }
            return compare(token, 2);
        default:
            token.kind = t_error;
            return token;
        }
    }

private:
    unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(text_[i]); }

    token_t compare(token_t token, int op)
    {
        token.kind = t_compare;
        token.op = op;
        return token;
    }

    // Digits with at most one point (read only when something follows it), then an exponent
    // when digits follow the "e": the spelling is kept as written.
    token_t number(token_t token)
    {
        std::size_t p = pos_;
        while (p < length_ && is_digit(byte(p)))
            ++p;
        if (p + 1 < length_ && text_[p] == '.' && text_[p + 1] != '\0') {
            ++p;
            while (p < length_ && is_digit(byte(p)))
                ++p;
        }
        if (p < length_ && (text_[p] == 'e' || text_[p] == 'E')) {
            std::size_t q = p + 1;
            if (q < length_ && (text_[q] == '+' || text_[q] == '-'))
                ++q;
            if (q < length_ && is_digit(byte(q))) {
                while (q < length_ && is_digit(byte(q)))
                    ++q;
                p = q;
            }
        }
        token.kind = t_number;
        token.length = p - pos_;
        pos_ = p;
        return token;
    }

    // Text up to the closing delimiter, without the delimiters. A line break, the end of the
    // clause before the closing delimiter, and for names an empty text or a double quote fail.
    token_t quoted(token_t token, char close, token_kind_t kind, bool is_name)
    {
        const std::size_t start = pos_ + 1;
        std::size_t p = start;
        while (p < length_ && text_[p] != '\0' && text_[p] != close) {
            if (text_[p] == '\n' || text_[p] == '\r' || (is_name && text_[p] == '"'))
                break;
            ++p;
        }
        if (p >= length_ || text_[p] != close || (is_name && p == start)) {
            pos_ = length_;
            token.kind = t_error;
            return token;
        }
        token.kind = kind;
        token.text = text_ + start;
        token.length = p - start;
        pos_ = p + 1;
        return token;
    }

    token_t word(token_t token)
    {
        std::size_t p = pos_;
        while (p < length_ && continues_word(byte(p)))
            ++p;
        token.length = p - pos_;
        pos_ = p;
        token.kind = t_name;
        if (token.length >= 2 && token.length <= 7) {
            for (const auto& keyword : keywords) {
                if (equal_ignoring_case(token.text, token.length, keyword.word)) {
                    token.kind = keyword.kind;
                    break;
                }
            }
        }
        return token;
    }

    const char* text_;
    std::size_t length_;
    char date_delimiter_;
    std::size_t pos_ = 0;
};

enum node_kind_t {
    n_or,
    n_and,
    n_not,
    n_paren,
    n_compare,
    n_like,
    n_in,
    n_call,
    n_name,
    n_literal,
    n_plus,
    n_minus,
    n_times,
    n_divide,
};

struct node_t {
    node_kind_t kind;
    std::string text;
    const node_t* left = nullptr;
    const node_t* right = nullptr;
    std::vector<const node_t*> items;
    bool expression = false;  // a value rather than a condition
    int depth = 1;            // how deep printing it calls itself
};

// OR and AND nodes: a run of them down their left operands is printed in one loop.
bool is_chain(const node_t& node) { return node.kind == n_or || node.kind == n_and; }

// Two-operand +, -, * and /: a run of them down their left operands ("a + b - c * d") is
// printed in one loop too.
bool is_arithmetic_link(const node_t& node)
{
    return (node.kind == n_plus || node.kind == n_minus || node.kind == n_times || node.kind == n_divide) &&
           node.right != nullptr;
}

// Whether a node continues the run its left operand belongs to, so that it costs no depth of
// its own beyond that run.
bool continues_run(const node_t& node, const node_t& left)
{
    return (is_chain(node) && is_chain(left)) || (is_arithmetic_link(node) && is_arithmetic_link(left));
}

// Raised inside the translator when the clause does not translate.
struct not_translated_t {};

class parser_t {
public:
    parser_t(SQLWhereDriver& dialect, scanner_t& scanner) : dialect_(dialect), scanner_(scanner)
    {
        advance();
    }

    const node_t* clause()
    {
        const node_t* root = condition();
        if (token_.kind != t_end)
            fail();
        return root;
    }

private:
    [[noreturn]] static void fail() { throw not_translated_t{}; }

    void advance() { token_ = scanner_.next(); }

    void expect(token_kind_t kind)
    {
        if (token_.kind != kind)
            fail();
        advance();
    }

    const node_t* make(node_kind_t kind, std::string text, const node_t* left = nullptr,
                       const node_t* right = nullptr)
    {
        auto node = std::make_unique<node_t>();
        node->kind = kind;
        node->text = std::move(text);
        node->left = left;
        node->right = right;
        int depth = 0;
        if (left != nullptr)
            depth = continues_run(*node, *left) ? left->depth - 1 : left->depth;
        if (right != nullptr && right->depth > depth)
            depth = right->depth;
        node->depth = depth + 1;
        if (node->depth > max_depth)
            fail();
        node->expression = kind == n_name || kind == n_literal || kind == n_plus ||
                           kind == n_minus || kind == n_times || kind == n_divide;
        nodes_.push_back(std::move(node));
        return nodes_.back().get();
    }

    node_t* make_with_items(node_kind_t kind, std::string text, const node_t* left,
                            std::vector<const node_t*> items)
    {
        auto* node = const_cast<node_t*>(make(kind, std::move(text), left));
        for (const node_t* item : items) {
            if (item->depth + 1 > node->depth)
                node->depth = item->depth + 1;
        }
        if (node->depth > max_depth)
            fail();
        node->items = std::move(items);
        return node;
    }

    struct nesting_t {
        explicit nesting_t(int& level) : level_(level)
        {
            if (++level_ > max_nesting)
                fail();
        }
        ~nesting_t() { --level_; }
        int& level_;
    };

    const node_t* condition()
    {
        const node_t* left = and_condition();
        while (token_.kind == t_or) {
            advance();
            left = make(n_or, " OR ", left, and_condition());
        }
        return left;
    }

    const node_t* and_condition()
    {
        const node_t* left = not_condition();
        while (token_.kind == t_and) {
            advance();
            left = make(n_and, " AND ", left, not_condition());
        }
        return left;
    }

    const node_t* not_condition()
    {
        if (token_.kind == t_not) {
            nesting_t nesting(level_);
            advance();
            return make(n_not, " NOT ", not_condition());
        }
        if (token_.kind == t_open)
            return parenthesised_condition();
        return predicate_rest(expression());
    }

    // "(" starts either a condition in parentheses or the first operand of an expression:
    // what follows the ")" decides.
    const node_t* parenthesised_condition()
    {
        nesting_t nesting(level_);
        advance();
        const node_t* inner = condition();
        expect(t_close);
        auto* paren = const_cast<node_t*>(make(n_paren, "", inner));
        if (!inner->expression)
            return paren;
        paren->expression = true;
        return predicate_rest(expression_rest(term_rest(paren)));
    }

    const node_t* predicate_rest(const node_t* left)
    {
        bool negated = false;
        if (token_.kind == t_not) {
            negated = true;
            advance();
            if (token_.kind != t_between && token_.kind != t_like && token_.kind != t_in)
                fail();
        }
        switch (token_.kind) {
        case t_compare: {
            const int op = token_.op;
            advance();
            return make(n_compare, comparisons[op], left, expression());
        }
        case t_between: {
            advance();
            const node_t* low = expression();
            expect(t_and);
            const node_t* high = expression();
            if (negated)
                return make(n_or, " OR ", make(n_compare, "<", left, low), make(n_compare, ">", left, high));
            return make(n_and, " AND ", make(n_compare, ">=", left, low), make(n_compare, "<=", left, high));
        }
        case t_like: {
            advance();
            like_pattern_ = true;
            const node_t* pattern = expression();
            like_pattern_ = false;
            return make(n_like, negated ? " NOT LIKE " : " LIKE ", left, pattern);
        }
        case t_in: {
            advance();
            expect(t_open);
            std::vector<const node_t*> items = list();
            expect(t_close);
            const node_t* in = make_with_items(n_in, "", left, std::move(items));
            return negated ? make(n_not, " NOT ", in) : in;
        }
        case t_is: {
            advance();
            bool is_not = false;
            if (token_.kind == t_not) {
                is_not = true;
                advance();
            }
            expect(t_null);
            return make_with_items(n_call, is_not ? " NOT ISNULL " : " ISNULL ", nullptr, {left});
        }
        default:
            return left;
        }
    }

    std::vector<const node_t*> list()
    {
        std::vector<const node_t*> items{expression()};
        while (token_.kind == t_comma) {
            advance();
            items.push_back(expression());
        }
        return items;
    }

    const node_t* expression() { return expression_rest(term()); }

    const node_t* expression_rest(const node_t* left)
    {
        while (token_.kind == t_plus || token_.kind == t_minus) {
            const bool plus = token_.kind == t_plus;
            advance();
            left = make(plus ? n_plus : n_minus, plus ? " + " : " - ", left, term());
        }
        return left;
    }

    const node_t* term() { return term_rest(unary()); }

    const node_t* term_rest(const node_t* left)
    {
        while (token_.kind == t_star || token_.kind == t_slash) {
            const bool times = token_.kind == t_star;
            advance();
            left = make(times ? n_times : n_divide, times ? " * " : " / ", left, unary());
        }
        return left;
    }

    const node_t* unary()
    {
        if (token_.kind == t_plus || token_.kind == t_minus) {
            nesting_t nesting(level_);
            const bool plus = token_.kind == t_plus;
            advance();
            return make(plus ? n_plus : n_minus, plus ? " + " : " - ", unary());
        }
        return primary();
    }

    const node_t* primary()
    {
        switch (token_.kind) {
        case t_open: {
            nesting_t nesting(level_);
            advance();
            const node_t* inner = expression();
            expect(t_close);
            auto* paren = const_cast<node_t*>(make(n_paren, "", inner));
            paren->expression = true;
            return paren;
        }
        case t_number: {
            std::string text(token_.text, token_.length);
            advance();
            return make(n_literal, std::move(text));
        }
        case t_string: {
            std::string text = literal_text(true);
            advance();
            return make(n_literal, std::move(text));
        }
        case t_date: {
            std::string text = literal_text(false);
            advance();
            return make(n_literal, std::move(text));
        }
        case t_null:
            advance();
            return make(n_literal, "0");
        case t_date_keyword:
            advance();
            if (token_.kind != t_string && token_.kind != t_date)
                fail();
            {
                std::string text = literal_text(false);
                advance();
                return make(n_literal, std::move(text));
            }
        case t_name:
            return name_or_call();
        default:
            fail();
        }
    }

    // The literal text of a string or date token: between quote characters, backslashes
    // doubled, and in a LIKE pattern the dialect's wildcards of a string mapped to the engine's
    // (a date literal keeps its characters).
    std::string literal_text(bool is_string) const
    {
        constexpr char quote = '\'';
        // The engine's LIKE reads these whatever the dialect maps its own wildcards to.
        constexpr char engine_any_wildcard = '%';
        constexpr char engine_one_wildcard = '_';
        const bool map_wildcards = is_string && like_pattern_;
        std::string text(1, quote);
        for (std::size_t i = 0; i < token_.length; ++i) {
            char c = token_.text[i];
            const bool dialect_wildcard =
                c == dialect_.any_wildcard_in || c == dialect_.one_wildcard_in;
            if (map_wildcards && c == dialect_.any_wildcard_in)
                c = dialect_.any_wildcard_out;
            else if (map_wildcards && c == dialect_.one_wildcard_in)
                c = dialect_.one_wildcard_out;
            else if (like_pattern_ && !dialect_wildcard &&
                     (c == engine_any_wildcard || c == engine_one_wildcard || c == dialect_.any_wildcard_out ||
                      c == dialect_.one_wildcard_out))
                fail();  // a plain character here, a wildcard to the engine, which has no escape
            // The engine's literal must end where this one ends.
            if (c == quote || c == '\n' || c == '\r')
                fail();
            if (c == '\\')
                text += '\\';
            text += c;
        }
        text += quote;
        return text;
    }

    const node_t* name_or_call()
    {
        std::string name(token_.text, token_.length);
        int parts = 1;
        advance();
        while (token_.kind == t_dot) {
            advance();
            if (token_.kind != t_name || ++parts > 4)
                fail();
            name += '.';
            name.append(token_.text, token_.length);
            advance();
        }
        if (token_.kind != t_open) {
            // The engine takes a name written with a leading "[" for a parameter of the
            // statement, not for a column.
            if (name[0] == '[')
                fail();
            return make(n_name, std::move(name));
        }
        if (parts > 1 || !callable(name))
            fail();
        nesting_t nesting(level_);
        advance();
        std::vector<const node_t*> arguments;
        if (token_.kind != t_close)
            arguments = list();
        expect(t_close);
        auto* call = make_with_items(n_call, std::move(name), nullptr, std::move(arguments));
        call->expression = true;
        return call;
    }

    static bool callable(const std::string& name)
    {
        for (const char* function : callable_functions) {
            if (equal_ignoring_case(name.data(), name.size(), function))
                return true;
        }
        return false;
    }

    SQLWhereDriver& dialect_;
    scanner_t& scanner_;
    token_t token_;
    bool like_pattern_ = false;
    int level_ = 0;
    std::vector<std::unique_ptr<node_t>> nodes_;

};

void print(std::string& out, const node_t* node);

// A node and the run of nodes like it (`link`) down its left operands, printed in one loop, so
// that a long run (a flat filter of many ORs, a long sum) costs no depth of calls: `open` once
// per node, the run's first operand, then from the innermost node out its `between`, its right
// operand and `close`, as the nested calls would write them.
template <class Between>
void print_run(std::string& out, const node_t* node, bool (*link)(const node_t&), const char* open, Between between,
               const char* close)
{
    std::vector<const node_t*> run;
    const node_t* first = node;
    for (; first != nullptr && link(*first); first = first->left) {
        run.push_back(first);
        out += open;
    }
    print(out, first);
    for (auto next = run.rbegin(); next != run.rend(); ++next) {
        out += between(**next);
        print(out, (*next)->right);
        out += close;
    }
}

void print(std::string& out, const node_t* node)
{
    if (node == nullptr)
        return;
    switch (node->kind) {
    case n_or:
    case n_and:
        // Each written " ( " left ") OR (" right " ) ".
        print_run(out, node, is_chain, " ( ",
                  [](const node_t& link) { return link.kind == n_or ? ") OR (" : ") AND ("; }, " ) ");
        break;
    case n_not:
        out += " NOT (";
        print(out, node->left);
        out += " ) ";
        break;
    case n_paren:
        out += " ( ";
        print(out, node->left);
        out += " ) ";
        break;
    case n_compare:
        print(out, node->left);
        out += node->text;
        print(out, node->right);
        break;
    case n_like:
        out += node->text;
        out += " ( ";
        print(out, node->left);
        out += ",";
        print(out, node->right);
        out += ", 0)";
        break;
    case n_in:
        out += " ( ";
        for (std::size_t i = 0; i < node->items.size(); ++i) {
            if (out.size() > max_output)
                throw not_translated_t{};
            if (i > 0)
                out += " OR ";
            print(out, node->left);
            out += " = ";
            print(out, node->items[i]);
        }
        out += " ) ";
        break;
    case n_call:
        out += node->text;
        out += " ( ";
        for (std::size_t i = 0; i < node->items.size(); ++i) {
            if (i > 0)
                out += ",";
            print(out, node->items[i]);
        }
        out += " ) ";
        break;
    case n_name:
        out += '"';
        out += node->text;
        out += '"';
        break;
    case n_literal:
        out += node->text;
        break;
    case n_plus:
    case n_minus:
    case n_times:
    case n_divide:
        if (node->right == nullptr) {
            // A sign: the engine takes one only at the start of a sum, so it gets parentheses.
            out += " ( ";
            out += node->text;
            print(out, node->left);
            out += " ) ";
        } else {
            print_run(
                out, node, is_arithmetic_link, "", [](const node_t& link) -> const std::string& { return link.text; },
                "");
        }
        break;
    }
}

// Characters below 0x80: each is one unit in either coding.
template <class Char>
std::size_t plain_characters(const std::basic_string<Char>& text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](Char c) {
        return static_cast<std::make_unsigned_t<Char>>(c) < 0x80;
    }));
}

// The written text as wide text, read as the engine reads its statements (lone surrogates and
// characters beyond the basic plane kept). Every plain character must come from a byte of its
// own: one spelt in a longer sequence (an overlong form, or a value past the last plane that
// keeps its low bits) passed the checks above as part of a name or string, and a quote or zero
// made of it would end that name or string in the wide text.
std::u16string wide_form(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::int64_t units = utf8_char_count(bytes, text.size());
    if (units < 0)
        throw_engine_error(not_translated);
    std::u16string wide(static_cast<std::size_t>(units), u'\0');
    const std::uint8_t* source = bytes;
    const std::int64_t written = utf8_to_utf16(wide.data(), &source, text.size(), wide.size() * 2);
    if (written != units * 2 || source != bytes + text.size() ||
        plain_characters(wide) != plain_characters(text))
        throw_engine_error(not_translated);
    return wide;
}

}  // namespace

SQLWhereDriver::SQLWhereDriver() = default;

SQLWhereDriver::~SQLWhereDriver() = default;

void SQLWhereDriver::forget_clause()
{
    text_ = "";
    length_ = 0;
}

void SQLWhereDriver::set_clause(const char16_t* text)
{
    // A set that fails leaves the empty clause, which does not translate: the previous clause
    // would be translated as if it were the new one.
    forget_clause();
    if (text == nullptr) {
        set_clause_utf8(nullptr);
        return;
    }
    const std::size_t units = std::char_traits<char16_t>::length(text);
    const std::size_t bytes = utf8_size_n(text, units);
    auto* copy = static_cast<char*>(arena_.alloc(bytes + 1));
    if (copy == nullptr)
        throw_engine_error("out of memory");
    const char16_t* source = text;
    const std::size_t written =
        utf16_to_utf8(reinterpret_cast<std::uint8_t*>(copy), &source, units, bytes + 1);
    copy[written] = '\0';
    text_ = copy;
    length_ = written;
}

void SQLWhereDriver::set_clause_utf8(const char* text)
{
    forget_clause();
    const std::size_t length = text != nullptr ? std::strlen(text) : 0;
    auto* copy = static_cast<char*>(arena_.alloc(length + 1));
    if (copy == nullptr)
        throw_engine_error("out of memory");
    if (length > 0)
        std::memcpy(copy, text, length);
    copy[length] = '\0';
    text_ = copy;
    length_ = length;
}

std::string SQLWhereDriver::written_text()
{
    scanner_t scanner(text_, length_, date_delimiter);
    std::string out;
    try {
        parser_t parser(*this, scanner);
        print(out, parser.clause());
    } catch (const not_translated_t&) {
        throw_engine_error(not_translated);
    }
    if (out.size() > max_output)
        throw_engine_error(not_translated);
    return out;
}

std::string SQLWhereDriver::translate_utf8()
{
    // Only whole UTF-8 text, which reads the same as wide text, reaches a statement.
    std::string out = written_text();
    wide_form(out);
    return out;
}

void SQLWhereDriver::translate(ravel::str_t& out)
{
    out = ravel::str_t();
    const std::u16string wide = wide_form(written_text());
    // The string type answers an empty text when it gets no room, and an empty condition would
    // select every row: running out of memory raises.
    out = whole_text(wide);
}

}  // namespace kvd
