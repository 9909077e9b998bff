// The statement scanner against a model of its token rules written apart from it: random strings
// of tokens, their near misses and raw bytes, each token's code, value and location compared.
#include "db/lang/ttm_lexer.h"
#include "db/lang/tests/ttm_test_support.h"
#include "db/runtime/number_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kvd {
namespace {

using token = yy::ttm_parser::token;

// The token rules read on their own, position by position: every rule that matches at the
// position is measured, the longest wins and the earlier rule on a tie. Locations, values and the
// switch to page text follow the rules' words; a quote that closes nothing is its own token.
struct token_model_t {
    std::string s;      // the text; a page bracket's third character is replaced
    std::size_t i = 0;  // where the next token starts
    int line = 1, col = 1;
    bool page = false;    // reading page text
    std::string pending;  // page text since the last page token
    bool has_pending = false;
    std::vector<test::scanned_t> out;

    static bool digit(char c) { return c >= '0' && c <= '9'; }
    static bool starts_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    static bool continues_word(char c) { return starts_word(c) || digit(c); }
    char at(std::size_t j) const { return j < s.size() ? s[j] : '\0'; }
    bool end(std::size_t j) const { return j >= s.size(); }

    std::string loc(int bl, int bc, int el, int ec)
    {
        yy::location l;
        l.begin.line = bl;
        l.begin.column = bc;
        l.end.line = el;
        l.end.column = ec;
        return ttm_location_text("", l);
    }
    // Starts the token at the current column and moves the column past it, so a caller must not
    // also call advance for the same bytes. A length of 0 gives a bare position, such as ":1.5" at
    // column 5.
    void emit(int code, std::string value, std::size_t len)
    {
        const int bc = col;
        col += static_cast<int>(len);
        out.push_back({code, value, loc(line, bc, line, col)});
    }
    void advance(std::size_t len) { col += static_cast<int>(len); }

    // The pending page text as a page token of `len` bytes (values compare as the scanner's
    // zero-terminated texts do, so up to a zero byte).
    void page_token(std::size_t len)
    {
        // The page bytes have already moved the column, so the token's place covers just the
        // bracket that ended it: "abc<?ttm" gives the value "abc" at ":1.4-8".
        const std::string text = pending;
        pending.clear();
        has_pending = false;
        emit(token::TTM_HTMLSTR, text.c_str(), len);
    }

    // Length of the exponent at j with its sign, or 0 when no digit follows: "e+5" gives 3, "e+"
    // gives 0. That 0 is what leaves "1e" as the integer 1 and the word "e".
    std::size_t exponent_length(std::size_t j)
    {
        if (end(j) || (s[j] != 'e' && s[j] != 'E'))
            return 0;
        std::size_t k = j + 1;
        if (!end(k) && (s[k] == '+' || s[k] == '-'))
            ++k;
        std::size_t d = k;
        while (!end(d) && digit(s[d]))
            ++d;
        return d > k ? d - j : 0;
    }

    std::size_t word_length(std::size_t j)
    {
        if (end(j) || !starts_word(s[j]))
            return 0;
        std::size_t k = j + 1;
        while (!end(k) && continues_word(s[k]))
            ++k;
        return k - j;
    }

    // Tokens until the end (every step consumes at least one byte or ends).
    void run()
    {
        // The end may need two steps of its own, one for the last page token and one for the end
        // token. The bound lies above that and stops the run only if a step failed to move.
        for (std::size_t steps = 0; steps <= s.size() + 2; ++steps) {
            if (page ? !page_step() : !stmt_step())
                return;
        }
    }

    bool page_step()
    {
        if (end(i)) {
            if (has_pending) {
                page_token(0);
                return true;
            }
            emit(0, "", 0);
            return false;
        }
        // The page token goes out even when no page text came before the bracket, then with an
        // empty value. A shorter remainder compares unequal, so "<?tt" at the end stays page text.
        if (s.compare(i, 5, "<?ttm") == 0) {
            page_token(5);
            i += 5;
            page = false;
            return true;
        }
        if (s.compare(i, 2, "<?") == 0 && !end(i + 2) &&
            (s[i + 2] == '=' || s[i + 2] == '/' || s[i + 2] == 'V' || s[i + 2] == 'U')) {
            // Two bytes are consumed; the third is overwritten in s and left for the next
            // statement step. A text "<?V" thus gives an empty page token at ":1.1-2" and then '='
            // at column 3.
            const char back = (s[i + 2] == '=' || s[i + 2] == 'V') ? '=' : '/';
            page_token(2);
            i += 2;
            s[i] = back;
            page = false;
            return true;
        }
        pending += s[i];
        has_pending = true;
        advance(1);
        ++i;
        return true;
    }

