// Coverage-guided fuzzing of the platform layer's handling of texts and face names from maps. The
// input is
//   one byte of options: bit 0 bold, bit 1 italic, bit 2 underline, bit 3 an opaque background,
//   bits 4-7 the text alignment and box flags;
//   one byte: how many of the following UTF-16 units name the face (the rest is the text);
//   four bytes: a signed 16-bit x and y (little-endian) where the text is drawn;
//   then UTF-16 units, little-endian (an odd last byte is dropped).
// Unpaired surrogates, zero units, path separators, "..", fontconfig pattern syntax and very long
// texts all come from here.
// Checked besides crashes, sanitizer reports, hangs and large allocations:
//   - NextCodePoint steps one or two units, and gives what an independent reading gives (U+FFFD
//     for an unpaired surrogate);
//   - Utf16ToUtf8 gives well-formed UTF-8 (shortest forms, no surrogates) that reads back to those
//     code points, and for text without unpaired surrogates encodes back to the same units;
//   - a face name resolves only to an existing regular file inside the system's font folders
//     (PLATFORM_TEXT_FUZZ_FONT_ROOTS, ':'-separated, when set), never to a file the name chose.
// The text is then measured and drawn on a small device context.
#include "platform/device_context.h"
#include "platform/draw_objects.h"
#include "platform/font_lookup.h"
#include "platform/surface.h"
#include "platform/utf16.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace platform;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "platform_text_fuzz: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

// The code points of UTF-16 text read independently of NextCodePoint.
std::vector<char32_t> CodePoints(std::u16string_view text, bool* unpaired) {
    std::vector<char32_t> out;
    *unpaired = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t u = text[i];
        const bool high = u >= 0xd800 && u < 0xdc00;
        const bool low = u >= 0xdc00 && u < 0xe000;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000) {
            out.push_back(0x10000 + ((u - 0xd800) << 10) + (char32_t(text[i + 1]) - 0xdc00));
            ++i;
        } else if (high || low) {
            out.push_back(0xfffd);
            *unpaired = true;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

// Strict UTF-8 reading: false for anything but shortest forms of scalar values.
bool ReadUtf8(const std::string& bytes, std::vector<char32_t>* out) {
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        int extra = 0;
        char32_t c = 0;
        char32_t least = 0;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xe0) == 0xc0) {
            extra = 1, c = b & 0x1f, least = 0x80;
        } else if ((b & 0xf0) == 0xe0) {
            extra = 2, c = b & 0x0f, least = 0x800;
        } else if ((b & 0xf8) == 0xf0) {
            extra = 3, c = b & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (i + std::size_t(extra) >= bytes.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char t = static_cast<unsigned char>(bytes[i + std::size_t(k)]);
            if ((t & 0xc0) != 0x80) return false;
            c = (c << 6) | (t & 0x3f);
        }
        if (c < least || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) return false;
        out->push_back(c);
        i += std::size_t(extra) + 1;
    }
    return true;
}

std::u16string ToUtf16(const std::vector<char32_t>& points) {
    std::u16string out;
    for (char32_t c : points) {
        if (c < 0x10000) {
            out += char16_t(c);
        } else {
            out += char16_t(0xd800 + ((c - 0x10000) >> 10));
            out += char16_t(0xdc00 + ((c - 0x10000) & 0x3ff));
        }
    }
    return out;
}

void CheckConversions(std::u16string_view text) {
    bool unpaired = false;
    const std::vector<char32_t> expected = CodePoints(text, &unpaired);
    std::vector<char32_t> stepped;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t before = i;
        stepped.push_back(NextCodePoint(text, &i));
        Check(i == before + 1 || i == before + 2, "NextCodePoint stepped neither one nor two units");
        Check(i <= text.size(), "NextCodePoint stepped past the end");
    }
    Check(stepped == expected, "NextCodePoint disagrees with an independent reading");
    const std::string utf8 = Utf16ToUtf8(text);
    std::vector<char32_t> read;
    Check(ReadUtf8(utf8, &read), "Utf16ToUtf8 wrote malformed UTF-8");
    Check(read == expected, "Utf16ToUtf8 does not read back to the text's code points");
    if (!unpaired) Check(ToUtf16(read) == text, "a well-formed text does not survive the round trip");
}

std::vector<std::string> FontRoots() {
    std::vector<std::string> roots;
    const char* configured = std::getenv("PLATFORM_TEXT_FUZZ_FONT_ROOTS");
    std::string list = configured ? configured : "/usr/share/fonts/:/usr/local/share/fonts/";
    if (!configured) {
        if (const char* home = std::getenv("HOME")) {
            list += std::string(":") + home + "/.fonts/:" + home + "/.local/share/fonts/";
        }
    }
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) roots.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return roots;
}

void CheckFontFile(const std::optional<FontFile>& file) {
    if (!file) return;
    static const std::vector<std::string> roots = FontRoots();
    bool inside = false;
    for (const std::string& root : roots) inside = inside || file->path.starts_with(root);
    Check(inside, "a face name resolved to a file outside the font folders");
    Check(file->path.find("/../") == std::string::npos, "a font path climbs out of its folder");
    struct stat info;
    Check(::stat(file->path.c_str(), &info) == 0 && S_ISREG(info.st_mode),
          "a face name resolved to something that is not an existing file");
}

std::int16_t Get16(const std::uint8_t* p) { return std::int16_t(p[0] | (p[1] << 8)); }

void Run(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHead = 6;
    if (size < kHead) return;
    const std::uint8_t options = data[0];
    const std::size_t faceUnits = data[1];
    const int x = Get16(data + 2), y = Get16(data + 4);
    std::u16string units((size - kHead) / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = char16_t(data[kHead + 2 * i] | (data[kHead + 2 * i + 1] << 8));
    }
    const std::size_t split = faceUnits < units.size() ? faceUnits : units.size();
    const std::u16string_view face = std::u16string_view(units).substr(0, split);
    const std::u16string_view text = std::u16string_view(units).substr(split);
    CheckConversions(face);
    CheckConversions(text);

    const bool bold = options & 1, italic = options & 2;
    CheckFontFile(FindFontFile(face, bold, italic));

    static const std::unique_ptr<DeviceContext> dc =
        DeviceContext::CreateOver(CreateDibSection(48, 24, PixelFormat::Bgra32, RowOrder::TopDown));
    FontSpec spec;
    spec.faceName = std::u16string(face);
    spec.height = -12;
    spec.weight = bold ? 700 : 400;
    spec.italic = italic;
    spec.underline = (options & 4) != 0;
    spec.escapement = (options & 0x30) == 0x30 ? 450 : 0;
    const std::shared_ptr<Font> previous = dc->SelectFont(CreateFont(spec));
    dc->SetBackgroundMode((options & 8) ? BackgroundMode::Opaque : BackgroundMode::Transparent);
    Size measured;
    dc->MeasureText(text, &measured);
    dc->TextOut(x, y, text);
    Rect box{x, y, x + 40, y + 20};
    dc->DrawTextBox(text, &box, unsigned(options >> 4) | ((options & 0x40) ? kTextBoxCalcRect : 0u));
    dc->SelectFont(previous);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Run(data, size);
    return 0;
}
