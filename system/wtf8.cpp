// WTF-8 to and from UTF-16, strictly: what the decoder accepts is exactly
// what the encoder writes, so that no two byte strings name one file and a
// name never ends early at an overlong NUL.
#include "system/wtf8.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static bool is_high_surrogate(std::uint32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

static bool is_low_surrogate(std::uint32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The bytes of C at OUT, in the shortest form; returns the end.
static char* put(std::uint32_t c, char* out)
{
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | c >> 6);
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | c >> 12);
        *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | c >> 18);
        *out++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

char* wtf8_encode(const char16_t* units, std::size_t count)
{
    // No unit takes more than three bytes: a pair takes four for two.
    if (count > (SIZE_MAX - 1) / 3)
        return nullptr;
    char* text = static_cast<char*>(std::malloc(3 * count + 1));
    if (text == nullptr)
        return nullptr;
    char* out = text;
    for (std::size_t i = 0; i < count; i++) {
        std::uint32_t c = units[i];
        if (is_high_surrogate(c) && i + 1 < count && is_low_surrogate(units[i + 1]))
            c = 0x10000 + ((c - 0xD800) << 10) + (std::uint32_t{units[++i]} - 0xDC00);
        out = put(c, out);
    }
    *out = '\0';
    return text;
}

// The code point whose form starts at IN, and the form's length in
// *LENGTH; false where no shortest form of a value up to U+10FFFF starts
// there.  A NUL is no continuation byte, so nothing past it is read.
static bool take(const unsigned char* in, std::uint32_t* c, std::size_t* length)
{
    const std::uint32_t lead = in[0];
    std::size_t more = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
        *c = lead;
        *length = 1;
        return true;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        least = 0x10000;
    } else {
        return false;
    }
    *c = lead & (0x3Fu >> more);
    for (std::size_t i = 1; i <= more; i++) {
        if ((in[i] & 0xC0) != 0x80)
            return false;
        *c = *c << 6 | (in[i] & 0x3Fu);
    }
    *length = more + 1;
    return *c >= least && *c <= 0x10FFFF;
}

char16_t* wtf8_decode(const char* text, std::size_t* count)
{
    // No code point gives more units than its form has bytes.
    const std::size_t bytes = std::strlen(text);
    auto* units = static_cast<char16_t*>(std::malloc((bytes + 1) * sizeof(char16_t)));
    if (units == nullptr)
        return nullptr;
    std::size_t n = 0;
    bool after_lone_high = false;
    for (auto* in = reinterpret_cast<const unsigned char*>(text); *in != 0;) {
        std::uint32_t c = 0;
        std::size_t length = 0;
        if (!take(in, &c, &length) || (after_lone_high && is_low_surrogate(c))) {
            std::free(units);
            return nullptr;
        }
        if (c >= 0x10000) {
            units[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            units[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units[n++] = static_cast<char16_t>(c);
        }
        after_lone_high = is_high_surrogate(c);
        in += length;
    }
    units[n] = u'\0';
    if (count != nullptr)
        *count = n;
    return units;
}