    bool stmt_step()
    {
        if (end(i)) {
            emit(0, "", 0);
            return false;
        }
        const char c = s[i];
        // Every rule that matches here with its length, numbered as the rules are.
        struct cand {
            std::size_t len;
            int rule;
        };
        std::vector<cand> cands;
        {
            std::size_t k = i;
            while (!end(k) && (s[k] == ' ' || s[k] == '\t'))
                ++k;
            if (k > i)
                cands.push_back({k - i, 1});
        }
        for (const char* two : {"<>", "<=", ">=", ":="})
            if (s.compare(i, 2, two) == 0)
                cands.push_back({2, 2});
        // strchr also finds the string's closing zero, so without the second test a zero byte
        // would count as a symbol instead of falling to rule 16.
        if (std::strchr("!()*+,-./:;<=>[]{}", c) != nullptr && c != '\0')
            cands.push_back({1, 3});
        if (s.compare(i, 2, "--") == 0) {
            std::size_t k = i + 2;
            while (!end(k) && s[k] != '\n')
                ++k;
            cands.push_back({k - i, 4});
        }
        if (c == '\\')
            cands.push_back({1, 5});
        if (s.compare(i, 2, "/*") == 0)
            cands.push_back({2, 6});
        {
            std::size_t k = i;
            while (!end(k) && digit(s[k]))
                ++k;
            if (k > i)
                cands.push_back({k - i, 7});
        }
        {
            // Dots may repeat within the run, so "1..2" is a single float of length 4, while "..."
            // has no digit and becomes single symbols. Without a dot an exponent is required:
            // "12e3" measures 4 here against 2 for rule 7, and "12" stays an integer.
            std::size_t k = i;
            bool d = false, dot = false;
            while (!end(k) && (digit(s[k]) || s[k] == '.')) {
                if (s[k] == '.')
                    dot = true;
                else
                    d = true;
                ++k;
            }
            if (d && dot)
                cands.push_back({k - i + exponent_length(k), 8});
            else if (d && exponent_length(k) > 0)
                cands.push_back({k - i + exponent_length(k), 8});
        }
        if (c == '\n')
            cands.push_back({1, 9});
        if (std::size_t w = word_length(i))
            cands.push_back({w, 10});
        if (c == '"') {
            std::size_t k = i + 1;
            while (!end(k) && s[k] != '"' && s[k] != '\n')
                ++k;
            if (!end(k) && s[k] == '"')
                cands.push_back({k + 1 - i, 11});
        }
        if (c == '\'') {
            // best remembers the last quote that could close the literal, while a doubled quote
            // carries the search on. In "'it''s" no further quote is found after the pair, so best
            // stays 4 and the token is "'it'". A backslash does not escape a quote.
            std::size_t best = 0;
            std::size_t k = i + 1;
            for (;;) {
                if (end(k) || s[k] == '\n')
                    break;
                if (s[k] == '\'') {
                    best = k + 1 - i;
                    if (!end(k + 1) && s[k + 1] == '\'') {
                        k += 2;
                        continue;
                    }
                    break;
                }
                ++k;
            }
            if (best > 0)
                cands.push_back({best, 12});
        }
        if (c == '[') {
            // "[a:b]" is two names of length 1 and three marks, so 5 bytes. A blank or a third
            // name breaks the match, and '[' then falls to rule 3.
            std::size_t w1 = word_length(i + 1);
            if (w1 > 0 && at(i + 1 + w1) == ':') {
                std::size_t w2 = word_length(i + 2 + w1);
                if (w2 > 0 && at(i + 2 + w1 + w2) == ']' && !end(i + 2 + w1 + w2))
                    cands.push_back({w1 + w2 + 3, 13});
            }
        }
        if (s.compare(i, 2, "?>") == 0)
            cands.push_back({2, 14});
        if (c == '\'' || c == '"')
            cands.push_back({1, 15});
        // Matches any byte, so cands is never empty and cands[0] below exists.
        cands.push_back({1, 16});
        cand best = cands[0];
        // The strict comparison keeps the earlier entry on a tie, which relies on entries being
        // added in rule order: a lone quote matches rules 15 and 16 at length 1, and 15 wins.
        for (const cand& x : cands)
            if (x.len > best.len)
                best = x;
        const std::string text = s.substr(i, best.len);
        const std::size_t len = best.len;
        switch (best.rule) {
            case 1:
            case 4:
            case 5:
            case 16:
                advance(len);
                break;
            case 2:
                emit(text == "<>"   ? token::TTM_NEQ
                     : text == "<=" ? token::TTM_LE
                     : text == ">=" ? token::TTM_GE
                                    : token::TTM_ASSIGN,
                     "", len);
                break;
            case 3:
            case 15:
                emit(static_cast<unsigned char>(c), "", len);
                break;
            case 6: {
                advance(2);
                std::size_t k = i + 2;
                for (;;) {
                    if (end(k)) {
                        i = k;
                        emit(0, "", 0);
                        return false;
                    }
                    if (s.compare(k, 2, "*/") == 0) {
                        advance(2);
                        k += 2;
                        break;
                    }
                    if (s[k] == '\n') {
                        ++line;
                        col = 1;
                        ++k;
                        continue;
                    }
                    advance(1);
                    ++k;
                }
                i = k;
                return true;
            }
            case 7: {
                std::int64_t v = 0;
                // The limit is tested after each digit, so v cannot overflow 64 bits however long
                // the literal is, and leading zeros do no harm. 2147483648 ends the run with code
                // -1 and no location, the form scan_text gives a thrown message.
                for (char d : text) {
                    v = v * 10 + (d - '0');
                    if (v > INT32_MAX) {
                        out.push_back({-1, "integer literal out of range", ""});
                        return false;
                    }
                }
                emit(token::TTM_INTEGER_LITERAL, std::to_string(v), len);
                break;
            }
            case 8: {
                char buffer[40];
                std::snprintf(buffer, sizeof buffer, "%g", parse_double(text.c_str()));
                emit(token::TTM_FLOAT_LITERAL, buffer, len);
                break;
            }
            case 9:
                ++line;
                col = 1;
                break;
            case 10: {
                std::string up;
                // Lookup uses the first 15 characters: "same_heading_asx" has 16, is cut to
                // SAME_HEADING_AS and counts as that keyword, with the cut word as its value but a
                // length of 16. One-letter words are not looked up.
                for (std::size_t k = 0; k < text.size() && k < 15; ++k)
                    up += (text[k] >= 'a' && text[k] <= 'z') ? static_cast<char>(text[k] - 32) : text[k];
                const int code = up.size() >= 2 ? ttm_keyword_code(up.c_str()) : 0;
                if (code != 0)
                    emit(code, up, len);
                else
                    emit(token::TTM_IDENTIFIER, text.c_str(), len);
                break;
            }
            case 11:
            case 12:
                // The outer quotes go, but a doubled quote inside stays doubled: "'it''s'" has the
                // value "it''s". c_str cuts the value at a zero byte, as for page text.
                emit(best.rule == 11 ? token::TTM_IDENTIFIER : token::TTM_STRING_LITERAL,
                     text.substr(1, text.size() - 2).c_str(), len);
                break;
            case 13:
                emit(token::TTM_IDENTIFIER, text, len);
                break;
            case 14:
                // Clearing has_pending means that a text ending right after "?>" gives no page
                // token.
                advance(2);
                pending.clear();
                has_pending = false;
                page = true;
                break;
        }
        i += len;
        return true;
    }
};

// Tokens as "code[value]location", bytes outside printable ASCII as \xNN.
std::string shown(const std::vector<test::scanned_t>& tokens)
{
    std::string text;
    for (const auto& t : tokens) {
        text += std::to_string(t.code) + "[";
        // The unsigned type matters: a negative char would reach "%02X" sign-extended to eight hex
        // digits and be cut by the buffer.
        for (unsigned char c : t.value + "]" + t.location + " ") {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, c >= 32 && c < 127 ? "%c" : "\\x%02X", c);
            text += escaped;
        }
    }
    return text;
}

