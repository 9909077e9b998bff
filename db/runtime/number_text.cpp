/*
 * Leaves the digits to the core library and does the format parsing and padding here. To print, a
 * format is parsed into fields, the core formatter writes the bare number into a string, and
 * padding is added last. The buffer and wide forms go through the string form and copy only once
 * the text and its terminator are known to fit.
 */
#include "db/runtime/number_text.h"

#include <cstring>

#include "core/format.h"
#include "core/number_parse.h"

namespace kvd {

namespace {

// Wide formats and numbers are read from at most this many units.
constexpr std::size_t wide_number_units = 32;

class u16string_sink_t final : public ravel::out_str_stream {
public:
    void put(const char16_t* text) override
    {
        // Appending a null pointer to a u16string is undefined, so a null piece adds nothing.
        if (text != nullptr)
            value += text;
    }
    void put(char16_t unit) override { value += unit; }

    std::u16string value;
};

// The defaults stand for whatever the format leaves out. Some fields may already be set when
// parse_format refuses a format.
struct double_format_t {
    bool alternate = false;  // "#"
    bool plus = false;       // "+"
    bool left = false;       // "-"
    bool zero = false;       // "0"
    int width = 0;
    int precision = 6;
    char conversion = 0;
};

// Reads digits at text[at...] into value; false when the number exceeds the bound.
bool read_field(const char* text, std::size_t& at, int& value)
{
    // Clearing first means a bare "." gives precision 0, not the default 6.
    value = 0;
    while (text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        // Testing after each digit prevents overflow: value is at most 1023 before a step, so it
        // cannot pass 10239.
        if (value > max_double_format_field)
            return false;
        ++at;
    }
    return true;
}

bool parse_format(const char* format, double_format_t& fields)
{
    const std::size_t length = std::strlen(format);
    // An empty format has to leave here, since length - 1 below would wrap around.
    if (length < 2 || format[0] != '%')
        return false;
    fields.conversion = format[length - 1];
    switch (fields.conversion) {
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        break;
    default:
        return false;
    }
    std::size_t at = 1;
    if (format[at] == '#') { fields.alternate = true; ++at; }
    if (format[at] == '+') { fields.plus = true; ++at; }
    if (format[at] == '-') { fields.left = true; ++at; }
    if (format[at] == '0') { fields.zero = true; ++at; }
    if (!read_field(format, at, fields.width))
        return false;
    if (format[at] == '.') {
        ++at;
        if (!read_field(format, at, fields.precision))
            return false;
    }
    return true;
}

// The number without padding, through the core formatter, whose floating forms are the ones
// described above. The core format is built here from parsed numbers only.
std::string number_text(const double_format_t& fields, double value)
{
    const bool exponent_form = fields.conversion == 'e' || fields.conversion == 'E';
    const int digits = exponent_form ? fields.precision : (fields.precision == 0 ? 1 : fields.precision);
    // At most seven units are used: "%#+.*g" and the terminator.
    char16_t core_format[16];
    std::size_t n = 0;
    core_format[n++] = u'%';
    if (fields.alternate)
        core_format[n++] = u'#';
    if (fields.plus)
        core_format[n++] = u'+';
    core_format[n++] = u'.';
    core_format[n++] = u'*';
    // f, F and g all become g: "%+8.3f" gives "%+.*g" with 3 digits, the width being left for
    // format_double.
    core_format[n++] = exponent_form ? static_cast<char16_t>(fields.conversion) : fields.conversion == 'G' ? u'G' : u'g';
    core_format[n] = 0;

    u16string_sink_t sink;
    ravel::format_to(sink, core_format, digits, value);
    std::string text;
    text.reserve(sink.value.size() + static_cast<std::size_t>(fields.width));
    bool point_done = false;
    for (char16_t unit : sink.value) {
        char c = static_cast<char>(unit);  // the number text is ASCII
        // Only the first separator is turned into ".", so "1234,5" becomes "1234.5".
        if (!point_done && (c == ',' || c == '.' || c == ';')) {
            c = '.';
            point_done = true;
        }
        text += c;
    }
    return text;
}

}  // namespace

double parse_double(const char* text)
{
    return text != nullptr ? ravel::str_to_double(text) : 0.0;
}

double parse_double_wide(const char16_t* text)
{
    return text != nullptr ? ravel::wcs_to_double(text) : 0.0;
}

double scale_pow10(double value, int n)
{
    return ravel::scale_pow10(value, n);
}

bool format_double(std::string& out, const char* format, double value)
{
    double_format_t fields;
    if (format == nullptr || !parse_format(format, fields))
        return false;
    std::string text = number_text(fields, value);
    const auto width = static_cast<std::size_t>(fields.width);
    if (text.size() < width) {
        // "-" wins over "0". With width 8 and only the zero flag, "-1.5" becomes "0000-1.5".
        if (fields.left)
            text.append(width - text.size(), ' ');
        else
            text.insert(0, width - text.size(), fields.zero ? '0' : ' ');
    }
    out = std::move(text);
    return true;
}

bool format_double(char* buffer, std::size_t capacity, const char* format, double value)
{
    std::string text;
    // A text of 7 characters needs capacity 8; capacity 0 fails here, before buffer is touched.
    if (!format_double(text, format, value) || text.size() + 1 > capacity)
        return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

bool format_double_wide(char16_t* buffer, std::size_t capacity, const char16_t* format, double value)
{
    if (format == nullptr)
        return false;
    char narrow_format[wide_number_units + 1];
    std::size_t n = 0;
    // The conversion must lie in the first 32 units, because parse_format takes the last character
    // kept here as the conversion.
    for (; n < wide_number_units && format[n] != 0; ++n)
        narrow_format[n] = static_cast<char>(format[n] & 0xFF);
    narrow_format[n] = '\0';
    std::string text;
    if (!format_double(text, narrow_format, value) || text.size() + 1 > capacity)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        buffer[i] = static_cast<unsigned char>(text[i]);
    buffer[text.size()] = 0;
    return true;
}

}  // namespace kvd
