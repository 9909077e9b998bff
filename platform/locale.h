// The user's regional number settings: decimal point, digit grouping and currency, as the
// user's locale gives them (LC_NUMERIC and LC_MONETARY, chosen by LC_ALL, LC_NUMERIC /
// LC_MONETARY and LANG in the environment). Reading them never changes the process's locale.
//
// Texts are UTF-8. Grouping lists group sizes from the decimal point leftwards; the last size
// repeats, and an empty list means no grouping.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct number_locale_t {
    // Numbers.
    std::string decimal_point = ".";
    std::string thousands_sep;
    std::vector<int> grouping;
    // Whether a number below 1 shows its "0" before the decimal point.
    bool leading_zero = true;

    // Money.
    std::string currency_symbol;
    std::string mon_decimal_point = ".";
    std::string mon_thousands_sep;
    std::vector<int> mon_grouping;
    std::string positive_sign;
    std::string negative_sign = "-";
    // Decimals of an amount; -1 when the locale does not say.
    int frac_digits = -1;
    // Whether the symbol comes before the amount, for positive and for negative amounts.
    bool p_cs_precedes = true;
    bool n_cs_precedes = true;
    // 0: no space between symbol and amount; 1: a space between them; 2: a space between the
    // symbol and the sign next to it.
    int p_sep_by_space = 0;
    int n_sep_by_space = 0;
    // Where the sign goes: 0 parentheses around amount and symbol, 1 before both, 2 after both,
    // 3 just before the symbol, 4 just after the symbol.
    int p_sign_posn = 1;
    int n_sign_posn = 1;
};

// The settings of a named locale ("C", "de_DE.UTF-8"; "" is the user's locale from the
// environment); nothing when the system does not know the locale.
std::optional<number_locale_t> read_number_locale(const char* name);

// The settings number formatting follows: the test override when one is set, else the user's
// locale (read once; "C" when the environment names an unknown locale). Thread-safe.
number_locale_t user_number_locale();

// Tests: makes user_number_locale answer a fixed copy of `locale`; null ends the override.
void set_number_locale_override(const number_locale_t* locale);

}  // namespace platform
