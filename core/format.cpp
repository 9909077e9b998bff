#include "core/format.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace ravel {

out_str_stream::~out_str_stream() = default;

void out_str_stream_buf::put(const char16_t* text) {
    if (!text)
        return;
    for (; *text; ++text)
        put(*text);
}

void out_str_stream_buf::put(char16_t unit) {
    if (count < capacity - 1)
        buffer[count++] = unit;
}

void out_str_stream_count::put(const char16_t* text) {
    if (!text)
        return;
    for (; *text; ++text)
        ++count;
}

void out_str_stream_count::put(char16_t) { ++count; }

namespace {

enum flag_bits : unsigned {
    flag_space = 1,   // " ": a blank in front of a non-negative signed value
    flag_alt = 2,     // "#": alternate form (radix prefix, kept decimal point)
    flag_plus = 4,    // "+": a plus sign in front of a non-negative value
    flag_left = 8,    // "-": left-justify within the width
    flag_zero = 16,   // "0": pad with zeros instead of blanks
};

enum modifier_bits : unsigned {
    modifier_short = 1,  // "h": 16-bit integer
    modifier_long = 2,   // "l": 64-bit integer
    modifier_none = 4,   // "L": accepted, no effect
};

// Width and precision numbers are clamped so that reading them and adding them up cannot
// overflow; no real format comes near this.
constexpr int max_field = 1 << 24;

struct spec_t {
    unsigned flags = 0;
    unsigned modifiers = 0;
    int width = 0;
    int precision = -1;  // -1: absent
};

// Reads the arguments in order; a missing argument is reported as null.
class arg_reader_t {
public:
    explicit arg_reader_t(std::span<const format_arg_t> args) : args_(args) {}
    const format_arg_t* next() { return next_ < args_.size() ? &args_[next_++] : nullptr; }

private:
    std::span<const format_arg_t> args_;
    std::size_t next_ = 0;
};

// The integer an argument stands for as 64 bits: integers and addresses as they are, a floating
// value truncated toward zero (0 when out of range), anything else 0.
std::uint64_t integer_value(const format_arg_t* arg) {
    if (!arg)
        return 0;
    if (arg->kind() == format_arg_t::kind_t::floating) {
        const double v = arg->real();
        return std::fabs(v) < 9.2e18 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) : 0;
    }
    return arg->integer();
}

// The value of a "*" width or precision: the argument read as a 32-bit int.
int star_value(const format_arg_t* arg) {
    return static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(integer_value(arg))));
}

double floating_value(const format_arg_t* arg) {
    if (!arg)
        return 0.0;
    switch (arg->kind()) {
    case format_arg_t::kind_t::floating:
        return arg->real();
    case format_arg_t::kind_t::signed_integer:
        return static_cast<double>(static_cast<std::int64_t>(arg->integer()));
    case format_arg_t::kind_t::unsigned_integer:
        return static_cast<double>(arg->integer());
    default:
        return 0.0;
    }
}

// Writes n copies of unit; returns n (0 for a negative n).
int put_repeated(out_str_stream& out, char16_t unit, int n) {
    for (int i = 0; i < n; ++i)
        out.put(unit);
    return n > 0 ? n : 0;
}

