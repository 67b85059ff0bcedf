// The message table.  The GBK bytes are what the tool has always printed;
// the UTF-8 column is the same text for terminals that expect UTF-8.
#include "cli/console.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <langinfo.h>
#include <strings.h>
#endif

namespace {

struct Text {
    const char* gbk;
    const char* utf8;
};

// Indexed by Message.
constexpr Text TEXTS[] = {
    {"TamlixTool. By VEMQOR. \n", "TamlixTool. By VEMQOR. \n"},
    {"\xD3\xC3\xB7\xA8\xA3\xBA Tamlix <\xD4\xB4\xCE\xC4\xBC\xFE> <\xD0\xC2\xCE\xC4\xBC\xFE>\n",
     "用法： Tamlix <源文件> <新文件>\n"},
    {"\xD5\xD2\xB2\xBB\xB5\xBD\xCE\xC4\xBC\xFE %s\n", "找不到文件 %s\n"},
    {"\xCE\xDE\xB7\xA8\xD0\xB4\xC8\xEB\xCE\xC4\xBC\xFE %s\n", "无法写入文件 %s\n"},
    {"\xD2\xD1\xBD\xA8\xC1\xA2\xCE\xC4\xBC\xFE\xA3\xBA%s\n", "已建立文件：%s\n"},
    {"\xD2\xD1\xBD\xA8\xC1\xA2\xCE\xC4\xBC\xFE\xA3\xBA%s%s\n", "已建立文件：%s%s\n"},
    {"\xCE\xB4\xD6\xAA\xB5\xC4\xB2\xCE\xCA\xFD\xA3\xBA%s\n", "未知的参数：%s\n"},
    {"\xD5\xD2\xB2\xBB\xB5\xBD\xD3\xCE\xCF\xB7\xCA\xFD\xBE\xDD %s\n", "找不到游戏数据 %s\n"},
    {"\xCE\xDE\xB7\xA8\xB6\xC1\xC8\xA1\xCE\xC4\xBC\xFE %s\n", "无法读取文件 %s\n"},
};
static_assert(sizeof TEXTS / sizeof TEXTS[0] == MESSAGE_COUNT);

Encoding chosen = Encoding::gbk;

#ifndef _WIN32
// The locale that setlocale would have used: the first of LC_ALL, LC_CTYPE
// and LANG that is set and not empty.
const char* named_locale()
{
    static const char* const variables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* variable : variables) {
        const char* name = std::getenv(variable);
        if (name != nullptr && name[0] != '\0')
            return name;
    }
    return nullptr;
}

// Whether a locale name such as "en_US.UTF-8@euro" names UTF-8 as its codeset.
bool names_utf8(const char* name)
{
    const char* codeset = name != nullptr ? std::strchr(name, '.') : nullptr;
    if (codeset == nullptr)
        return false;
    codeset++;
    const std::size_t length = std::strcspn(codeset, "@");
    return (length == 5 && strncasecmp(codeset, "UTF-8", 5) == 0) ||
           (length == 4 && strncasecmp(codeset, "utf8", 4) == 0);
}
#endif

} // namespace

void select_message_encoding()
{
#ifndef _WIN32
    // A locale that is named but not installed, common in containers,
    // still tells what the terminal expects.
    if (std::setlocale(LC_CTYPE, "") == nullptr) {
        if (names_utf8(named_locale()))
            chosen = Encoding::utf8;
    } else if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
        chosen = Encoding::utf8;
    }
#endif
}

const char* message_text(Message key, Encoding encoding)
{
    return encoding == Encoding::utf8 ? TEXTS[key].utf8 : TEXTS[key].gbk;
}

void print_message(Message key, const char* first, const char* second)
{
    std::printf(message_text(key, chosen), first, second);
}
