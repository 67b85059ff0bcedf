// Both manual pages as man shows them, at every width from 50 to 140
// columns, under zh_CN.UTF-8 and C.UTF-8, and the English page under C as
// well, where the device is ASCII: no warning; no line that starts with a
// closing mark or ends with an opening one; no blank beside a Chinese
// character or full-width mark where the page's source has none; and no
// key name or short command broken across lines.
// TAMLIX_MAN_PAGES names the built pages, English first (separated by ';').
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

// The code points of UTF-8 TEXT; a stray byte stands for itself.
std::u32string decoded(const std::string& text)
{
    std::u32string points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        auto c = static_cast<char32_t>(more == 0 ? lead : lead & (0x3Fu >> more));
        for (std::size_t k = 1; k <= static_cast<std::size_t>(more) && i + k < text.size(); k++)
            c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        points += c;
        i += static_cast<std::size_t>(more) + 1;
    }
    return points;
}

// A Chinese character, a full-width mark, or the curved quotes Chinese
// text takes.
bool wide(char32_t c)
{
    return (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) || c == 0x201C ||
           c == 0x201D;
}

const std::u32string NO_START = U"，。、；：）」”’》";
const std::u32string NO_END = U"（「“‘《";

std::string read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard output and standard error of COMMAND run by the shell.
std::pair<std::string, std::string> run(const std::string& command)
{
    const std::string errors = testing::TempDir() + "man-errors.txt";
    std::string out;
    // The braces send the warnings of every command of a pipeline there.
    if (std::FILE* pipe = popen(("{ " + command + "; } 2>" + errors).c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            out.append(chunk, got);
        pclose(pipe);
    }
    return {out, read(errors)};
}

// The text of a roff line: escapes that print nothing taken out, those
// that print a character put in its place.
std::string plain(std::string line)
{
    const std::pair<std::string, std::string> escapes[] = {
        {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""},    {"\\fP", ""},      {"\\&", ""}, {"\\-", "-"},
        {"\\ ", " "}, {"\\~", " "}, {"\\(dq", "\""}, {"\\[u2060]", ""}, {"\\:", ""}, {"\\e", "\\"},
    };
    for (const auto& [escape, shown] : escapes)
        for (std::size_t at; (at = line.find(escape)) != std::string::npos;)
            line.replace(at, escape.size(), shown);
    return line;
}

// The macro's arguments, quotes taken off.
std::vector<std::string> arguments(const std::string& rest)
{
    std::vector<std::string> words;
    for (std::size_t i = 0; i < rest.size();) {
        if (rest[i] == ' ') {
            i++;
        } else if (rest[i] == '"') {
            const std::size_t end = rest.find('"', i + 1);
            words.push_back(rest.substr(i + 1, end - i - 1));
            i = end == std::string::npos ? rest.size() : end + 1;
        } else {
            const std::size_t end = rest.find(' ', i);
            words.push_back(rest.substr(i, end - i));
            i = end == std::string::npos ? rest.size() : end;
        }
    }
    return words;
}

using Strings = std::map<std::string, std::string>;

// LINE with each string \*[NAME] of STRINGS put in its place.
std::string expanded(std::string line, const Strings& strings)
{
    for (const auto& [name, value] : strings)
        for (std::size_t at; (at = line.find("\\*[" + name + "]")) != std::string::npos;)
            line.replace(at, name.size() + 4, value);
    return line;
}

// The text that man's filling makes of SOURCE, with STRINGS: text lines
// and the text of the font and heading macros, each line ending in a
// blank unless it ends in \c.
std::string flattened(const std::string& source, const Strings& strings)
{
    std::string flat;
    std::istringstream lines(source);
    for (std::string line; std::getline(lines, line);) {
        line = expanded(line, strings);
        std::string text;
        if (line.rfind(".", 0) == 0) {
            const std::size_t blank = line.find(' ');
            const std::string macro = line.substr(1, blank - 1);
            const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
            const std::vector<std::string> words = arguments(rest);
            const std::string fonts = "BIR";
            const bool alternating = macro.size() == 2 &&
                                     fonts.find(macro[0]) != std::string::npos &&
                                     fonts.find(macro[1]) != std::string::npos;
            if (alternating) {
                for (const std::string& word : words)
                    text += word;
            } else if (macro == "B" || macro == "I" || macro == "SH" || macro == "SS") {
                for (const std::string& word : words)
                    text += (text.empty() ? "" : " ") + word;
            } else {
                continue;
            }
        } else {
            text = line;
        }
        text = plain(text);
        const bool joined = text.size() >= 2 && text.compare(text.size() - 2, 2, "\\c") == 0;
        flat += joined ? text.substr(0, text.size() - 2) : text + " ";
    }
    return flat;
}

// The pairs of characters that the page's source puts a blank between.
// A string may be defined twice, for two devices: both count.
std::set<std::pair<char32_t, char32_t>> blanks_in(const std::string& source)
{
    Strings first;
    Strings last;
    std::istringstream lines(source);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".ds ", 0) != 0)
            continue;
        const std::size_t blank = line.find(' ', 4);
        const std::string name = line.substr(4, blank - 4);
        std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (!value.empty() && value[0] == '"')
            value.erase(0, 1);
        first.emplace(name, value);
        last[name] = value;
    }
    std::set<std::pair<char32_t, char32_t>> pairs;
    for (const Strings* strings : {&first, &last}) {
        const std::u32string points = decoded(flattened(source, *strings));
        for (std::size_t i = 1; i + 1 < points.size(); i++)
            if (points[i] == U' ')
                pairs.insert({points[i - 1], points[i + 1]});
    }
    return pairs;
}