int put_ascii(out_str_stream& out, std::string_view text) {
    for (char c : text)
        out.put(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return static_cast<int>(text.size());
}

// The C library's printf text of one conversion, built from the checked spec and passed one value
// of the type the conversion expects. The decimal point of the process locale, which only
// floating conversions write, becomes ".".
template <class T>
std::string c_conversion_text(const spec_t& spec, const char* length_modifier, char conversion, T value) {
    static constexpr char flag_set[] = " #+-0";  // same order as flag_bits
    std::string conversion_spec = "%";
    for (int bit = 0; bit < 5; ++bit) {
        if (spec.flags & (1u << bit))
            conversion_spec += flag_set[bit];
    }
    if (spec.width > 0)
        conversion_spec += std::to_string(spec.width);
    if (spec.precision >= 0) {
        conversion_spec += '.';
        conversion_spec += std::to_string(spec.precision);
    }
    conversion_spec += length_modifier;
    conversion_spec += conversion;

    const int length = std::snprintf(nullptr, 0, conversion_spec.c_str(), value);
    if (length <= 0)
        return std::string();
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), conversion_spec.c_str(), value);
    text.resize(static_cast<std::size_t>(length));

    if constexpr (std::is_floating_point_v<T>) {
        const char* point = std::localeconv()->decimal_point;
        if (point && std::strcmp(point, ".") != 0 && *point) {
            const std::size_t at = text.find(point);
            if (at != std::string::npos) {
                // The locale's point may be longer than one byte.
                std::string fixed(text, 0, at);
                fixed += '.';
                fixed.append(text, at + std::strlen(point), std::string::npos);
                text.swap(fixed);
            }
        }
    }
    return text;
}

int format_integer(out_str_stream& out, char16_t conversion, const spec_t& spec, const format_arg_t* arg,
                   format_rules_t rules) {
    const bool is_signed = conversion == u'd' || conversion == u'i';
    const std::uint64_t raw = integer_value(arg);
    std::uint64_t value;
    bool negative = false;
    bool alt = (spec.flags & flag_alt) != 0;

    if (conversion == u'p' && !(spec.modifiers & modifier_long) &&
        !(arg && arg->kind() == format_arg_t::kind_t::address)) {
        // A 32-bit value printed as an address is sign-extended to 64 bits.
        value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(raw)));
    } else if (spec.modifiers & modifier_long || conversion == u'p') {
        value = raw;
    } else if (spec.modifiers & modifier_short) {
        value = is_signed ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(raw)))
                          : (raw & 0xFFFF);
    } else {
        value = is_signed ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(raw)))
                          : (raw & 0xFFFFFFFF);
    }
    if (is_signed && static_cast<std::int64_t>(value) < 0) {
        negative = true;
        value = 0 - value;
    }

    if (rules == format_rules_t::c_printf) {
        // The value is already narrowed to the width its modifier names, so printing it at 64 bits
        // gives the narrow conversion's text.
        if (conversion == u'p') {
            // Only "-" and the width are defined for an address.
            spec_t address_spec;
            address_spec.flags = spec.flags & flag_left;
            address_spec.width = spec.width;
            return put_ascii(out, c_conversion_text(address_spec, "", 'p',
                                                    reinterpret_cast<const void*>(static_cast<std::uintptr_t>(value))));
        }
        if (is_signed) {
            const long long signed_value =
                negative ? (value == (1ull << 63) ? LLONG_MIN : -static_cast<long long>(value))
                         : static_cast<long long>(value);
            return put_ascii(out, c_conversion_text(spec, "ll", 'd', signed_value));
        }
        return put_ascii(out, c_conversion_text(spec, "ll", static_cast<char>(conversion),
                                                static_cast<unsigned long long>(value)));
    }

    const char* sign = "";
    if (is_signed) {
        if (negative)
            sign = "-";
        else if (spec.flags & flag_plus)
            sign = "+";
        else if (spec.flags & flag_space)
            sign = " ";
    }

    unsigned radix = 10;
    const char* digit_set = "0123456789";
    const char* prefix = "";
    switch (conversion) {
    case u'o':
        radix = 8;
        prefix = "0";
        break;
    case u'x':
        radix = 16;
        digit_set = "0123456789abcdef";
        prefix = "0x";
        break;
    case u'X':
        radix = 16;
        digit_set = "0123456789ABCDEF";
        prefix = "0X";
        break;
    case u'p':
        radix = 16;
        digit_set = "0123456789ABCDEF";
        prefix = "0X";
        alt = true;
        break;
    default:
        break;
    }

    char digits[64];  // most significant first; 64 octal digits are more than 64 bits need
    int digit_count = 0;
    if (!(spec.precision == 0 && value == 0)) {
        char reversed[64];
        std::uint64_t v = value;
        do {
            reversed[digit_count++] = digit_set[v % radix];
            v /= radix;
        } while (v != 0);
        for (int i = 0; i < digit_count; ++i)
            digits[i] = reversed[digit_count - 1 - i];
    }

    const int precision_zeros = spec.precision > digit_count ? spec.precision - digit_count : 0;
    if (!alt || value == 0 || (radix == 8 && (precision_zeros > 0 || (digit_count > 0 && digits[0] == '0'))))
        prefix = "";

    const std::string_view sign_text(sign), prefix_text(prefix), digit_text(digits, digit_count);
    const int length = static_cast<int>(sign_text.size() + prefix_text.size()) + precision_zeros + digit_count;
    const int padding = spec.width > length ? spec.width - length : 0;

    int count = 0;
    if (spec.flags & flag_left) {
        count += put_ascii(out, sign_text) + put_ascii(out, prefix_text);
        count += put_repeated(out, u'0', precision_zeros) + put_ascii(out, digit_text);
        count += put_repeated(out, u' ', padding);
    } else if ((spec.flags & flag_zero) && spec.precision <= 0) {
        count += put_ascii(out, sign_text) + put_ascii(out, prefix_text);
        count += put_repeated(out, u'0', padding) + put_ascii(out, digit_text);
    } else {
        count += put_repeated(out, u' ', padding);
        count += put_ascii(out, sign_text) + put_ascii(out, prefix_text);
        count += put_repeated(out, u'0', precision_zeros) + put_ascii(out, digit_text);
    }
    return count;
}

