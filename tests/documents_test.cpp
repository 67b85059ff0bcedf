// Every text of the message table appears, byte for byte, in every document
// that tells users what the tool prints: both READMEs, both guides of the
// Windows zip and both manual pages, named by TAMLIX_DOCUMENTS (separated
// by ';').  A placeholder stands for a name, so each text is looked for as
// its pieces between placeholders.  And where the Markdown documents quote
// a message as code, the quote is the tool's own line: the banner with the
// blank that ends it, every other text with a name for each placeholder.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

#include "cli/console.h"

namespace {

// TEXT's pieces between its "%s", the line feed and blanks at its end taken
// off, empty pieces left out.
std::vector<std::string> pieces(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    std::vector<std::string> found;
    for (std::size_t at = 0;;) {
        const std::size_t placeholder = text.find("%s", at);
        const std::string piece = text.substr(at, placeholder - at);
        if (!piece.empty())
            found.push_back(piece);
        if (placeholder == std::string::npos)
            return found;
        at = placeholder + 2;
    }
}

std::string read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text of a manual page's source where a blank that troff may not
// break at (a backslash and a blank) stands as the blank it shows.
std::string shown_blanks(std::string text)
{
    for (std::size_t at = 0; (at = text.find("\\ ", at)) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

bool is_markdown(const std::string& path)
{
    return path.size() > 3 && path.compare(path.size() - 3, 3, ".md") == 0;
}

// The code of a Markdown DOCUMENT: each line of a fenced block, its indent
// taken off and its trailing blanks kept, and each inline code.
std::vector<std::string> code_of(const std::string& document)
{
    std::vector<std::string> code;
    std::istringstream lines(document);
    bool fenced = false;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t text = line.find_first_not_of(' ');
        if (text != std::string::npos && line.compare(text, 3, "```") == 0) {
            fenced = !fenced;
        } else if (fenced) {
            code.push_back(text == std::string::npos ? "" : line.substr(text));
        } else {
            for (std::size_t open; (open = line.find('`')) != std::string::npos;) {
                const std::size_t close = line.find('`', open + 1);
                if (close == std::string::npos)
                    break;
                code.push_back(line.substr(open + 1, close - open - 1));
                line.erase(0, close + 1);
            }
        }
    }
    return code;
}

// Whether QUOTE is a line the tool may print for TEXT: its line feed
// taken off, each placeholder filled with a name of one byte or more.
bool prints_as(const std::string& quote, std::string text)
{
    text.pop_back();
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t placeholder = text.find("%s", at);
        parts.push_back(text.substr(at, placeholder - at));
        if (placeholder == std::string::npos)
            break;
        at = placeholder + 2;
    }
    if (parts.size() == 1)
        return quote == text;
    if (quote.compare(0, parts.front().size(), parts.front()) != 0)
        return false;
    std::size_t at = parts.front().size();
    for (std::size_t i = 1; i + 1 < parts.size(); i++) {
        const std::size_t found = quote.find(parts[i], at + 1);
        if (found == std::string::npos)
            return false;
        at = found + parts[i].size();
    }
    const std::string& last = parts.back();
    return quote.size() >= at + 1 + last.size() &&
           quote.compare(quote.size() - last.size(), last.size(), last) == 0;
}

// The first word of TEXT, which names its message wherever it is quoted.
std::string first_word(const std::string& text)
{
    return text.substr(0, std::min({text.find(' '), text.find("："), text.find('%')}));
}

TEST(Documents, ShowEveryMessageAsTheToolPrintsIt)
{
    const std::vector<std::string> paths = listed_paths("TAMLIX_DOCUMENTS");
    ASSERT_EQ(paths.size(), 6u) << "TAMLIX_DOCUMENTS names no six documents";
    for (const std::string& path : paths) {
        const std::string document = is_markdown(path) ? read(path) : shown_blanks(read(path));
        ASSERT_FALSE(document.empty()) << "cannot read " << path;
        for (int key = 0; key < MESSAGE_COUNT; key++)
            for (const std::string& piece :
                 pieces(message_text(static_cast<Message>(key), Encoding::utf8)))
                EXPECT_NE(document.find(piece), std::string::npos)
                    << path << " does not show \"" << piece << "\"";
    }
}

TEST(Documents, QuoteEachMessageAsTheToolPrintsIt)
{
    struct Quotable {
        std::string text, word;
        bool quoted;
    };
    std::vector<Quotable> messages;
    for (int key = 0; key < MESSAGE_COUNT; key++) {
        const std::string text = message_text(static_cast<Message>(key), Encoding::utf8);
        messages.push_back({text, first_word(text), false});
    }
    for (const std::string& path : listed_paths("TAMLIX_DOCUMENTS")) {
        if (!is_markdown(path))
            continue;
        for (Quotable& message : messages)
            message.quoted = false;
        // Two texts begin with one word: a quote may be either.
        for (const std::string& quote : code_of(read(path))) {
            bool named = false;
            bool matched = false;
            for (Quotable& message : messages) {
                if (quote.rfind(message.word, 0) != 0)
                    continue;
                named = true;
                message.quoted = true;
                matched = matched || prints_as(quote, message.text);
            }
            EXPECT_TRUE(!named || matched) << path << " quotes \"" << quote << "\"";
        }
        for (const Quotable& message : messages)
            EXPECT_TRUE(message.quoted) << path << " quotes no \"" << message.word << "\" line";
    }
}

} // namespace
