/*
 * Reads number and money settings from the C library's locale tables and hands out copies of them.
 * A named locale is opened as a separate locale object; its texts are turned into UTF-8 and its
 * byte-coded numbers into ints, with defaults for what it leaves out. The user's settings are read
 * on first need and kept behind one mutex, next to an override that wins while it is set.
 */
#include "platform/locale.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <mutex>

namespace platform {

namespace {

// Converts a text of the locale's character set to UTF-8; bytes that do not convert are dropped.
std::string to_utf8(const char* text, const char* codeset)
{
    if (!text)
        return {};
    // ANSI_X3.4-1968 is the C library's name for plain ASCII, whose bytes are already valid UTF-8,
    // so neither name needs a conversion.
    if (!codeset || !*codeset || std::strcmp(codeset, "UTF-8") == 0 ||
        std::strcmp(codeset, "ANSI_X3.4-1968") == 0)
        return text;
    iconv_t cd = iconv_open("UTF-8", codeset);
    // With no converter for this character set the text is passed on unconverted.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return text;
    std::string out;
    char* in = const_cast<char*>(text);
    size_t in_left = std::strlen(text);
    char buffer[64];
    // E2BIG only means that the 64-byte buffer is full: its bytes are appended and the next pass
    // goes on where iconv left `in`.
    while (in_left > 0) {
        char* dst = buffer;
        size_t dst_left = sizeof buffer;
        const size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer, dst - buffer);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            ++in;  // skip the byte that does not convert
            --in_left;
        }
    }
    iconv_close(cd);
    return out;
}

// A grouping string of the C library ("\3\3", "\3\2"): sizes until a 0 (the last repeats) or
// CHAR_MAX (no more grouping, kept as the end of the list).
std::vector<int> to_grouping(const char* text)
{
    // "\3\2" becomes {3, 2}, which groups 1234567 as 12,34,567.
    std::vector<int> sizes;
    if (!text)
        return sizes;
    for (const char* p = text; *p; ++p) {
        const int size = static_cast<unsigned char>(*p);
        if (size <= 0 || size == CHAR_MAX || size > 9)
            break;
        sizes.push_back(size);
    }
    return sizes;
}

// Only the first byte counts, and 0 is a real value, not a missing one: "\2" gives 2, a byte of
// CHAR_MAX gives the fallback.
int to_int(const char* text, int fallback)
{
    if (!text)
        return fallback;
    // "Not given" is CHAR_MAX in the C library's tables, stored as the byte 0xFF here.
    const int value = static_cast<unsigned char>(text[0]);
    return value == CHAR_MAX || value == UCHAR_MAX ? fallback : value;
}

struct state_t {
    std::mutex mutex;
    std::optional<number_locale_t> user;      // guarded by mutex
    std::optional<number_locale_t> override;  // guarded by mutex
};

state_t& state()
{
    static state_t instance;
    return instance;
}

}  // namespace

std::optional<number_locale_t> read_number_locale(const char* name)
{
    // LC_CTYPE is included so that CODESET below names the character set of this locale's own
    // texts.
    locale_t loc = newlocale(LC_NUMERIC_MASK | LC_MONETARY_MASK | LC_CTYPE_MASK, name ? name : "",
                             static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0))
        return std::nullopt;
    const char* codeset = nl_langinfo_l(CODESET, loc);
    auto text = [&](nl_item item) { return to_utf8(nl_langinfo_l(item, loc), codeset); };
    auto number = [&](nl_item item, int fallback) { return to_int(nl_langinfo_l(item, loc), fallback); };

    number_locale_t result;
    result.decimal_point = text(RADIXCHAR);
    if (result.decimal_point.empty())
        result.decimal_point.assign(1, '.');
    result.thousands_sep = text(THOUSEP);
    result.grouping = to_grouping(nl_langinfo_l(__GROUPING, loc));
    result.currency_symbol = text(__CURRENCY_SYMBOL);
    result.mon_decimal_point = text(__MON_DECIMAL_POINT);
    // Needs decimal_point filled in first. The "C" locale has no money point and so gets ".".
    if (result.mon_decimal_point.empty())
        result.mon_decimal_point = result.decimal_point;
    result.mon_thousands_sep = text(__MON_THOUSANDS_SEP);
    result.mon_grouping = to_grouping(nl_langinfo_l(__MON_GROUPING, loc));
    result.positive_sign = text(__POSITIVE_SIGN);
    result.negative_sign = text(__NEGATIVE_SIGN);
    if (result.negative_sign.empty())
        result.negative_sign.assign(1, '-');
    result.frac_digits = number(__FRAC_DIGITS, -1);
    result.p_cs_precedes = number(__P_CS_PRECEDES, 1) != 0;
    result.n_cs_precedes = number(__N_CS_PRECEDES, 1) != 0;
    result.p_sep_by_space = number(__P_SEP_BY_SPACE, 0);
    result.n_sep_by_space = number(__N_SEP_BY_SPACE, 0);
    result.p_sign_posn = number(__P_SIGN_POSN, 1);
    result.n_sign_posn = number(__N_SIGN_POSN, 1);
    // The texts from nl_langinfo_l belong to loc, so it is freed only after all of them have been
    // copied into result.
    freelocale(loc);
    return result;
}

number_locale_t user_number_locale()
{
    state_t& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.override)
        return *s.override;
    // Kept for the rest of the process, so later changes to the environment are not seen. Setting
    // or ending an override leaves it alone.
    if (!s.user) {
        s.user = read_number_locale("");
        if (!s.user)
            s.user = read_number_locale("C");
        if (!s.user)
            s.user = number_locale_t();
    }
    return *s.user;
}

void set_number_locale_override(const number_locale_t* locale)
{
    state_t& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (locale)
        s.override = *locale;
    else
        s.override.reset();
}

}  // namespace platform