int format_character(out_str_stream& out, const spec_t& spec, const format_arg_t* arg) {
    const bool has_unit = arg && arg->is_integer();
    const int padding = spec.width > 1 ? spec.width - 1 : 0;
    int count = 0;
    if (!(spec.flags & flag_left))
        count += put_repeated(out, u' ', padding);
    if (has_unit) {
        out.put(static_cast<char16_t>(arg->integer() & 0xFFFF));
        ++count;
    }
    if (spec.flags & flag_left)
        count += put_repeated(out, u' ', padding);
    return count;
}

// A text argument may be longer than an int counts.
std::int64_t format_text(out_str_stream& out, const spec_t& spec, const format_arg_t* arg) {
    const char16_t* text = arg ? arg->text() : nullptr;
    std::int64_t length = 0;
    if (text) {
        while (text[length] && (spec.precision < 0 || length < spec.precision))
            ++length;
    }
    const int padding = spec.width > length ? spec.width - static_cast<int>(length) : 0;
    std::int64_t count = 0;
    if (!(spec.flags & flag_left))
        count += put_repeated(out, u' ', padding);
    for (std::int64_t i = 0; i < length; ++i)
        out.put(text[i]);
    count += length;
    if (spec.flags & flag_left)
        count += put_repeated(out, u' ', padding);
    return count;
}

// The decimal digits of a finite non-negative value: its 17-significant-digit form, rounded to
// `significant` digits half up, digits beyond the 17th being 0. `exponent` is the decimal
// exponent of the first digit (value = d.ddd * 10^exponent); it is 0 for zero.
struct decimal_digits_t {
    std::string digits;
    int exponent = 0;
};

decimal_digits_t decimal_digits(double value, int significant) {
    // std::to_chars is locale-independent and gives the correctly rounded 17-digit form
    // "d.dddddddddddddddde[+-]xx".
    char text[40];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, 16);
    const std::string_view form(text, static_cast<std::size_t>(result.ptr - text));
    const std::size_t e = form.find('e');

    decimal_digits_t d;
    std::string all;
    all += form[0];
    all.append(form.substr(2, e - 2));
    std::from_chars(form.data() + e + (form[e + 1] == '+' ? 2 : 1), form.data() + form.size(), d.exponent);

    const std::size_t n = static_cast<std::size_t>(significant);
    if (n >= all.size()) {
        d.digits = all;
        d.digits.append(n - all.size(), '0');
        return d;
    }
    d.digits = all.substr(0, n);
    if (all[n] >= '5') {
        std::size_t i = n;
        while (i > 0 && d.digits[i - 1] == '9')
            d.digits[--i] = '0';
        if (i > 0) {
            ++d.digits[i - 1];
        } else {
            // 9.99 rounded up to 10.0: one more power of ten.
            d.digits[0] = '1';
            ++d.exponent;
        }
    }
    return d;
}

