// Every text of the message table appears, byte for byte, in every document
// that tells users what the tool prints: both READMEs and both manual
// pages, named by TAMLIX_DOCUMENTS (separated by ';').  A placeholder
// stands for a name, so each text is looked for as its pieces between
// placeholders; the blank and line feed that end a text are not shown.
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

TEST(Documents, ShowEveryMessageAsTheToolPrintsIt)
{
    const std::vector<std::string> paths = listed_paths("TAMLIX_DOCUMENTS");
    ASSERT_EQ(paths.size(), 4u) << "TAMLIX_DOCUMENTS names no four documents";
    for (const std::string& path : paths) {
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << "cannot read " << path;
        const std::string document(std::istreambuf_iterator<char>(in), {});
        for (int key = 0; key < MESSAGE_COUNT; key++)
            for (const std::string& piece :
                 pieces(message_text(static_cast<Message>(key), Encoding::utf8)))
                EXPECT_NE(document.find(piece), std::string::npos)
                    << path << " does not show \"" << piece << "\"";
    }
}

} // namespace
