// The WTF-8 codec that carries Windows names, over every system: the forms
// of each length at their edges, lone surrogates, every short string over
// the units at those edges, and what the decoder refuses.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/wtf8.h"

namespace {

std::string encoded(const std::u16string& units)
{
    char* text = wtf8_encode(units.data(), units.size());
    EXPECT_NE(text, nullptr);
    std::string bytes = text != nullptr ? text : "";
    std::free(text);
    return bytes;
}

std::optional<std::u16string> decoded(const std::string& bytes)
{
    std::size_t count = 0;
    char16_t* units = wtf8_decode(bytes.c_str(), &count);
    if (units == nullptr)
        return std::nullopt;
    std::u16string text(units, count);
    EXPECT_EQ(units[count], u'\0') << "no terminating NUL";
    std::free(units);
    return text;
}

struct Form {
    const char* what;
    std::u16string units;
    std::string bytes;
};

// clang-format off
const Form FORMS[] = {
    {"ASCII",                          u"game.cob",       "game.cob"},
    {"largest 1-byte form",            u"\u007F",         "\x7F"},
    {"smallest 2-byte form",           u"\u0080",         "\xC2\x80"},
    {"largest 2-byte form",            u"\u07FF",         "\xDF\xBF"},
    {"smallest 3-byte form",           u"\u0800",         "\xE0\xA0\x80"},
    {"CJK",                            u"游戏.cob",       "\xE6\xB8\xB8\xE6\x88\x8F.cob"},
    {"largest 3-byte form",            u"\uFFFF",         "\xEF\xBF\xBF"},
    {"smallest 4-byte form",           {0xD800, 0xDC00},  "\xF0\x90\x80\x80"},
    {"largest 4-byte form",            {0xDBFF, 0xDFFF},  "\xF4\x8F\xBF\xBF"},
    {"lone high surrogate",            {0xD800},          "\xED\xA0\x80"},
    {"lone low surrogate",             {0xDFFF},          "\xED\xBF\xBF"},
    {"high surrogate first",           {0xDBFF, 'a'},     "\xED\xAF\xBF" "a"},
    {"high surrogate last",            {'a', 0xDBFF},     "a\xED\xAF\xBF"},
    {"low surrogate first",            {0xDC00, 'a'},     "\xED\xB0\x80" "a"},
    {"low surrogate last",             {'a', 0xDC00},     "a\xED\xB0\x80"},
    {"pair split by another unit",     {0xD800, 'a', 0xDC00}, "\xED\xA0\x80" "a" "\xED\xB0\x80"},
    {"low before high is no pair",     {0xDC00, 0xD800},  "\xED\xB0\x80\xED\xA0\x80"},
    {"pair then lone low",             {0xD83D, 0xDE00, 0xDC00}, "\xF0\x9F\x98\x80\xED\xB0\x80"},
    {"nothing",                        u"",               ""},
};
// clang-format on

TEST(Wtf8, EachFormBothWays)
{
    for (const Form& form : FORMS) {
        EXPECT_EQ(encoded(form.units), form.bytes) << form.what;
        EXPECT_EQ(decoded(form.bytes), form.units) << form.what;
    }
}

// Every string of one to three units over the units at the edges of each
// form and of the surrogates comes back as it was, from bytes that the
// decoder takes.  A buffer too small for three bytes a unit shows here,
// under the sanitizers, as a write past its end.
TEST(Wtf8, EveryShortStringOverTheEdgesRoundTrips)
{
    const std::u16string edges = {0x0001, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF, 0xD800,
                                  0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFE, 0xFFFF};
    std::vector<std::u16string> strings = {u""};
    for (int length = 1; length <= 3; length++) {
        std::vector<std::u16string> longer;
        for (const std::u16string& s : strings)
            for (const char16_t unit : edges)
                longer.push_back(s + unit);
        for (const std::u16string& s : longer) {
            const std::string bytes = encoded(s);
            ASSERT_LE(bytes.size(), 3 * s.size());
            ASSERT_EQ(decoded(bytes), s) << "units " << s.size() << ", bytes " << bytes.size();
        }
        strings = longer;
    }
}

// A long name of three-byte characters fills every byte the encoder asks for.
TEST(Wtf8, LongNamesOfThreeByteCharacters)
{
    for (const std::size_t count : {1u, 40u, 1000u}) {
        const std::u16string name(count, u'游');
        const std::string bytes = encoded(name);
        EXPECT_EQ(bytes.size(), 3 * count);
        EXPECT_EQ(decoded(bytes), name);
    }
}

// What no encoder writes, and so what no name inside the tool can be.
TEST(Wtf8, RefusesWhatTheEncoderNeverWrites)
{
    const std::pair<const char*, std::string> refused[] = {
        {"overlong NUL, which would end the name early", "a\xC0\x80"
                                                         "b"},
        {"overlong 2-byte form", "\xC1\xBF"},
        {"overlong 3-byte form", "\xE0\x9F\xBF"},
        {"overlong 4-byte form", "\xF0\x8F\xBF\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead byte of no form", "\xF5\x80\x80\x80"},
        {"byte never in UTF-8", "\xFF"},
        {"continuation byte first", "\x80"},
        {"continuation byte after ASCII", "a\xBF"},
        {"2-byte form cut short", "\xC2"},
        {"3-byte form cut short", "\xE6\xB8"},
        {"3-byte form cut by ASCII", "\xE6\xB8"
                                     "a"},
        {"4-byte form cut short", "\xF0\x9F\x98"},
        {"pair written as two surrogates", "\xED\xA0\x80\xED\xB0\x80"},
    };
    for (const auto& [what, bytes] : refused)
        EXPECT_EQ(decoded(bytes), std::nullopt) << what;
}

} // namespace