bool all_zero(const std::string& digits) { return digits.find_first_not_of('0') == std::string::npos; }

// "+" or "-" and at least min_digits digits.
std::string exponent_text(int exponent, int min_digits) {
    char buffer[16];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, exponent < 0 ? -exponent : exponent).ptr;
    std::string digits(buffer, end);
    if (static_cast<int>(digits.size()) < min_digits)
        digits.insert(0, static_cast<std::size_t>(min_digits) - digits.size(), '0');
    return (exponent < 0 ? "-" : "+") + digits;
}

// "e" and "E": precision + 1 significant digits in exponent form.
std::string exponent_form(double magnitude, char16_t conversion, const spec_t& spec, int precision) {
    const decimal_digits_t d = decimal_digits(magnitude, precision + 1);
    std::string text(1, d.digits[0]);
    if (precision > 0 || (spec.flags & flag_alt))
        text += '.';
    text.append(d.digits, 1);
    text += conversion == u'E' ? 'E' : 'e';
    text += exponent_text(all_zero(d.digits) ? 0 : d.exponent, 2);
    return text;
}

// "f", "g" and "G": N significant digits, fixed or exponent form by the first digit's exponent,
// trailing fraction zeros removed, the decimal point kept.
std::string significant_form(double magnitude, char16_t conversion, const spec_t& spec, int precision) {
    const long long wanted = static_cast<long long>(spec.width) + (precision > 1 ? precision : 1);
    const int n = static_cast<int>(wanted < max_field ? wanted : max_field);
    const decimal_digits_t d = decimal_digits(magnitude, n);
    std::string text;
    std::size_t exponent_at = std::string::npos;
    if (d.exponent < -1 || d.exponent >= n) {
        text += d.digits[0];
        if (n > 1) {
            text += '.';
            text.append(d.digits, 1);
        }
        exponent_at = text.size();
        text += conversion == u'G' ? 'E' : 'e';
        text += exponent_text(d.exponent, 3);
    } else if (d.exponent == -1) {
        text = "0.";
        text += d.digits;
    } else {
        const std::size_t whole = static_cast<std::size_t>(d.exponent) + 1;
        text.assign(d.digits, 0, whole);
        if (whole < d.digits.size()) {
            text += '.';
            text.append(d.digits, whole);
        }
    }

    const std::size_t point = text.find('.');
    const std::size_t fraction_end = exponent_at == std::string::npos ? text.size() : exponent_at;
    if (point != std::string::npos && point < fraction_end) {
        std::size_t keep = fraction_end;
        while (keep > point + 1 && text[keep - 1] == '0')
            --keep;
        text.erase(keep, fraction_end - keep);
    } else if (spec.flags & flag_alt) {
        text.insert(exponent_at == std::string::npos ? text.size() : exponent_at, 1, '.');
    }
    return text;
}

int format_floating(out_str_stream& out, char16_t conversion, const spec_t& spec, const format_arg_t* arg,
                    format_rules_t rules) {
    const double value = floating_value(arg);
    if (rules == format_rules_t::c_printf)
        return put_ascii(out, c_conversion_text(spec, "", static_cast<char>(conversion), value));
    const int precision = spec.precision < 0 ? 6 : spec.precision;
    std::string text;
    if (std::isnan(value)) {
        text = "nan";
    } else if (std::isinf(value)) {
        text = "inf";
    } else if (conversion == u'e' || conversion == u'E') {
        text = exponent_form(std::fabs(value), conversion, spec, precision);
    } else {
        text = significant_form(std::fabs(value), conversion, spec, precision);
    }
    if (value < 0)
        text.insert(0, 1, '-');
    else if ((spec.flags & flag_plus) && !std::isnan(value))
        text.insert(0, 1, '+');

    const int length = static_cast<int>(text.size());
    const int padding = spec.width > length ? spec.width - length : 0;
    int count = 0;
    if (spec.flags & flag_left) {
        count += put_ascii(out, text) + put_repeated(out, u' ', padding);
    } else {
        // Zero padding goes in front of the sign as well.
        count += put_repeated(out, (spec.flags & flag_zero) && std::isfinite(value) ? u'0' : u' ', padding);
        count += put_ascii(out, text);
    }
    return count;
}

