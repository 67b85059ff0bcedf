// The message table: byte counts, and the UTF-8 column against the GBK one.
#include <string>

#include <gtest/gtest.h>

#include "cli/console.h"

#if __has_include(<iconv.h>)
#include <iconv.h>
#define HAVE_ICONV 1
#endif

namespace {

struct Length {
    Message key;
    std::size_t gbk_bytes;
};

// The lengths of the GBK texts, each "%s" counted as two bytes.
constexpr Length LENGTHS[] = {
    {MSG_BANNER, 24},         {MSG_USAGE, 32},      {MSG_NOT_FOUND, 14},
    {MSG_CANNOT_WRITE, 16},   {MSG_CREATED, 15},    {MSG_CREATED_PACKED, 17},
    {MSG_UNKNOWN_OPTION, 15}, {MSG_NO_PAYLOAD, 18}, {MSG_CANNOT_READ, 16},
};
static_assert(sizeof LENGTHS / sizeof LENGTHS[0] == MESSAGE_COUNT);

TEST(Messages, GbkTextsHaveTheirLengths)
{
    for (const Length& l : LENGTHS)
        EXPECT_EQ(std::string(message_text(l.key, Encoding::gbk)).size(), l.gbk_bytes)
            << "message " << l.key;
}

#ifdef HAVE_ICONV
// GBK to UTF-8 by the C library's converter, which knows GBK independently
// of the table.
std::string gbk_to_utf8(const std::string& gbk)
{
    iconv_t convert = iconv_open("UTF-8", "GBK");
    EXPECT_NE(convert, reinterpret_cast<iconv_t>(-1));
    std::string in = gbk;
    std::string out(4 * in.size(), '\0');
    char* from = in.data();
    char* to = out.data();
    std::size_t left = in.size();
    std::size_t room = out.size();
    EXPECT_NE(iconv(convert, &from, &left, &to, &room), static_cast<std::size_t>(-1)) << gbk;
    iconv_close(convert);
    out.resize(out.size() - room);
    return out;
}

TEST(Messages, Utf8TextsAreTheGbkTextsConverted)
{
    for (int key = 0; key < MESSAGE_COUNT; key++) {
        const auto message = static_cast<Message>(key);
        EXPECT_EQ(gbk_to_utf8(message_text(message, Encoding::gbk)),
                  message_text(message, Encoding::utf8))
            << "message " << key;
    }
}
#else
TEST(Messages, Utf8TextsAreTheGbkTextsConverted)
{
    GTEST_SKIP() << "this C library has no <iconv.h> to convert GBK with";
}
#endif

} // namespace