// Pieces that sit at the edges of the rules: keywords by their first 15 characters, literals at
// their limits (the largest integer and one past it, exponents with and without digits, runs of
// dots), quotes that close and quotes that do not, comments left open at the end, script
// brackets, bytes that are not UTF-8, zero bytes.
const char* const pieces[] = {
    "select", "SeLeCt", "same_heading_asx", "selectedcolumns", "THE_", "a", "_b1", "1", "12", "2147483647",
    "2147483648", "0000000000002", "1.", ".5", "1..2", "1.5.5", "1e", "1e5", "1E+5", "1e-5", "12e3", "1.5e5e5",
    "0x10", ".", "..", "...", "e", "E5", "'", "''", "'it''s'", "'a\\'b'", "\"", "\"q\"", "\"\"", "[a:b]", "[a]", "[ab]", "[a:b:c]", "[a: b]",
    "[a:b", "[", "]", ":", ":=", "<", ">", "<>", "<=", ">=", "=", "!", "--", "-- c", "-", "/*", "*/", "/", "*",
    "\\", "?>", "<?ttm", "<?=", "<?/", "<?V", "<?U", "<?", "?", "\n", "\t", " ", "  ", "\r", "#", "$", "%", "&",
    "@", "^", "|", "~", "`", "{", "}", "(", ")", ",", ";", "+", "\x7f", "\xC3\xA9", "\xFF", "\x80", "1.e5",
    "5..e", ".e5", "9e99999", "1e-99999", "123456789012345678901234567890.5", "0.000000000000000000001e21",
};