// A count past what an int holds is stored as INT_MAX (the call then returns -1).
void store_count(const format_arg_t* arg, std::int64_t count) {
    if (!arg)
        return;
    const int stored = static_cast<int>(std::min<std::int64_t>(count, std::numeric_limits<int>::max()));
    if (int* target = arg->int_target())
        *target = stored;
    else if (short* target = arg->short_target())
        *target = static_cast<short>(stored);
}

bool is_one_of(char16_t unit, const char* set) {
    return unit != 0 && unit < 256 && std::strchr(set, static_cast<char>(unit)) != nullptr;
}

unsigned bit_of(char16_t unit, const char* set) {
    return 1u << (std::strchr(set, static_cast<char>(unit)) - set);
}

// Reads decimal digits at p, clamped to max_field; leaves p after them.
int read_number(const char16_t*& p) {
    int n = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        if (n < max_field)
            n = n * 10 + (*p - u'0');
    }
    return n < max_field ? n : max_field;
}

int clamp_field(int n) { return n > max_field ? max_field : (n < -max_field ? -max_field : n); }

}  // namespace

int vformat(out_str_stream& out, const char16_t* format, std::span<const format_arg_t> args,
            format_rules_t rules) {
    if (!format)
        return 0;
    static constexpr char flag_set[] = " #+-0";  // order gives flag_bits
    static constexpr char modifier_set[] = "hlL";  // order gives modifier_bits
    arg_reader_t reader(args);
    // Each conversion writes at most a few clamped fields, or one text argument, so 64 bits
    // cannot overflow; the int result may.
    std::int64_t count = 0;
    const char16_t* p = format;
    while (*p) {
        if (*p != u'%') {
            out.put(*p++);
            ++count;
            continue;
        }
        ++p;
        spec_t spec;
        while (is_one_of(*p, flag_set))
            spec.flags |= bit_of(*p++, flag_set);
        if (*p == u'*') {
            ++p;
            const int width = clamp_field(star_value(reader.next()));
            if (width < 0)
                spec.flags |= flag_left;
            spec.width = width < 0 ? -width : width;
        } else {
            spec.width = read_number(p);
        }
        if (*p == u'.') {
            ++p;
            if (*p == u'*') {
                ++p;
                spec.precision = clamp_field(star_value(reader.next()));
            } else {
                spec.precision = read_number(p);
            }
        }
        while (is_one_of(*p, modifier_set))
            spec.modifiers |= bit_of(*p++, modifier_set);

        const char16_t conversion = *p;
        if (conversion == 0)
            break;
        ++p;
        switch (conversion) {
        case u'd': case u'i': case u'u': case u'o': case u'x': case u'X': case u'p':
            count += format_integer(out, conversion, spec, reader.next(), rules);
            break;
        case u'c':
            count += format_character(out, spec, reader.next());
            break;
        case u's':
            count += format_text(out, spec, reader.next());
            break;
        case u'n':
            store_count(reader.next(), count);
            break;
        case u'e': case u'E': case u'f': case u'g': case u'G':
            count += format_floating(out, conversion, spec, reader.next(), rules);
            break;
        default:
            out.put(conversion);
            ++count;
            break;
        }
    }
    return count <= std::numeric_limits<int>::max() ? static_cast<int>(count) : -1;
}

}  // namespace ravel
