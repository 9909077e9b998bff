// Code page conversion of DBF text through glibc's iconv: the only file that includes iconv.h.
#include "tools/mapwriter/shapefile_reader.h"

#include "core/narrow.h"
#include "tools/mapwriter/message_text.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <string_view>

namespace mapwriter {

namespace {

// The iconv name of a .cpg value: bare numbers are Windows or DOS code pages ("1252" is CP1252),
// as are numbers after "ANSI" ("ANSI 1252"), except that "8859" and a part number is that ISO
// part ("88591" is ISO-8859-1), as GIS tools write them; "UTF8" and names iconv knows stay as
// they are.
std::string iconv_name(const std::string& code_page)
{
    std::string name;
    for (char c : code_page)
        if (!std::isspace(static_cast<unsigned char>(c)))
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.empty())
        return "CP1252";
    if (name.size() > 4 && name.compare(0, 4, "ANSI") == 0 && std::isdigit(static_cast<unsigned char>(name[4])))
        name.erase(0, 4);
    bool digits = true;
    for (char c : name)
        digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (digits && name.size() > 4 && name.compare(0, 4, "8859") == 0)
        return "ISO-8859-" + name.substr(4);
    if (digits)
        return "CP" + name;
    if (name == "UTF8")
        return "UTF-8";
    return name;
}

}  // namespace

std::string to_utf8(const std::string& text, const std::string& code_page)
{
    const std::string from = iconv_name(code_page);
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw map_error("unknown code page \"" + shown(code_page) + "\"");
    std::string out;
    std::string input = text;
    char* in = input.data();
    std::size_t in_left = input.size();
    char buffer[1024];
    while (in_left > 0) {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buffer, sizeof buffer - o_left);
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            iconv_close(cd);
            throw map_error("text is not valid in code page " + shown(from));
        }
    }
    iconv_close(cd);
    return out;
}

bool utf16_of_utf8(const std::string& text, std::u16string& out)
{
    std::string_view bytes(text);
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    // The narrow conversion keeps every character (pairs above U+FFFF) and replaces what is
    // ill-formed, so text is well-formed exactly when it encodes back to the same bytes.
    std::u16string units(ravel::utf8_to_utf16(bytes.data(), bytes.size(), nullptr), u'\0');
    ravel::utf8_to_utf16(bytes.data(), bytes.size(), units.data());
    std::string back(ravel::utf16_to_utf8(units.data(), units.size(), nullptr), '\0');
    ravel::utf16_to_utf8(units.data(), units.size(), back.data());
    if (back != bytes)
        return false;
    out = std::move(units);
    return true;
}

}  // namespace mapwriter