std::string utf8(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// What is wrong with one rendering of the page, line by line.
std::vector<std::string> faults(const std::string& shown,
                                const std::set<std::pair<char32_t, char32_t>>& allowed)
{
    std::vector<std::string> found;
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
        std::u32string points = decoded(line);
        while (!points.empty() && points.back() == U' ')
            points.pop_back();
        const std::size_t first = points.find_first_not_of(U' ');
        if (first == std::u32string::npos)
            continue;
        if (NO_START.find(points[first]) != std::u32string::npos)
            found.push_back("starts with a closing mark: " + line);
        if (NO_END.find(points.back()) != std::u32string::npos)
            found.push_back("ends with an opening mark: " + line);
        for (std::size_t i = first + 1; i + 1 < points.size(); i++) {
            const char32_t a = points[i - 1];
            const char32_t b = points[i + 1];
            if (points[i] == U' ' && a != U' ' && b != U' ' && (wide(a) || wide(b)) &&
                allowed.count({a, b}) == 0)
                found.push_back("a blank between " + utf8(a) + " and " + utf8(b) + ": " + line);
        }
    }
    return found;
}

// How often TERM stands in TEXT.
std::size_t count_of(const std::string& text, const std::string& term)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(term); at != std::string::npos; at = text.find(term, at + 1))
        count++;
    return count;
}

// PAGE's source with roff's unbreakable blank and minus as the blank and
// hyphen they show as.
std::string as_shown(const std::string& page)
{
    std::string out;
    for (std::size_t i = 0; i < page.size(); i++) {
        const bool escape =
            page[i] == '\\' && i + 1 < page.size() && (page[i + 1] == '-' || page[i + 1] == ' ');
        out += escape ? page[++i] : page[i];
    }
    return out;
}

// Key names and a command that a reader must see whole, never broken
// across two lines.
const char* const WHOLE[] = {"Ctrl-C", "Ctrl-Break", "cp -p"};

TEST(ManPages, RenderCleanlyAtEveryWidth)
{
    const std::vector<std::string> paths = listed_paths("TAMLIX_MAN_PAGES");
    ASSERT_EQ(paths.size(), 2u) << "TAMLIX_MAN_PAGES names no two pages";
    struct Rendering {
        std::string page;
        std::string locale;
    };
    const Rendering renderings[] = {
        {paths[0], "C.UTF-8"}, {paths[0], "zh_CN.UTF-8"}, {paths[0], "C"},
        {paths[1], "C.UTF-8"}, {paths[1], "zh_CN.UTF-8"},
    };
    for (const Rendering& r : renderings) {
        const std::set<std::pair<char32_t, char32_t>> allowed = blanks_in(read(r.page));
        const std::string source = as_shown(read(r.page));
        for (int width = 50; width <= 140; width++) {
            const auto [shown, warnings] =
                run("LC_ALL=" + r.locale + " MANWIDTH=" + std::to_string(width) +
                    " man --warnings -l '" + r.page + "' | col -bx");
            SCOPED_TRACE(r.page + " under " + r.locale + " at " + std::to_string(width) +
                         " columns");
            ASSERT_FALSE(shown.empty()) << "man showed nothing";
            EXPECT_EQ(warnings, "");
            if (r.locale == "C") {
                EXPECT_TRUE(std::all_of(shown.begin(), shown.end(), [](char c) {
                    return static_cast<unsigned char>(c) < 0x80;
                })) << "bytes that an ASCII device cannot show";
            }
            std::vector<std::string> found = faults(shown, allowed);
            for (const char* term : WHOLE)
                if (count_of(shown, term) != count_of(source, term))
                    found.push_back(std::string(term) + " broken across lines");
            for (std::size_t i = 0; i < found.size() && i < 5; i++)
                ADD_FAILURE() << found[i];
            if (!warnings.empty() || !found.empty())
                break; // the other widths would tell the same
        }
    }
}

} // namespace
