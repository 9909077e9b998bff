// Random inputs from fixed seeds through the scanner, the parser and the SQL WHERE translator:
// none may crash, hang or leak (the sanitizer build checks the last), and whatever the
// translator accepts must be a condition the engine's parser accepts.
#include "db/lang/sql_where.h"

#include "db/lang/tests/ttm_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kvd {
namespace {

// The text is between 0 and max_length bytes long, both ends included, so an empty text can come
// up. About eight bytes in ten come from the table, the rest from the whole range 1 to 255.
std::string random_bytes(std::mt19937& random, std::size_t max_length)
{
    // Mostly printable text with the characters that matter to the scanners, some raw bytes.
    static const char interesting[] = "<?ttm>=/\\'\"[]:;-*\n\r\t ()e.0123456789abcXYZ_%#!|{},";
    std::uniform_int_distribution<std::size_t> length(0, max_length);
    std::uniform_int_distribution<int> pick(0, 9);
    // Starting at 1 keeps zero bytes out: the translator test passes its text on through c_str(),
    // where a zero byte would cut it short.
    std::uniform_int_distribution<int> byte(1, 255);
    // Both bounds are inclusive and sizeof counts the closing zero, so the last real character is
    // at sizeof - 2: for "abc", sizeof is 4 and the last index 2.
    std::uniform_int_distribution<std::size_t> which(0, sizeof interesting - 2);
    std::string text(length(random), ' ');
    for (char& c : text)
        c = pick(random) < 8 ? interesting[which(random)] : static_cast<char>(byte(random));
    return text;
}

// count must be at least 1, since count - 1 would wrap around at 0. Drawing no words gives an
// empty text.
std::string random_words(std::mt19937& random, const char* const* words, std::size_t count,
                         std::size_t max_words)
{
    std::uniform_int_distribution<std::size_t> length(0, max_words);
    std::uniform_int_distribution<std::size_t> which(0, count - 1);
    std::string text;
    for (std::size_t n = length(random); n > 0; --n) {
        text += words[which(random)];
        // The space keeps neighbours apart: "1" and "1.5" would otherwise run together as "11.5".
        text += ' ';
    }
    return text;
}

// Whole tokens, so that the texts get past the scanner and exercise the grammar; 99999999999 does
// not fit in 32 bits.
const char* const statement_words[] = {
    "select", "t", "where", "x", "=", "1", "1.5", "'s'", "(", ")", "{", "}", "[", "]", ",", ";",
    "AND", "OR", "NOT", "+", "-", "*", "/", "<>", ">=", ":=", "CHEW", "HOOK", "JOIN", "UNION",
    "RENAME", "AS", "PREFIX", "IF", "THEN", "ELSE", "END", "WHILE", "DO", "FOR", "CALL", "f",
    "VAR", "REAL", "KEY", "RELATION", "TUPLE", "INTEGER", "CHAR", "CREATE", "INDEX", "OF",
    "INSERT", "DELETE", "UPDATE", "SET", "JOINX", "WITH", "ORDER", "ASC", "DROP", "TYPE",
    "POSSREP", "CASE", "WHEN", "RETURN", "LEAVE", "ALL", "BUT", "[a:b]", "<?ttm", "?>", "99999999999",
};

const char* const sql_words[] = {
    "a", "\"b c\"", "[d]", "t.a", "1", "2.5", "1e3", "'x'", "'%'", "''", "NULL", "=", "<>", "<",
    ">=", "AND", "OR", "NOT", "IN", "(", ")", ",", "BETWEEN", "LIKE", "IS", "+", "-", "*", "/",
    "upper", "mod", "DATE", ".", "SELECT",
};

TEST(RandomInput, ScannerAndParserSurviveRandomBytes)
{
    // The fixed seed makes a failure repeat on the next run with the same standard library;
    // another library's distributions may draw other texts.
    std::mt19937 random(26);
    for (int i = 0; i < 1500; ++i) {
        const std::string text = random_bytes(random, 120);
        // Odd rounds read the text as a page, even ones as statements.
        const bool page = (i & 1) != 0;
        const auto tokens = test::scan_text(text, page);
        ASSERT_FALSE(tokens.empty());
        EXPECT_TRUE(tokens.back().code == 0 || tokens.back().code == -1) << text;
        const auto outcome = test::parse_text(text, page);
        if (outcome.result != 0) {
            EXPECT_FALSE(outcome.errors.empty()) << text;
        }
    }
}

TEST(RandomInput, ParserSurvivesRandomStatements)
{
    std::mt19937 random(2026);
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = random_words(random, statement_words, std::size(statement_words), 25);
        const auto outcome = test::parse_text(text, (i % 5) == 0);
        if (outcome.result == 0) {
            ++accepted;
        } else {
            // Exactly one error line.
            EXPECT_EQ(outcome.errors.find('\n'), outcome.errors.size() - 1) << text;
        }
    }
    // With no text accepted, the loop would have tried nothing but the error path.
    EXPECT_GT(accepted, 0);
}

TEST(RandomInput, TranslatorOutputAlwaysParses)
{
    std::mt19937 random(150);
    int translated = 0;
    for (int i = 0; i < 4000; ++i) {
        // One clause in four is raw bytes; the rest are up to 12 words, which form a valid
        // condition far more often.
        const std::string clause = (i % 4) == 0 ? random_bytes(random, 60)
                                                : random_words(random, sql_words, std::size(sql_words), 12);
        SQLWhereDriver driver;
        driver.set_clause_utf8(clause.c_str());
        std::string text;
        try {
            text = driver.translate_utf8();
        } catch (const char* message) {
            // A refusal is a normal outcome, but only with this message.
            EXPECT_STREQ(message, "SQL WHERE clause not translated");
            continue;
        }
        ++translated;
        // The translation is a bare condition, so it needs a statement around it to be parsed.
        const auto outcome = test::parse_text("select t where " + text + ";");
        EXPECT_EQ(outcome.result, 0) << clause << "\n=> " << text << "\n" << outcome.errors;
    }
    // Refused clauses skip the parse check, so this keeps the test from passing on refusals alone.
    EXPECT_GT(translated, 100);
}

}  // namespace
}  // namespace kvd