TEST(ScannerAudit37, TokensFollowTheirRulesInRandomTexts)
{
    // A fixed seed, with plain remainders instead of library distributions, gives the same texts
    // on every run, so a difference can be reproduced.
    std::mt19937 random(37);
    constexpr std::size_t piece_count = sizeof pieces / sizeof pieces[0];
    int differences = 0;
    for (int i = 0; i < 10000 && differences < 5; ++i) {
        std::string text;
        for (int k = static_cast<int>(random() % 12); k > 0; --k) {
            // The two values past the table add a zero byte, which a C string in the table could
            // not carry, and a random byte.
            const std::size_t which = random() % (piece_count + 2);
            if (which == piece_count)
                text += '\0';
            else if (which == piece_count + 1)
                text += static_cast<char>(random() % 256);
            else
                text += pieces[which];
            // Two times in three no blank follows, so neighbours can merge: "<" and ">" become
            // "<>", and "1" and ".5" become one float.
            if (random() % 3 == 0)
                text += ' ';
        }
        const bool page = i % 4 == 0;
        token_model_t model;
        model.s = text;
        model.page = page;
        model.run();
        const auto scanned = test::scan_text(text, page);
        bool same = scanned.size() == model.out.size();
        for (std::size_t k = 0; same && k < scanned.size(); ++k)
            same = scanned[k].code == model.out[k].code && scanned[k].value == model.out[k].value &&
                   scanned[k].location == model.out[k].location;
        // Page text that is not UTF-8 fails where its token is made, which the model leaves to
        // the text coder: the tokens before it must agree.
        if (!same && !scanned.empty() && scanned.back().code == -1 &&
            scanned.back().value == "malformed UTF-8 text") {
            // The model does not check the encoding and may run on, so its list may be longer.
            // With three scanned tokens the first two are compared and the failure itself is left
            // out.
            same = scanned.size() <= model.out.size();
            for (std::size_t k = 0; same && k + 1 < scanned.size(); ++k)
                same = scanned[k].code == model.out[k].code && scanned[k].value == model.out[k].value &&
                       scanned[k].location == model.out[k].location;
        }
        if (!same) {
            ++differences;
            ADD_FAILURE() << (page ? "page: " : "statements: ") << shown({{0, text, ""}})
                          << "\n scanned: " << shown(scanned) << "\n   rules: " << shown(model.out);
        }
    }
}

}  // namespace
}  // namespace kvd
